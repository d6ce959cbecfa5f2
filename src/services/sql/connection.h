// One SQLite connection of a pool, with its worker thread and its cache of
// prepared statements. The sqlite3 handle is only ever used on the worker,
// but for interrupt(), which may come from any thread.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "framework/json.h"
#include "platform/clock.h"
#include "services/sql/connection_url.h"
#include "services/sql/json_text.h"
#include "services/sql/worker.h"
#include "support/result.h"

namespace folian::sql {

using Clock = platform::Clock;

// A parameter as bound: NULL, TEXT or REAL.
using BindValue = std::variant<std::monostate, std::string, double>;

// The page's JSON values as they are bound: numbers become REAL, strings TEXT,
// booleans, arrays and objects the TEXT of their compact JSON.
// Strings are moved out of the values.
std::vector<BindValue> to_bind_values(std::vector<Json>&& values);

// "error returned from database: (code: N) message" for the connection's last error.
Error database_error(sqlite3* db);
Error database_error(int code, const char* message);

// The statements of one query text, prepared lazily one after the other: a
// statement may depend on the schema changes of the ones before it.
struct PreparedQuery {
  std::vector<sqlite3_stmt*> statements;
  std::size_t prepared_until = 0;  // offset in the text where preparing goes on
  bool complete = false;           // the whole text has been prepared
  void finalize();
};

// Least recently used cache of prepared queries, keyed by their whole text.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  PreparedQuery& get(std::string_view text);
  void clear();
  std::size_t size() const { return entries_.size(); }

 private:
  using Entry = std::pair<std::string, PreparedQuery>;
  std::size_t capacity_;
  std::list<Entry> entries_;  // front: most recently used
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

struct QueryOutcome {
  std::uint64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
  // When rows are collected: the JSON text of the array of row objects,
  // written as the rows come.
  std::string rows;
  std::size_t row_count = 0;
};

class Connection {
 public:
  static constexpr std::size_t statement_cache_capacity = 100;
  // Longer query texts are prepared, run and finalized one statement at a
  // time instead of being kept: a transaction sent as thousands of
  // statements would otherwise keep thousands of prepared statements alive.
  static constexpr std::size_t cacheable_query_length = 8 * 1024;
  // After this many rows of a statement, the answer's buffer is reserved for
  // rows_per_sample times as many more of their size, up to max_reserve: a
  // buffer that has to grow later moves everything written so far, and a
  // reserve costs address space, not memory, until it is written.
  static constexpr std::size_t sample_rows = 64;
  static constexpr std::size_t rows_per_sample = 2048;
  static constexpr std::size_t max_reserve = 30u << 20;

  // The most JSON text that the rows of one call may take: past it the call
  // fails instead of growing without end (a query can yield rows for ever).
  static constexpr std::size_t max_rows_text = std::size_t{1} << 30;
  // SQLite takes the length of a query text as an int.
  static constexpr std::size_t max_query_text = std::numeric_limits<int>::max() - 1;
  // How many virtual machine steps SQLite takes between two looks at
  // interrupted(): often enough that a statement stops within a millisecond,
  // seldom enough to cost nothing measurable.
  static constexpr int interrupt_check_steps = 1000;

  explicit Connection(std::size_t rows_text_limit = max_rows_text, std::size_t query_text_limit = max_query_text)
      : cache_(statement_cache_capacity), rows_text_limit_(rows_text_limit), query_text_limit_(query_text_limit) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // On the worker: opens the existing file (never creates it unless the
  // options say so), extended result codes, 5 s busy time-out, foreign keys on.
  Result<void> open(const ConnectOptions& options);
  // On the worker: finalizes the cached statements and closes the handle.
  void close();

  // On the worker: runs every statement of the text in order, binding the
  // values as the parameters ask for them.
  Result<QueryOutcome> run(const std::string& query, const std::vector<BindValue>& values, bool collect_rows);

  // Leaves a transaction that a failed call left open, so the next call on
  // this connection does not run inside it. False when the connection is
  // still inside a transaction afterwards: it must not be used again.
  bool roll_back_open_transaction();

  // From any thread: stops what runs on the connection and every statement
  // after it. The statement that runs fails with SQLite's "interrupted", and
  // SQLite rolls back what it had not committed. For a connection that is
  // going away: it stays interrupted.
  void interrupt();
  bool interrupted() const { return interrupted_.load(std::memory_order_relaxed); }

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  Worker& worker() { return worker_; }
  // The room the rows' buffer keeps between calls.
  std::size_t rows_capacity() const { return rows_.capacity(); }
  // By the pool's clock, which sets them when it makes the connection.
  Clock::time_point opened_at{};
  Clock::time_point idle_since{};

 private:
  Result<void> run_statement(sqlite3_stmt* statement, const std::vector<BindValue>& values, std::size_t& next_anonymous,
                             QueryOutcome& outcome, bool collect_rows);
  Result<void> run_statements(const std::string& query, const std::vector<BindValue>& values, QueryOutcome& outcome,
                              bool collect_rows);

  static int on_progress(void* self);

  // Written on the worker (open) and after it has ended (close), under the
  // mutex, so interrupt() never reaches a handle that is being closed.
  std::mutex handle_mutex_;
  sqlite3* db_ = nullptr;
  // Sticky, unlike SQLite's own flag, which the next statement to start
  // clears: an interrupt that lands between two statements still stops the
  // second.
  std::atomic<bool> interrupted_{false};
  StatementCache cache_;
  std::size_t rows_text_limit_;
  std::size_t query_text_limit_;
  JsonWriter rows_;  // the rows of the call that runs; keeps a small buffer for the next small answer
  Worker worker_;  // last: stopped and joined before the handle goes away
};

// Creates a database file that does not exist yet, in write-ahead-log mode,
// through a connection of its own that is closed again.
Result<void> create_database(const ConnectOptions& options);

}  // namespace folian::sql
