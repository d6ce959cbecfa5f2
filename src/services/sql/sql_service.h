// The SQL service's core, below the command bridge: the table of pools by
// connection string and the four operations of the page. Every operation
// answers through a callback, from a connection's worker thread or at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/json.h"
#include "services/sql/pool.h"
#include "services/sql/worker.h"
#include "support/result.h"

namespace folian::sql {

// A lock with a shared and an exclusive mode that never blocks a thread: a
// request names what to run once it is granted, and the holder releases it
// when its work is done, from any thread. Requests are granted in arrival
// order: one waiting for exclusive access holds back every request after it.
class TableLock {
 public:
  using Granted = std::function<void()>;

  void shared(Granted then);
  void exclusive(Granted then);
  void release_shared();
  void release_exclusive();

  // Requests not granted yet.
  std::size_t waiting() const;

 private:
  struct Request {
    bool exclusive;
    Granted then;
  };
  // Under mutex_: grants what the front of the queue allows.
  void grant_locked(std::vector<Granted>& granted);

  mutable std::mutex mutex_;
  std::deque<Request> queue_;
  std::size_t readers_ = 0;
  bool writer_ = false;
};

// Pools by the connection string exactly as the page passed it. Entries are
// added or replaced, never removed: a closed pool stays until a new load.
// Calls hold the lock shared while they run; a load takes it exclusive only to
// store its pool.
class DatabasePoolTable {
 public:
  TableLock& lock() { return lock_; }
  std::shared_ptr<Pool> find(const std::string& db) const;
  // Answers the pool it replaced, if any.
  std::shared_ptr<Pool> store(const std::string& db, std::shared_ptr<Pool> pool);
  std::vector<std::pair<std::string, std::shared_ptr<Pool>>> entries() const;

 private:
  TableLock lock_;
  mutable std::mutex mutex_;  // the map itself, for readers outside the lock (exit, tests)
  std::map<std::string, std::shared_ptr<Pool>> pools_;
};

class SqlService {
 public:
  // Gets the answer as the JSON text the page is given, or the failure.
  using Done = std::function<void(JsonTextResult)>;

  // `folder` is the application configuration folder; empty when it could
  // not be determined, for the reason given.
  explicit SqlService(std::filesystem::path folder, PoolSettings settings = {}, std::string no_folder_reason = {});
  SqlService(const SqlService&) = delete;
  SqlService& operator=(const SqlService&) = delete;
  ~SqlService();  // closes every pool and waits for it

  void load(std::string db, Done done);
  void execute(std::string db, std::string query, std::vector<Json> values, Done done);
  void select(std::string db, std::string query, std::vector<Json> values, Done done);
  // No db: every loaded database.
  void close(std::optional<std::string> db, Done done);

  // Exit work: closes every pool (and the pools that a load replaced or
  // stored meanwhile) and waits until their connections are all closed;
  // calls that outlast the close grace are interrupted.
  void close_all();

  DatabasePoolTable& table() { return table_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  void run(std::string db, std::string query, std::vector<Json> values, bool rows, Done done);
  void close_shared(std::optional<std::string> db, Done done);
  Done releasing_shared(Done done);
  void load_finished();

  Janitor janitor_;  // first: outlives every pool
  std::filesystem::path folder_;
  std::string no_folder_reason_;
  PoolSettings settings_;
  DatabasePoolTable table_;

  std::mutex mutex_;
  std::condition_variable loads_done_;
  std::size_t loads_in_flight_ = 0;
  std::vector<std::weak_ptr<Pool>> replaced_;
};

// Waits for the callback of one operation: for set-up, exit and tests.
// Spins a moment first (see Worker), as most answers come within it.
template <class Start>
JsonTextResult wait_for(Start&& start) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<JsonTextResult> answer;
  std::atomic<bool> ready{false};
  bool sleeping = false;
  start([&](JsonTextResult r) {
    // Under the lock to the end: the waiter takes it before it returns and
    // the locals go away.
    std::lock_guard lock(m);
    answer.emplace(std::move(r));
    ready.store(true, std::memory_order_release);
    if (sleeping) cv.notify_one();
  });
  spin_until([&] { return ready.load(std::memory_order_acquire); });
  std::unique_lock lock(m);
  if (!answer) {
    sleeping = true;
    cv.wait(lock, [&] { return answer.has_value(); });
  }
  return std::move(*answer);
}

}  // namespace folian::sql
