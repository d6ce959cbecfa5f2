// The asynchronous task runtime: a lane of threads for tasks and a second lane
// for blocking work. A fatal stop inside a task ends only that task.
//
// Work that waits (on the network, a child, a FIFO, a dialog) must never hold
// up other work, so the blocking lane starts a thread whenever work arrives
// and none is free, up to a high cap, and its threads end after they have
// been idle for a while. The task lane keeps a fixed number of threads, one
// per core: its tasks are short and never wait for long.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace folian {

namespace platform {
class Clock;
}

// Starts a detached thread that runs `body`; false when the system refuses
// one. Tests put in a starter that refuses; without one the lane starts its
// own threads and joins each once it has ended.
using ThreadStarter = std::function<bool(std::function<void()> body)>;

// A pool of threads: a thread starts when work arrives and none is free, up
// to `cap`; above `floor`, a thread that has been idle for `keep_alive` ends.
// Work beyond the cap waits in order for the first thread that is free.
class Lane {
 public:
  using duration = std::chrono::steady_clock::duration;

  struct Options {
    std::string name;  // the threads' name (at most 15 characters are kept)
    unsigned floor = 0;
    unsigned cap = 512;
    duration keep_alive = std::chrono::seconds(10);
    // Idle time and the shutdown bound; nullptr: the machine's steady clock.
    platform::Clock* clock = nullptr;
    ThreadStarter start_thread;  // empty: a thread of the lane, joined once it has ended
  };

  struct Counts {
    unsigned threads = 0;    // started and not ended (busy or idle)
    unsigned idle = 0;       // waiting for work
    std::size_t queued = 0;  // work that no thread has taken yet
    std::size_t ended = 0;   // threads that ended since the lane was made
  };

  explicit Lane(Options options);
  // Shuts down with the default bound.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  void spawn(std::function<void()> work);
  // See TaskRuntime::shutdown.
  bool shutdown(duration bound);

  Counts counts() const;
  // Blocks until `ready` holds for the counts (true), or until `bound` of
  // real time has gone by (false): how a test waits for threads to start, go
  // idle or end.
  bool await_counts(const std::function<bool(const Counts&)>& ready,
                    std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

  // The lane's own (runtime.cc).
  struct State;
  struct Tally;

 private:
  friend class TaskRuntime;
  Lane(Options options, std::shared_ptr<Tally> tally);
  std::shared_ptr<State> state_;
};

class TaskRuntime {
 public:
  using duration = Lane::duration;

  struct Options {
    unsigned workers = 0;  // threads of the task lane; 0: one per core, at least 2
    unsigned blocking_cap = 512;
    duration blocking_keep_alive = std::chrono::seconds(10);
    // How long the destructor waits for work still running.
    duration shutdown_bound = std::chrono::seconds(5);
    platform::Clock* clock = nullptr;  // nullptr: the machine's steady clock
    ThreadStarter start_thread;       // empty: threads of the lanes, joined once ended
  };

  explicit TaskRuntime(Options options);
  TaskRuntime() : TaskRuntime(Options{}) {}
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(std::function<void()> task);
  // For work that waits on the disk, the network or a child.
  void spawn_blocking(std::function<void()> task);

  // Waits until every queued and running task of both lanes has ended (tasks
  // they spawn meanwhile included) and the idle threads have gone, or until
  // `bound` has passed; true when everything ended. At the bound, tasks that
  // no thread has taken are let go of without running (the calls they hold
  // answer), and the tasks still running are left to their threads, which end
  // when those tasks return. A task spawned after the shutdown is let go of at
  // once. A second call returns what the first found.
  bool shutdown(duration bound);
  bool shutdown() { return shutdown(options_.shutdown_bound); }

  Lane::Counts worker_counts() const { return workers_.counts(); }
  Lane::Counts blocking_counts() const { return blocking_.counts(); }
  const Lane& blocking_lane() const { return blocking_; }
  const Lane& worker_lane() const { return workers_; }

 private:
  Options options_;
  std::shared_ptr<Lane::Tally> tally_;
  Lane workers_;
  Lane blocking_;
  bool shut_down_ = false;
  bool ended_ = true;
};

// Runs a task body with the task's fatal-stop boundary.
void run_task_guarded(const std::function<void()>& task);

}  // namespace folian
