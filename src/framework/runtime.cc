#include "framework/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "framework/fatal.h"
#include "framework/invocation.h"
#include "platform/clock.h"

namespace folian {

namespace {

constexpr Lane::duration kLaneShutdownBound = std::chrono::seconds(5);

}  // namespace

// Work queued or running on the lanes that share it, so that a shutdown can
// wait for the whole runtime to be quiet: a task on one lane may spawn onto
// the other.
struct Lane::Tally {
  std::mutex mutex;
  std::condition_variable quiet;
  std::size_t pending = 0;

  void add() {
    std::lock_guard lock(mutex);
    ++pending;
  }
  void done(std::size_t n = 1) {
    std::lock_guard lock(mutex);
    pending -= n;
    if (pending == 0) quiet.notify_all();
  }
  bool wait_quiet(platform::Clock& clock, platform::Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    clock.wait_until(lock, quiet, deadline, [&] { return pending == 0; });
    return pending == 0;
  }
};

// Shared with every thread of the lane, so that a thread left running past a
// shutdown still has it when its work returns.
struct Lane::State {
  Options options;
  platform::Clock* clock;
  std::shared_ptr<Tally> tally;

  mutable std::mutex mutex;
  std::condition_variable work;            // idle threads wait here
  mutable std::condition_variable changed;  // the counts moved
  std::deque<std::function<void()>> queue;
  unsigned threads = 0;
  unsigned idle = 0;
  // Idle threads that a spawn has claimed and woken: each such wake belongs
  // to queued work, so two spawns never count on the same idle thread.
  unsigned claimed = 0;
  std::size_t ended = 0;
  bool stopping = false;  // idle threads end instead of waiting
  bool closed = false;    // work is let go of instead of queued

  // The lane's own threads (those of the default starter) are joined once
  // they have ended, so that what a thread frees as it exits (the
  // thread-local state of libraries it called) is freed before the lane is
  // said to be gone. Only a thread still running at the shutdown's bound is
  // detached.
  std::vector<std::thread> joinable;
  std::vector<std::thread::id> exited;

  Counts counts_locked() const { return Counts{threads, idle, queue.size(), ended}; }
};

namespace {

void let_go(std::function<void()>& work) {
  // Released outside any lock: the calls it holds answer from here.
  std::function<void()> released = std::move(work);
  released = nullptr;
}

}  // namespace

Lane::Lane(Options options) : Lane(std::move(options), std::make_shared<Tally>()) {}

Lane::Lane(Options options, std::shared_ptr<Tally> tally) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->clock = state_->options.clock ? state_->options.clock : &platform::system_clock();
  state_->options.cap = std::max(1u, state_->options.cap);
  state_->options.floor = std::min(state_->options.floor, state_->options.cap);
  state_->tally = std::move(tally);
}

Lane::~Lane() { shutdown(kLaneShutdownBound); }

namespace {

void lane_thread(const std::shared_ptr<Lane::State>& s);

// Joins the lane's threads that have ended (or, with `all`, every one: the
// caller knows that none runs any more). Outside the lane's lock: a thread
// being joined may still be taking it on its way out.
void reap(Lane::State& s, bool all) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(s.mutex);
    if (all) {
      ended = std::move(s.joinable);
      s.joinable.clear();
      s.exited.clear();
    } else {
      std::vector<std::thread::id> not_stored;  // their handles are stored after they start: the next reap
      for (std::thread::id id : s.exited) {
        auto it = std::find_if(s.joinable.begin(), s.joinable.end(),
                               [&](const std::thread& t) { return t.get_id() == id; });
        if (it == s.joinable.end()) {
          not_stored.push_back(id);
          continue;
        }
        ended.push_back(std::move(*it));
        s.joinable.erase(it);
      }
      s.exited = std::move(not_stored);
    }
  }
  for (auto& t : ended) t.join();
}

// Detaches what still runs past a shutdown's bound; its work keeps the
// lane's state alive until it returns.
void let_run(Lane::State& s) {
  std::vector<std::thread> running;
  {
    std::lock_guard lock(s.mutex);
    running = std::move(s.joinable);
    s.joinable.clear();
    s.exited.clear();
  }
  for (auto& t : running) t.detach();
}

bool start_thread(const std::shared_ptr<Lane::State>& state) {
  Lane::State& s = *state;
  if (s.options.start_thread) return s.options.start_thread([state] { lane_thread(state); });
  reap(s, false);
  try {
    std::thread t([state] { lane_thread(state); });
    std::lock_guard lock(s.mutex);
    s.joinable.push_back(std::move(t));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

void Lane::spawn(std::function<void()> work) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.closed) {
    lock.unlock();
    let_go(work);
    return;
  }
  s.tally->add();
  s.queue.push_back(std::move(work));
  s.changed.notify_all();
  if (s.idle > s.claimed) {
    ++s.claimed;
    lock.unlock();
    s.work.notify_one();
    return;
  }
  // At the cap the work waits for the first thread that finishes.
  if (s.threads >= s.options.cap) return;
  ++s.threads;
  lock.unlock();
  if (start_thread(state_)) return;
  lock.lock();
  --s.threads;
  s.changed.notify_all();
  // The threads there (or one being started by another spawn) take it in turn.
  if (s.threads > 0) return;
  // No thread will ever take what is queued: it runs here rather than never.
  std::deque<std::function<void()>> orphans = std::move(s.queue);
  s.queue.clear();
  lock.unlock();
  for (auto& orphan : orphans) {
    run_and_release(orphan);
    s.tally->done();
  }
}

namespace {

void lane_thread(const std::shared_ptr<Lane::State>& state) {
  Lane::State& s = *state;
  if (!s.options.name.empty()) pthread_setname_np(pthread_self(), s.options.name.substr(0, 15).c_str());
  std::unique_lock lock(s.mutex);
  while (true) {
    if (!s.queue.empty()) {
      std::function<void()> work = std::move(s.queue.front());
      s.queue.pop_front();
      s.changed.notify_all();
      lock.unlock();
      // The work is let go of here, not later, so the calls it held answer
      // with what ended it.
      run_and_release(work);
      s.tally->done();
      lock.lock();
      continue;
    }
    if (s.stopping) break;
    ++s.idle;
    s.changed.notify_all();
    // A thread of the floor looks at the time too, and only stays: the wait
    // is the same for every thread.
    const auto deadline = s.clock->now() + s.options.keep_alive;
    s.clock->wait_until(lock, s.work, deadline, [&] { return s.claimed > 0 || s.stopping; });
    --s.idle;
    if (s.claimed > 0) {
      --s.claimed;
      continue;
    }
    if (s.stopping) continue;
    // Idle for the whole keep-alive: above the floor the thread ends.
    if (s.threads > s.options.floor) break;
  }
  --s.threads;
  ++s.ended;
  s.exited.push_back(std::this_thread::get_id());
  s.changed.notify_all();
}

}  // namespace

namespace {

// Wakes the idle threads so that they end once nothing is queued.
void begin_stop(Lane::State& s) {
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.work.notify_all();
}

bool wait_threads_gone(Lane::State& s, platform::Clock::time_point deadline) {
  std::unique_lock lock(s.mutex);
  s.clock->wait_until(lock, s.changed, deadline, [&] { return s.threads == 0; });
  return s.threads == 0;
}

// The threads are gone (all joined) or some still run (those are let run).
void finish(Lane::State& s, bool gone) {
  if (gone) {
    reap(s, true);
  } else {
    reap(s, false);
    let_run(s);
  }
}

// From here on nothing is queued: what no thread took is let go of.
void close(Lane::State& s) {
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(s.mutex);
    s.closed = true;
    left = std::move(s.queue);
    s.queue.clear();
    s.changed.notify_all();
  }
  const std::size_t n = left.size();
  left.clear();
  if (n > 0) s.tally->done(n);
}

}  // namespace

bool Lane::shutdown(duration bound) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed) return s.threads == 0;
  }
  const auto deadline = s.clock->now() + bound;
  begin_stop(s);
  const bool quiet = s.tally->wait_quiet(*s.clock, deadline);
  const bool gone = wait_threads_gone(s, deadline);
  close(s);
  finish(s, gone);
  return quiet && gone;
}

Lane::Counts Lane::counts() const {
  std::lock_guard lock(state_->mutex);
  return state_->counts_locked();
}

bool Lane::await_counts(const std::function<bool(const Counts&)>& ready, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, bound, [&] { return ready(state_->counts_locked()); });
}

namespace {

Lane::Options worker_options(const TaskRuntime::Options& o) {
  unsigned n = o.workers != 0 ? o.workers : std::max(2u, std::thread::hardware_concurrency());
  return Lane::Options{.name = "runtime-task",
                       .floor = n,
                       .cap = n,
                       .keep_alive = o.blocking_keep_alive,
                       .clock = o.clock,
                       .start_thread = o.start_thread};
}

Lane::Options blocking_options(const TaskRuntime::Options& o) {
  return Lane::Options{.name = "runtime-block",
                       .floor = 0,
                       .cap = o.blocking_cap,
                       .keep_alive = o.blocking_keep_alive,
                       .clock = o.clock,
                       .start_thread = o.start_thread};
}

}  // namespace

TaskRuntime::TaskRuntime(Options options)
    : options_(std::move(options)),
      tally_(std::make_shared<Lane::Tally>()),
      workers_(worker_options(options_), tally_),
      blocking_(blocking_options(options_), tally_) {}

TaskRuntime::~TaskRuntime() { shutdown(); }

void run_task_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const FatalStop& stop) {
    write_stderr_line(stop.what());
  } catch (const std::exception& e) {
    write_stderr_line(e.what());
  }
}

void TaskRuntime::spawn(std::function<void()> task) { workers_.spawn(std::move(task)); }

void TaskRuntime::spawn_blocking(std::function<void()> task) { blocking_.spawn(std::move(task)); }

bool TaskRuntime::shutdown(duration bound) {
  if (shut_down_) return ended_;
  shut_down_ = true;
  platform::Clock& clock = options_.clock ? *options_.clock : platform::system_clock();
  const auto deadline = clock.now() + bound;
  begin_stop(*workers_.state_);
  begin_stop(*blocking_.state_);
  // Quiet first (both lanes at once), then the threads: a task on one lane
  // may still spawn onto the other until the whole runtime is quiet.
  const bool quiet = tally_->wait_quiet(clock, deadline);
  const bool workers_gone = wait_threads_gone(*workers_.state_, deadline);
  const bool blocking_gone = wait_threads_gone(*blocking_.state_, deadline);
  close(*workers_.state_);
  close(*blocking_.state_);
  finish(*workers_.state_, workers_gone);
  finish(*blocking_.state_, blocking_gone);
  ended_ = quiet && workers_gone && blocking_gone;
  return ended_;
}

}  // namespace folian
