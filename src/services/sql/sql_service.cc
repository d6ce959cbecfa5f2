#include "services/sql/sql_service.h"

#include <atomic>
#include <cstdio>
#include <system_error>

#include "services/sql/connection_url.h"

namespace folian::sql {

namespace {

// Runs granted requests one after the other. A request granted while this
// thread is already running one (a call that fails at once releases the lock
// from inside its grant, which grants the next) is run by the outer loop
// afterwards, so a long queue does not become a deep recursion.
void run_granted(std::vector<TableLock::Granted> granted) {
  thread_local std::vector<TableLock::Granted>* running = nullptr;
  if (running != nullptr) {
    for (auto& g : granted) running->push_back(std::move(g));
    return;
  }
  std::vector<TableLock::Granted> list = std::move(granted);
  running = &list;
  struct Reset {
    ~Reset() { running = nullptr; }
  } reset;
  for (std::size_t i = 0; i < list.size(); ++i) {
    TableLock::Granted then = std::move(list[i]);  // the list may grow meanwhile
    then();
  }
}

}  // namespace

void TableLock::shared(Granted then) {
  {
    std::lock_guard lock(mutex_);
    if (writer_ || !queue_.empty()) {
      queue_.push_back(Request{false, std::move(then)});
      return;
    }
    ++readers_;
  }
  std::vector<Granted> granted;
  granted.push_back(std::move(then));
  run_granted(std::move(granted));
}

void TableLock::exclusive(Granted then) {
  {
    std::lock_guard lock(mutex_);
    if (writer_ || readers_ != 0 || !queue_.empty()) {
      queue_.push_back(Request{true, std::move(then)});
      return;
    }
    writer_ = true;
  }
  std::vector<Granted> granted;
  granted.push_back(std::move(then));
  run_granted(std::move(granted));
}

void TableLock::release_shared() {
  std::vector<Granted> granted;
  {
    std::lock_guard lock(mutex_);
    --readers_;
    grant_locked(granted);
  }
  run_granted(std::move(granted));
}

void TableLock::release_exclusive() {
  std::vector<Granted> granted;
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
    grant_locked(granted);
  }
  run_granted(std::move(granted));
}

std::size_t TableLock::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void TableLock::grant_locked(std::vector<Granted>& granted) {
  while (!queue_.empty() && !writer_) {
    Request& next = queue_.front();
    if (next.exclusive) {
      if (readers_ != 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    granted.push_back(std::move(next.then));
    queue_.pop_front();
  }
}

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
    : janitor_(*settings.clock),
      folder_(std::move(folder)),
      no_folder_reason_(std::move(no_folder_reason)),
      settings_(settings) {}

SqlService::~SqlService() { close_all(); }

void SqlService::load(std::string db, Done done) {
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
    std::lock_guard lock(mutex_);
    ++loads_in_flight_;
  }
  pool->run(
      [db](Connection&) -> JsonTextResult { return JsonText{json_string_text(db)}; },
      [this, db, pool, done = std::move(done)](JsonTextResult r) mutable {
        if (!r.ok()) {
          pool.reset();
          done(std::move(r));
          load_finished();
          return;
        }
        // Stored once the calls that started before this load have finished;
        // the calls that arrive while it waits wait too, then use the new pool.
        table_.lock().exclusive([this, db = std::move(db), pool = std::move(pool), done = std::move(done),
                                 r = std::move(r)]() mutable {
          if (auto replaced = table_.store(db, pool)) {
            replaced->retire();
            std::lock_guard lock(mutex_);
            std::erase_if(replaced_, [](const std::weak_ptr<Pool>& p) { return p.expired(); });
            replaced_.push_back(replaced);
          }
          pool.reset();
          struct Release {
            SqlService* self;
            ~Release() {
              self->table_.lock().release_exclusive();
              self->load_finished();
            }
          } release{this};
          done(std::move(r));
        });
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

// Answers through `done`, then lets go of the table's shared lock that the
// call held: a load waiting for the call stores its pool after the answer.
SqlService::Done SqlService::releasing_shared(Done done) {
  return [this, done = std::move(done)](JsonTextResult r) {
    struct Release {
      TableLock& lock;
      ~Release() { lock.release_shared(); }
    } release{table_.lock()};
    done(std::move(r));
  };
}

void SqlService::run(std::string db, std::string query, std::vector<Json> values, bool rows, Done done) {
  table_.lock().shared([this, db = std::move(db), query = std::move(query), values = std::move(values), rows,
                        done = releasing_shared(std::move(done))]() mutable {
    auto pool = table_.find(db);
    if (!pool) return done(error("database " + db + " not loaded"));
    auto work = [query = std::move(query), bound = to_bind_values(std::move(values)), rows](Connection& c) -> JsonTextResult {
      FOLIAN_TRY(QueryOutcome outcome, c.run(query, bound, rows));
      if (rows) return JsonText{std::move(outcome.rows)};
      return JsonText{"[" + std::to_string(outcome.rows_affected) + "," + std::to_string(outcome.last_insert_id) +
                      "]"};
    };
    pool->run(std::move(work), std::move(done));
  });
}

void SqlService::close(std::optional<std::string> db, Done done) {
  table_.lock().shared([this, db = std::move(db), done = releasing_shared(std::move(done))]() mutable {
    close_shared(std::move(db), std::move(done));
  });
}

void SqlService::close_shared(std::optional<std::string> db, Done done) {
  std::vector<std::shared_ptr<Pool>> pools;
  if (db) {
    auto pool = table_.find(*db);
    if (!pool) return done(error("database " + *db + " not loaded"));
    pools.push_back(std::move(pool));
  } else {
    for (auto& [name, pool] : table_.entries()) pools.push_back(std::move(pool));
  }
  if (pools.empty()) return done(JsonText{"true"});
  struct Countdown {
    std::atomic<std::size_t> left;
    Done done;
  };
  auto countdown = std::make_shared<Countdown>();
  countdown->left = pools.size();
  countdown->done = std::move(done);
  for (auto& pool : pools) {
    pool->close([countdown] {
      if (countdown->left.fetch_sub(1) == 1) countdown->done(JsonText{"true"});
    });
  }
}

void SqlService::close_all() {
  auto open_pools = [this] {
    std::vector<std::shared_ptr<Pool>> pools;
    {
      std::lock_guard lock(mutex_);
      for (auto& weak : replaced_) {
        if (auto pool = weak.lock()) pools.push_back(std::move(pool));
      }
    }
    for (auto& [name, pool] : table_.entries()) pools.push_back(std::move(pool));
    return pools;
  };
  // Closed before the wait for loads, which may themselves wait for a call
  // that only the close ends: a load stores its pool once the calls before it
  // are done, and a statement may never end by itself.
  for (auto& pool : open_pools()) pool->close([] {});
  {
    std::unique_lock lock(mutex_);
    loads_done_.wait(lock, [this] { return loads_in_flight_ == 0; });
  }
  // Now with the pools those loads stored, and waiting for each.
  for (auto& pool : open_pools()) {
    (void)wait_for([&](Done done) { pool->close([done] { done(JsonText{"true"}); }); });
  }
}

}  // namespace folian::sql
