/*
 * Lends database connections to calls, queues calls once the limit is reached, and closes
 * connections on a separate thread. A call enters through run, start posts it to the connection's
 * worker, and release passes the connection to the oldest waiter or the idle list. A connection to
 * be closed goes through dispose to the janitor, whose connection_closed call lowers open_ and may
 * start waiters. Callbacks, starts and disposals happen after the pool's mutex is released, since
 * they can enter the pool again.
 */
#include "services/sql/pool.h"

#include <algorithm>
#include <exception>

namespace folian::sql {
namespace {
constexpr const char* closed_pool_message = "attempted to acquire a connection on a closed pool";
constexpr const char* timed_out_message = "pool timed out while waiting for an open connection";
constexpr const char* crashed_worker_message = "attempted to communicate with a crashed background worker";
// The janitor looks at the pools at least this often: a connection that goes
// idle does not wake it, and idle time-outs are minutes long.
constexpr auto far_future = std::chrono::seconds(1);
}  // namespace

// ---- Janitor ----

Janitor::Janitor(Clock& clock) : clock_(clock), thread_([this] { loop(); }) {}

// Stopping does not drop queued work: loop returns once stopping_ is set and closing_ is empty, so
// the join also waits for the connections handed over so far.
Janitor::~Janitor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
  // Connections closed after the thread ended.
  for (auto& [connection, pool] : closing_) {
    connection.reset();
    pool->connection_closed();
  }
}

void Janitor::watch(const std::shared_ptr<Pool>& pool) {
  {
    std::lock_guard lock(mutex_);
    pools_.push_back(pool);
    woken_ = true;
  }
  cv_.notify_one();
}

// The shared pointer to the pool travels with the connection, so the pool still exists when
// connection_closed is called on it.
void Janitor::finish_closing(std::unique_ptr<Connection> connection, std::shared_ptr<Pool> pool) {
  {
    std::lock_guard lock(mutex_);
    closing_.emplace_back(std::move(connection), std::move(pool));
    woken_ = true;
  }
  cv_.notify_one();
}

void Janitor::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_one();
}

void Janitor::loop() {
  Clock::time_point next = clock_.now() + far_future;
  for (;;) {
    std::vector<std::pair<std::unique_ptr<Connection>, std::shared_ptr<Pool>>> closing;
    std::vector<std::shared_ptr<Pool>> pools;
    {
      std::unique_lock lock(mutex_);
      clock_.wait_until(lock, cv_, next, [this] { return stopping_ || woken_ || !closing_.empty(); });
      if (stopping_ && closing_.empty()) return;
      // Cleared under the lock before the pools are examined, so a wake that arrives during
      // housekeeping causes another pass instead of being lost.
      woken_ = false;
      closing.swap(closing_);
      std::erase_if(pools_, [](const std::weak_ptr<Pool>& p) { return p.expired(); });
      for (auto& weak : pools_) {
        // Pools are pinned here and visited after the unlock: housekeep can reach finish_closing,
        // which takes this same mutex and would deadlock.
        if (auto pool = weak.lock()) pools.push_back(std::move(pool));
      }
    }
    for (auto& [connection, pool] : closing) {
      connection.reset();  // joins the worker, then closes the handle
      pool->connection_closed();
    }
    closing.clear();
    auto now = clock_.now();
    next = now + far_future;
    // The earliest need wins: with now at 100 s and a waiter due at 100.4 s, the next pass is at
    // 100.4 s, not at 101 s.
    for (auto& pool : pools) next = std::min(next, pool->housekeep(now));
  }
}

// ---- Pool ----

std::shared_ptr<Pool> Pool::create(ConnectOptions options, PoolSettings settings, Janitor& janitor, Prepare prepare) {
  std::shared_ptr<Pool> pool(new Pool(std::move(options), settings, janitor, std::move(prepare)));
  janitor.watch(pool);
  return pool;
}

Pool::Pool(ConnectOptions options, PoolSettings settings, Janitor& janitor, Prepare prepare)
    : options_(std::move(options)), settings_(settings), janitor_(janitor), prepare_(std::move(prepare)) {}

Pool::~Pool() = default;

void Pool::run(Work work, Done done) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    done(error(closed_pool_message));
    return;
  }
  // An idle connection is taken here only when nobody waits, so a new call cannot overtake the
  // queue. Taking from the back lets the longest unused ones reach their idle time-out.
  if (waiters_.empty() && !idle_.empty()) {
    auto owned = std::move(idle_.back());
    idle_.pop_back();
    Connection* connection = owned.get();
    busy_.emplace(connection, std::move(owned));
    lock.unlock();
    start(connection, false, std::move(work), std::move(done));
    return;
  }
  // open_ also counts connections being closed. With a limit of 10, nine busy and one closing,
  // this call queues until the janitor reports the closing one.
  if (waiters_.empty() && open_ < settings_.max_connections) {
    auto owned = new_connection();
    Connection* connection = owned.get();
    busy_.emplace(connection, std::move(owned));
    ++open_;
    lock.unlock();
    start(connection, true, std::move(work), std::move(done));
    return;
  }
  waiters_.push_back(Waiter{std::move(work), std::move(done), settings_.clock->now() + settings_.acquire_timeout});
  lock.unlock();
  janitor_.wake();
}

std::unique_ptr<Connection> Pool::new_connection() {
  auto connection = std::make_unique<Connection>();
  connection->opened_at = connection->idle_since = settings_.clock->now();
  return connection;
}

// The job's shared pointer keeps the pool alive during the call. The raw connection pointer stays
// valid because busy_ owns the connection until release or discard.
void Pool::start(Connection* connection, bool fresh, Work work, Done done) {
  auto self = shared_from_this();
  auto job = [self, connection, fresh, work = std::move(work), done]() mutable {
    JsonTextResult result = JsonText{"null"};
    try {
      if (fresh) {
        Prepare prepare;
        {
          std::lock_guard lock(self->mutex_);
          // The swap empties prepare_, so one fresh connection gets the callable and later ones
          // find it empty and go straight to open.
          prepare.swap(self->prepare_);
        }
        Result<void> opened = prepare ? prepare() : success();
        if (opened.ok()) opened = connection->open(self->options_);
        if (!opened.ok()) {
          self->discard(connection);
          done(std::move(opened).take_error());
          return;
        }
      } else if (!connection->is_open()) {
        self->discard(connection);
        done(error(crashed_worker_message));
        return;
      }
      result = work(*connection);
    } catch (const std::exception& e) {
      result = error(e.what());
    } catch (...) {
      result = error(crashed_worker_message);
    }
    // A failed call must not hand the next caller a transaction it left open:
    // its writes would be reported as done and then lost, and the open write
    // lock would hold every other connection at "database is locked". When
    // the rollback cannot end it, closing the connection does.
    if (!result.ok() && !connection->roll_back_open_transaction()) {
      self->discard(connection);
      done(std::move(result));
      return;
    }
    // Given back before the answer, so a caller that sends its next call as
    // soon as it has the answer finds this connection idle.
    self->release(connection);
    done(std::move(result));
  };
  // When the post fails, done can still be called because the job took a copy of it.
  if (!connection->worker().post(std::move(job))) {
    discard(connection);
    done(error(crashed_worker_message));
  }
}

void Pool::release(Connection* connection) {
  std::unique_lock lock(mutex_);
  auto it = busy_.find(connection);
  if (it == busy_.end()) return;
  auto owned = std::move(it->second);
  busy_.erase(it);
  auto now = settings_.clock->now();
  // Age is checked as the connection comes back, so it does not cut a running call short. With a
  // lifetime of 30 minutes, one returned at 31 is closed even if calls wait; connection_closed
  // then opens another for them.
  if (closed_ || (retired_ && waiters_.empty()) || now - connection->opened_at >= settings_.max_lifetime) {
    lock.unlock();
    dispose(std::move(owned));
    return;
  }
  if (!waiters_.empty()) {
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    busy_.emplace(connection, std::move(owned));
    lock.unlock();
    start(connection, false, std::move(next.work), std::move(next.done));
    return;
  }
  connection->idle_since = now;
  idle_.push_back(std::move(owned));
}

void Pool::discard(Connection* connection) {
  std::unique_lock lock(mutex_);
  auto it = busy_.find(connection);
  if (it == busy_.end()) return;
  auto owned = std::move(it->second);
  busy_.erase(it);
  lock.unlock();
  dispose(std::move(owned));
}

// The worker is told to stop here but joined by the janitor, because release and discard can run
// this on that very worker, and a thread cannot join itself.
void Pool::dispose(std::unique_ptr<Connection> connection) {
  connection->worker().stop();
  janitor_.finish_closing(std::move(connection), shared_from_this());
}

// Idle connections go first, then new ones up to the limit. With a limit of 10, open_ at 9
// including one idle, and three waiters, the first gets the idle one, the second a new one, and
// the third stays queued.
std::vector<Pool::Start> Pool::open_for_waiters_locked() {
  std::vector<Start> starts;
  while (!waiters_.empty() && (!idle_.empty() || open_ < settings_.max_connections)) {
    std::unique_ptr<Connection> owned;
    bool fresh = idle_.empty();
    if (!fresh) {
      owned = std::move(idle_.back());
      idle_.pop_back();
    } else {
      owned = new_connection();
      ++open_;
    }
    Connection* connection = owned.get();
    busy_.emplace(connection, std::move(owned));
    starts.push_back(Start{connection, fresh, std::move(waiters_.front())});
    waiters_.pop_front();
  }
  return starts;
}

void Pool::connection_closed() {
  std::vector<std::function<void()>> callbacks;
  std::vector<Start> starts;
  {
    std::lock_guard lock(mutex_);
    --open_;
    if (closed_) {
      if (open_ == 0) callbacks.swap(on_closed_);
    } else {
      starts = open_for_waiters_locked();
    }
  }
  for (auto& s : starts) start(s.connection, s.fresh, std::move(s.waiter.work), std::move(s.waiter.done));
  for (auto& callback : callbacks) callback();
}

Clock::time_point Pool::housekeep(Clock::time_point now) {
  std::vector<Done> expired;
  std::vector<std::unique_ptr<Connection>> stale;
  Clock::time_point next = now + far_future;
  {
    std::lock_guard lock(mutex_);
    // Under the lock: a connection in busy_ is not destroyed meanwhile.
    if (closed_ && !busy_.empty()) {
      // Interrupting is repeated on later passes, scheduled at most a second apart, while a
      // connection is busy, so a call that goes on to another statement is interrupted again.
      if (interrupt_at_ <= now) {
        for (auto& [connection, owned] : busy_) connection->interrupt();
      } else {
        next = std::min(next, interrupt_at_);
      }
    }
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->deadline <= now) {
        // Removed under the lock, so a connection coming back at the same moment cannot start a
        // call that is about to be told it timed out.
        expired.push_back(std::move(it->done));
        it = waiters_.erase(it);
      } else {
        next = std::min(next, it->deadline);
        ++it;
      }
    }
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto expiry = (*it)->idle_since + settings_.idle_timeout;
      if (expiry <= now) {
        stale.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        next = std::min(next, expiry);
        ++it;
      }
    }
  }
  for (auto& done : expired) done(error(timed_out_message));
  for (auto& connection : stale) dispose(std::move(connection));
  return next;
}

void Pool::close(std::function<void()> done) {
  std::deque<Waiter> waiters;
  std::vector<std::unique_ptr<Connection>> idle;
  bool in_flight = false;
  {
    std::lock_guard lock(mutex_);
    // A second close waits for the first one's grace, not a grace of its own.
    if (!closed_) interrupt_at_ = settings_.clock->now() + settings_.close_grace;
    closed_ = true;
    waiters.swap(waiters_);
    idle.swap(idle_);
    in_flight = !busy_.empty();
    if (open_ > 0) {
      on_closed_.push_back(std::move(done));
      // A moved-from std::function has an unspecified value, so it is set to null for the test at
      // the end, which runs done at once only when no connection was open.
      done = nullptr;
    }
  }
  for (auto& waiter : waiters) waiter.done(error(closed_pool_message));
  for (auto& connection : idle) dispose(std::move(connection));
  // The janitor keeps the grace's time and interrupts what outlasts it.
  if (in_flight) janitor_.wake();
  if (done) done();
}

// Unlike close, this leaves waiters queued and run working. Busy connections are left to release,
// which closes them as they come back once no call waits.
void Pool::retire() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    retired_ = true;
    idle.swap(idle_);
  }
  for (auto& connection : idle) dispose(std::move(connection));
}

std::size_t Pool::open_connections() {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace folian::sql
