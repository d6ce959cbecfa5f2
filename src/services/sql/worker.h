// One thread that runs its jobs one at a time, in the order they were posted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace folian::sql {

// A job or an answer that comes within microseconds is cheaper to wait for
// by spinning than by sleeping: a sleeping thread costs the one that wakes it
// a system call and itself a trip through the scheduler, several times the
// work of a small statement. Past this time the waiter sleeps.
inline constexpr std::chrono::microseconds spin_before_sleep{50};

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until ready() holds or the spin time is over; answers ready().
template <class Ready>
bool spin_until(Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + spin_before_sleep;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    spin_pause();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return ready();
  }
}

class Worker {
 public:
  using Job = std::function<void()>;

  Worker() : thread_([this] { loop(); }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    stop();
    // A worker can end up destroyed from inside its own last job; it cannot
    // wait for itself then, and has nothing left to run.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

  // False once the worker has been asked to stop: the job will never run.
  bool post(Job job) {
    bool sleeping;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      jobs_.push_back(std::move(job));
      pending_.store(true, std::memory_order_release);
      sleeping = sleeping_;
    }
    // A worker that is still spinning sees the job without being woken.
    if (sleeping) cv_.notify_one();
    return true;
  }

  // The jobs already posted still run; then the thread ends.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      pending_.store(true, std::memory_order_release);
    }
    cv_.notify_one();
  }

  void join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  bool on_this_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  void loop() {
    for (;;) {
      // The next call often follows right after the answer to the last one.
      spin_until([this] { return pending_.load(std::memory_order_acquire); });
      Job job;
      {
        std::unique_lock lock(mutex_);
        if (jobs_.empty() && !stopping_) {
          sleeping_ = true;
          cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
          sleeping_ = false;
        }
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        pending_.store(stopping_ || !jobs_.empty(), std::memory_order_relaxed);
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool sleeping_ = false;              // waiting on cv_, needs a notify
  std::atomic<bool> pending_{false};  // a job or the stop request is there
  std::thread thread_;  // last: started once the members above exist
};

}  // namespace folian::sql
