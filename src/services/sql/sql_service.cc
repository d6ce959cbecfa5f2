/*
 * Opens, queries and closes databases through pools kept by connection string. A load builds a
 * pool and puts it in the table only once its first job has succeeded; execute and select look the
 * pool up and queue their statement on it. The table has its own mutex, while the service's mutex
 * guards the count of loads in flight and the list of replaced pools. Shutdown waits for that
 * count to reach zero before it closes anything.
 */
#include "services/sql/sql_service.h"

#include <atomic>
#include <cstdio>
#include <system_error>

#include "services/sql/connection_url.h"

namespace folian::sql {

std::shared_ptr<Pool> DatabasePoolTable::find(const std::string& db) const {
  std::lock_guard lock(mutex_);
  auto it = pools_.find(db);
  return it == pools_.end() ? nullptr : it->second;
}

std::shared_ptr<Pool> DatabasePoolTable::store(const std::string& db, std::shared_ptr<Pool> pool) {
  std::lock_guard lock(mutex_);
  auto& slot = pools_[db];
  // A new key starts with a null slot, so after the swap `pool` holds either the previous pool or
  // null.
  std::swap(slot, pool);
  return pool;
}

// Returns a copy, so that callers can close pools without holding the table's lock.
std::vector<std::pair<std::string, std::shared_ptr<Pool>>> DatabasePoolTable::entries() const {
  std::lock_guard lock(mutex_);
  return {pools_.begin(), pools_.end()};
}

SqlService::SqlService(std::filesystem::path folder, PoolSettings settings, std::string no_folder_reason)
    : folder_(std::move(folder)), no_folder_reason_(std::move(no_folder_reason)), settings_(settings) {}

SqlService::~SqlService() { close_all(); }

void SqlService::load(std::string db, Done done) {
  // Checked before the folder is created, so that a rejected string leaves nothing on disk.
  auto scheme = connection_rest(db);
  if (!scheme.ok()) return done(std::move(scheme).take_error());

  // The page's files live in the configuration folder, which a fresh system
  // does not have yet.
  if (folder_.empty()) {
    std::string message = "No App config path was found!";
    if (!no_folder_reason_.empty()) message += ": " + no_folder_reason_;
    std::fprintf(stderr, "%s\n", message.c_str());
    return done(error(message));
  }
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) {
    std::string message = "Couldn't create app config dir: " + ec.message();
    std::fprintf(stderr, "%s\n", message.c_str());
    return done(error(message));
  }

  auto parsed = parse_connection_string(db, folder_);
  if (!parsed.ok()) return done(std::move(parsed).take_error());
  ConnectOptions options = std::move(parsed).value();

  // A file that does not exist yet is created in write-ahead-log mode before
  // the pool's first connection opens it; done on that connection's worker.
  auto prepare = [options]() -> Result<void> {
    if (options.in_memory) return success();
    std::error_code exists_ec;
    if (std::filesystem::exists(options.file, exists_ec)) return success();
    return create_database(options);
  };
  auto pool = Pool::create(options, settings_, janitor_, prepare);
  {
    // Counted before the job is queued: its callback may run on another thread at once, and the
    // unsigned count must not drop below zero.
    std::lock_guard lock(mutex_);
    ++loads_in_flight_;
  }
  pool->run(
      [db](Connection&) -> Answer { return JsonText{json_string_text(db)}; },
      [this, db, pool, done = std::move(done)](Answer r) mutable {
              if (r.ok()) {
                // A failed load does not get here, so a pool already stored under this string
                // stays in use.
                if (auto replaced = table_.store(db, pool)) {
                  replaced->retire();
                  std::lock_guard lock(mutex_);
                  std::erase_if(replaced_, [](const std::weak_ptr<Pool>& p) { return p.expired(); });
                  // Calls in flight may still hold the replaced pool. It is remembered weakly, so
                  // close_all can wait for it without keeping it alive.
                  replaced_.push_back(replaced);
                }
              }
              pool.reset();
              done(std::move(r));
              // Must come last: once the count reaches zero, close_all may return and the
              // destructor may finish, so `this` cannot be used afterwards.
              load_finished();
            });
}

void SqlService::load_finished() {
  std::lock_guard lock(mutex_);
  --loads_in_flight_;
  // Notifies under the lock, so the waiter in close_all cannot go on, and let the condition
  // variable be destroyed, before the notification is done.
  loads_done_.notify_all();
}

void SqlService::execute(std::string db, std::string query, std::vector<Json> values, Done done) {
  run(std::move(db), std::move(query), std::move(values), false, std::move(done));
}

void SqlService::select(std::string db, std::string query, std::vector<Json> values, Done done) {
  run(std::move(db), std::move(query), std::move(values), true, std::move(done));
}

void SqlService::run(std::string db, std::string query, std::vector<Json> values, bool rows, Done done) {
  auto pool = table_.find(db);
  // Only a string that was never stored ends here; a closed pool is still found, and the call goes
  // on to it.
  if (!pool) return done(error("database " + db + " not loaded"));
  auto work = [query = std::move(query), bound = to_bind_values(std::move(values)), rows](Connection& c) -> Answer {
    FOLIAN_TRY(QueryOutcome outcome, c.run(query, bound, rows));
    if (rows) return JsonText{std::move(outcome.rows)};
    // An execute that changed 3 rows and last inserted id 17 answers "[3,17]".
    return JsonText{"[" + std::to_string(outcome.rows_affected) + "," + std::to_string(outcome.last_insert_id) + "]"};
  };
  pool->run(std::move(work), std::move(done));
}

void SqlService::close(std::optional<std::string> db, Done done) {
  std::vector<std::shared_ptr<Pool>> pools;
  if (db) {
    auto pool = table_.find(*db);
    if (!pool) return done(error("database " + *db + " not loaded"));
    pools.push_back(std::move(pool));
  } else {
    for (auto& [name, pool] : table_.entries()) pools.push_back(std::move(pool));
  }
  // With no pools no close callback would ever run, so the answer has to be given here.
  if (pools.empty()) return done(JsonText{"true"});
  struct Countdown {
    std::atomic<std::size_t> left;
    Done done;
  };
  auto countdown = std::make_shared<Countdown>();
  // Set in full before the first close starts, since callbacks may arrive on other threads at
  // once. With three pools fetch_sub returns 3, 2 and 1, and the callback that sees 1 answers.
  countdown->left = pools.size();
  countdown->done = std::move(done);
  for (auto& pool : pools) {
    pool->close([countdown] {
      if (countdown->left.fetch_sub(1) == 1) countdown->done(JsonText{"true"});
    });
  }
}

void SqlService::close_all() {
  std::vector<std::shared_ptr<Pool>> pools;
  {
    std::unique_lock lock(mutex_);
    loads_done_.wait(lock, [this] { return loads_in_flight_ == 0; });
    for (auto& weak : replaced_) {
      if (auto pool = weak.lock()) pools.push_back(std::move(pool));
    }
  }
  for (auto& [name, pool] : table_.entries()) pools.push_back(std::move(pool));
  // Pools are closed one at a time, without the lock. The destructor comes here again after an
  // earlier call, so closing a closed pool must still call back, or wait_for would never return.
  for (auto& pool : pools) {
    (void)wait_for([&](Done done) { pool->close([done] { done(JsonText{"true"}); }); });
  }
}

}  // namespace folian::sql
