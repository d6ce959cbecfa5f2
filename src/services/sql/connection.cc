#include "services/sql/connection.h"

#include <algorithm>
#include <optional>

#include "services/sql/json_text.h"

namespace folian::sql {
namespace {

// Writes the JSON value of one result column, by the value's storage class
// (not the column's declared type). The column's value is fetched once: each
// sqlite3_column_* call looks the column up again.
void append_column(JsonWriter& out, sqlite3_stmt* statement, int column) {
  sqlite3_value* value = sqlite3_column_value(statement, column);
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      out.integer(static_cast<std::int64_t>(sqlite3_value_int64(value)));
      return;
    case SQLITE_FLOAT:
      out.real(sqlite3_value_double(value));  // infinite: null
      return;
    case SQLITE_TEXT: {
      const auto* text = sqlite3_value_text(value);
      auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
      if (text == nullptr) {
        out.raw(std::string_view("\"\"", 2));
      } else {
        out.text_or_null(std::string_view(reinterpret_cast<const char*>(text), size));  // not UTF-8: null
      }
      return;
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const unsigned char*>(sqlite3_value_blob(value));
      auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
      out.bytes(data, data != nullptr ? size : 0);
      return;
    }
    default:
      out.raw(std::string_view("null", 4));
      return;
  }
}

// How the rows of one statement are written: for each key of the row object,
// in column order, the text before its value ('{"name":' or ',"name":') and
// the column whose value it holds. Two columns of one name give one key, at
// the first one's place, holding the last one's value.
struct RowLayout {
  std::vector<std::pair<std::string, int>> keys;

  // The names are views into memory SQLite owns, so they are used only inside this constructor;
  // the finished prefixes are copies that last for all rows.
  explicit RowLayout(sqlite3_stmt* statement) {
    const int columns = sqlite3_column_count(statement);
    std::vector<std::string_view> names;
    names.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      const char* name = sqlite3_column_name(statement, c);
      names.emplace_back(name != nullptr ? name : "");
    }
    keys.reserve(names.size());
    std::vector<std::string_view> key_names;
    for (int c = 0; c < columns; ++c) {
      std::string_view name = names[static_cast<std::size_t>(c)];
      auto same = std::find(key_names.begin(), key_names.end(), name);
      // For columns a, b, a with the values 1, 2, 3, the third column finds the key at place 0 and
      // moves its source to column 2. The row is then written as {"a":3,"b":2}.
      if (same != key_names.end()) {
        keys[static_cast<std::size_t>(same - key_names.begin())].second = c;
        continue;
      }
      std::string prefix(1, keys.empty() ? '{' : ',');
      prefix += json_string_text(name);
      prefix.push_back(':');
      keys.emplace_back(std::move(prefix), c);
      key_names.push_back(name);
    }
  }

  void append_row(JsonWriter& out, sqlite3_stmt* statement) const {
    // The opening brace is part of the first key's prefix, so a layout without keys has to write
    // both braces itself.
    if (keys.empty()) {
      out.raw(std::string_view("{}", 2));
      return;
    }
    for (const auto& [prefix, column] : keys) {
      out.raw(prefix);
      append_column(out, statement, column);
    }
    out.raw('}');
  }
};

// What a statement stopped by interrupt() fails with, also when it is stopped
// before SQLite starts it.
Error interrupted_error() { return database_error(SQLITE_INTERRUPT, sqlite3_errstr(SQLITE_INTERRUPT)); }

bool is_number_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<BindValue> to_bind_values(std::vector<Json>&& values) {
  std::vector<BindValue> out;
  out.reserve(values.size());
  for (auto& v : values) {
    switch (v.type()) {
      case Json::value_t::null:
        out.emplace_back(std::monostate{});
        break;
      case Json::value_t::string:
        out.emplace_back(std::move(v.get_ref<std::string&>()));
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        out.emplace_back(v.get<double>());
        break;
      default:
        // The replace handler substitutes invalid UTF-8 where dump() would otherwise throw. The
        // value true binds as the text "true".
        out.emplace_back(v.dump(-1, ' ', false, Json::error_handler_t::replace));
        break;
    }
  }
  return out;
}

Error database_error(int code, const char* message) {
  return error("error returned from database: (code: " + std::to_string(code) + ") " +
               (message != nullptr ? message : ""));
}

Error database_error(sqlite3* db) {
  // With no handle there is no last error to ask for, so this case is reported as running out of
  // memory.
  if (db == nullptr) return database_error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  return database_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// Resetting the offset and the flag along with the list lets the same object be prepared again
// from the start of its text.
void PreparedQuery::finalize() {
  for (auto* s : statements) sqlite3_finalize(s);
  statements.clear();
  prepared_until = 0;
  complete = false;
}

// The index keys are views of the strings held in the list. That works because list nodes stay in
// place: splice moves an entry to the front without invalidating its iterator or its text. The
// returned reference holds until the entry is evicted or the cache is cleared.
PreparedQuery& StatementCache::get(std::string_view text) {
  auto found = index_.find(text);
  if (found != index_.end()) {
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->second;
  }
  if (entries_.size() >= capacity_ && !entries_.empty()) {
    auto& last = entries_.back();
    // The index entry goes first, since its key points into the string that pop_back destroys.
    index_.erase(std::string_view(last.first));
    last.second.finalize();
    entries_.pop_back();
  }
  entries_.emplace_front(std::string(text), PreparedQuery{});
  index_.emplace(std::string_view(entries_.front().first), entries_.begin());
  return entries_.front().second;
}

void StatementCache::clear() {
  for (auto& e : entries_) e.second.finalize();
  index_.clear();
  entries_.clear();
}

// Joining the worker first means no task can still be using the handle when close() runs here, on
// the destroying thread.
Connection::~Connection() {
  worker_.stop();
  worker_.join();
  close();
}

Result<void> Connection::open(const ConnectOptions& options) {
  sqlite3* db = nullptr;
  // The handle is only ever used on this connection's worker, so SQLite's own
  // locking of it on every call (several for each column of each row) buys
  // nothing.
  int rc = sqlite3_open_v2(options.open_name.c_str(), &db, options.open_flags | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX,
                           options.vfs.empty() ? nullptr : options.vfs.c_str());
  if (rc != SQLITE_OK) {
    Error e = db != nullptr ? database_error(db) : database_error(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_progress_handler(db, interrupt_check_steps, &Connection::on_progress, this);
  if (sqlite3_exec(db, "PRAGMA foreign_keys = ON; ", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error e = database_error(db);
    sqlite3_close_v2(db);
    return e;
  }
  std::lock_guard lock(handle_mutex_);
  db_ = db;
  return success();
}

void Connection::close() {
  cache_.clear();
  sqlite3* db = nullptr;
  {
    std::lock_guard lock(handle_mutex_);
    std::swap(db, db_);
  }
  if (db == nullptr) return;
  if (interrupted()) {
    // SQLite's own interrupt flag stays up until the next statement starts,
    // and closing the last connection of a file with it up skips the
    // checkpoint that ends the write-ahead log, which then stays behind. A
    // statement started now, when none runs, is not interrupted and clears it.
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
}

void Connection::interrupt() {
  interrupted_.store(true, std::memory_order_relaxed);
  // SQLite's own flag also reaches work that takes no VM steps for a while
  // (parsing a long text, counting a whole table).
  std::lock_guard lock(handle_mutex_);
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

int Connection::on_progress(void* self) { return static_cast<Connection*>(self)->interrupted() ? 1 : 0; }

// Autocommit is off exactly while a transaction is open. The result of ROLLBACK is ignored because
// the state asked for afterwards decides the answer.
bool Connection::roll_back_open_transaction() {
  if (db_ == nullptr || sqlite3_get_autocommit(db_) != 0) return true;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_get_autocommit(db_) != 0;
}

Result<void> Connection::run_statement(sqlite3_stmt* statement, const std::vector<BindValue>& values,
                                       std::size_t& next_anonymous, QueryOutcome& outcome, bool collect_rows) {
  // Parameters past the end of the list stay NULL, also on a reused statement.
  sqlite3_clear_bindings(statement);
  int count = sqlite3_bind_parameter_count(statement);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(statement, i);
    std::size_t number;  // 1-based position in the list
    if (name == nullptr) {
      number = ++next_anonymous;
    } else {
      std::string_view n(name);
      std::string_view digits = n.substr(1);
      if (n.front() == '?' || (n.front() == '$' && is_number_text(digits))) {
        if (!is_number_text(digits)) return error("unsupported SQL parameter format: " + std::string(n));
        number = digits.size() > 9 ? values.size() + 1 : std::stoul(std::string(digits));
      } else if (n.front() == '$') {
        return error("parameters with non-integer names are not currently supported: " + std::string(n));
      } else {
        return error("unsupported SQL parameter format: " + std::string(n));
      }
    }
    if (number > values.size()) break;
    if (number == 0) continue;
    const BindValue& v = values[number - 1];
    int rc = SQLITE_OK;
    if (const auto* text = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(statement, i, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (const auto* real = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(statement, i, *real);
    }
    if (rc != SQLITE_OK) return database_error(db_);
  }

  const std::int64_t total_before = sqlite3_total_changes64(db_);
  std::optional<RowLayout> layout;  // from the first row: names may change when SQLite re-prepares
  const std::size_t text_before = rows_.size();
  std::size_t statement_rows = 0;
  for (;;) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      if (!collect_rows) continue;
      if (!layout) layout.emplace(statement);
      if (outcome.row_count++ != 0) rows_.raw(',');
      layout->append_row(rows_, statement);
      if (rows_.size() > rows_text_limit_) {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return database_error(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
      }
      // The first rows tell the size of a row: room for many more is set
      // aside at once instead of the buffer doubling up through small sizes.
      if (++statement_rows == sample_rows) {
        rows_.reserve(std::min(rows_.size() + (rows_.size() - text_before) * rows_per_sample, max_reserve));
      }
      continue;
    }
    if (rc == SQLITE_DONE) break;
    Error e = database_error(db_);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return e;
  }
  // Only a statement that changed rows adds its count: SQLite's change count
  // keeps the last INSERT/UPDATE/DELETE's value through BEGIN, COMMIT or a
  // SELECT, and would count those rows again (or rows of an earlier call).
  if (sqlite3_total_changes64(db_) != total_before) {
    outcome.rows_affected += static_cast<std::uint64_t>(sqlite3_changes64(db_));
  }
  outcome.last_insert_id = sqlite3_last_insert_rowid(db_);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return success();
}

Result<QueryOutcome> Connection::run(const std::string& query, const std::vector<BindValue>& values, bool collect_rows) {
  if (db_ == nullptr) return error("attempted to communicate with a crashed background worker");
  QueryOutcome outcome;
  // Set up front so that a text without a statement, such as a lone comment, still reports the
  // connection's current id.
  outcome.last_insert_id = sqlite3_last_insert_rowid(db_);
  if (collect_rows) rows_.raw('[');
  auto ran = run_statements(query, values, outcome, collect_rows);
  if (!ran.ok()) {
    // Rows written before the failure are dropped, or they would open the next call's array.
    rows_.clear();
    return std::move(ran).take_error();
  }
  if (collect_rows) {
    rows_.raw(']');
    outcome.rows = rows_.take();
  }
  return outcome;
}

Result<void> Connection::run_statements(const std::string& query, const std::vector<BindValue>& values,
                                        QueryOutcome& outcome, bool collect_rows) {
  std::size_t next_anonymous = 0;
  // The text is handed over with its terminating NUL counted: SQLite would
  // otherwise copy the whole remaining text for every statement it prepares.
  if (query.size() > query_text_limit_)
    return database_error(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
  const char* const begin = query.c_str();
  const int total = static_cast<int>(query.size()) + 1;

  if (query.size() > cacheable_query_length) {
    std::size_t offset = 0;
    while (offset < query.size()) {
      sqlite3_stmt* statement = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v3(db_, begin + offset, total - static_cast<int>(offset), 0, &statement, &tail) != SQLITE_OK) {
        return database_error(db_);
      }
      std::size_t next = tail != nullptr ? static_cast<std::size_t>(tail - begin) : query.size();
      // SQLite stops at a NUL byte inside the text: nothing after it runs.
      offset = next > offset ? next : query.size();
      if (statement == nullptr) continue;
      if (interrupted()) {
        sqlite3_finalize(statement);
        return interrupted_error();
      }
      auto r = run_statement(statement, values, next_anonymous, outcome, collect_rows);
      sqlite3_finalize(statement);
      if (!r.ok()) return r;
    }
    return success();
  }

  PreparedQuery& prepared = cache_.get(query);
  for (std::size_t i = 0;; ++i) {
    if (i == prepared.statements.size()) {
      // Prepare the next statement only now that the ones before it have run.
      sqlite3_stmt* statement = nullptr;
      while (statement == nullptr && !prepared.complete) {
        const char* tail = nullptr;
        int offset = static_cast<int>(prepared.prepared_until);
        if (sqlite3_prepare_v3(db_, begin + offset, total - offset, SQLITE_PREPARE_PERSISTENT, &statement, &tail) !=
            SQLITE_OK) {
          return database_error(db_);
        }
        std::size_t next = tail != nullptr ? static_cast<std::size_t>(tail - begin) : query.size();
        prepared.prepared_until = next > prepared.prepared_until ? next : query.size();
        if (prepared.prepared_until >= query.size()) prepared.complete = true;
      }
      if (statement == nullptr) break;
      prepared.statements.push_back(statement);
    }
    if (interrupted()) return interrupted_error();
    FOLIAN_TRY_VOID(run_statement(prepared.statements[i], values, next_anonymous, outcome, collect_rows));
  }
  return success();
}

Result<void> create_database(const ConnectOptions& options) {
  ConnectOptions create = options;
  // Read-only and read-write exclude each other in SQLite, so both bits are cleared before
  // read-write and create are set; the other flags carry over.
  create.open_flags = (options.open_flags & ~(SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE)) | SQLITE_OPEN_READWRITE |
                      SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(create.open_name.c_str(), &db, create.open_flags | SQLITE_OPEN_EXRESCODE,
                           create.vfs.empty() ? nullptr : create.vfs.c_str());
  if (rc != SQLITE_OK) {
    Error e = db != nullptr ? database_error(db) : database_error(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_busy_timeout(db, 5000);
  // Write-ahead logging is recorded in the database file itself, so connections opened later find
  // it in force.
  if (sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error e = database_error(db);
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_close_v2(db);
  return success();
}

}  // namespace folian::sql
