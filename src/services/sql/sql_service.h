// The SQL service's core, below the command bridge: the table of pools by
// connection string and the four operations of the page. Every operation
// answers through a callback, from a connection's worker thread or at once.
#pragma once

#include <condition_variable>
#include <cstddef>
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
#include "support/result.h"

namespace folian::sql {

// Pools by the connection string exactly as the page passed it. Entries are
// added or replaced, never removed: a closed pool stays until a new load.
class DatabasePoolTable {
 public:
  std::shared_ptr<Pool> find(const std::string& db) const;
  // Answers the pool it replaced, if any.
  std::shared_ptr<Pool> store(const std::string& db, std::shared_ptr<Pool> pool);
  std::vector<std::pair<std::string, std::shared_ptr<Pool>>> entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;
};

class SqlService {
 public:
  using Done = std::function<void(Result<Json>)>;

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

  // Exit work: waits for loads in flight, then closes every pool (and pools
  // that a load replaced) and waits until their connections are all closed.
  void close_all();

  DatabasePoolTable& table() { return table_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  void run(std::string db, std::string query, std::vector<Json> values, bool rows, Done done);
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
template <class Start>
Result<Json> wait_for(Start&& start) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<Json>> answer;
  start([&](Result<Json> r) {
    std::lock_guard lock(m);
    answer.emplace(std::move(r));
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return answer.has_value(); });
  return std::move(*answer);
}

}  // namespace folian::sql
