// A pool of SQLite connections on one database, and the janitor thread that
// ends waits and idle connections on time and joins the workers of closed
// connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/json.h"
#include "services/sql/connection.h"
#include "services/sql/connection_url.h"
#include "support/result.h"

namespace folian::sql {

struct PoolSettings {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  // How long a close lets the calls in flight finish before it interrupts
  // them: a statement may never end, and the close (the exit with it) must.
  std::chrono::milliseconds close_grace{2'000};
  // What the time-outs above are measured and waited with.
  Clock* clock = &platform::system_clock();
};

class Pool;

class Janitor {
 public:
  explicit Janitor(Clock& clock = platform::system_clock());
  Janitor(const Janitor&) = delete;
  Janitor& operator=(const Janitor&) = delete;
  ~Janitor();

  void watch(const std::shared_ptr<Pool>& pool);
  // Takes a connection whose worker has been told to close it and stop; joins
  // the worker, then tells the pool.
  void finish_closing(std::unique_ptr<Connection> connection, std::shared_ptr<Pool> pool);
  void wake();

 private:
  void loop();

  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<Pool>> pools_;
  // Connections told to close, waiting for the janitor to join their workers.
  std::vector<std::pair<std::unique_ptr<Connection>, std::shared_ptr<Pool>>> closing_;
  bool stopping_ = false;
  bool woken_ = false;
  std::thread thread_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Runs on the connection's worker with the connection handed out to the call.
  using Work = std::function<JsonTextResult(Connection&)>;
  // Gets the call's answer: on the worker, or at once on the calling thread
  // when no connection could be had.
  using Done = std::function<void(JsonTextResult)>;
  // Runs once on the worker before the pool's first connection is opened.
  using Prepare = std::function<Result<void>()>;

  static std::shared_ptr<Pool> create(ConnectOptions options, PoolSettings settings, Janitor& janitor,
                                      Prepare prepare = {});
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Takes a connection (an idle one, a new one, or the first given back
  // within the acquire time-out, in arrival order), runs the work on it, gives
  // it back, then answers.
  void run(Work work, Done done);

  // From now on requests fail at once; idle connections are closed; `done`
  // runs once every connection in use has come back and is closed. Calls
  // still running when the close grace is over are interrupted.
  void close(std::function<void()> done);

  // For a pool that a new load replaced: it serves the calls that still reach
  // it, keeps no idle connection, and closes each connection as it comes back.
  void retire();

  // Janitor: times out waits, closes connections idle for too long and
  // interrupts the calls that outlast a close's grace. Answers when it next
  // has something to do.
  Clock::time_point housekeep(Clock::time_point now);
  void connection_closed();

  std::size_t open_connections();
  const ConnectOptions& options() const { return options_; }

 private:
  struct Waiter {
    Work work;
    Done done;
    Clock::time_point deadline;
  };

  Pool(ConnectOptions options, PoolSettings settings, Janitor& janitor, Prepare prepare);
  std::unique_ptr<Connection> new_connection();
  void start(Connection* connection, bool fresh, Work work, Done done);
  void release(Connection* connection);
  void discard(Connection* connection);
  void dispose(std::unique_ptr<Connection> connection);
  // Opens connections for waiters while there is room. Called with the lock held;
  // answers the starts to make once it is released.
  struct Start {
    Connection* connection;
    bool fresh;
    Waiter waiter;
  };
  std::vector<Start> open_for_waiters_locked();

  ConnectOptions options_;
  PoolSettings settings_;
  Janitor& janitor_;

  std::mutex mutex_;
  Prepare prepare_;
  std::vector<std::unique_ptr<Connection>> idle_;  // back: most recently given back
  std::unordered_map<Connection*, std::unique_ptr<Connection>> busy_;
  std::size_t open_ = 0;  // idle + busy + closing ones not yet joined
  std::deque<Waiter> waiters_;
  bool closed_ = false;
  Clock::time_point interrupt_at_{};  // once closed: when the calls still in flight are interrupted
  bool retired_ = false;
  std::vector<std::function<void()>> on_closed_;
};

}  // namespace folian::sql
