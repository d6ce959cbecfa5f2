// Time for the code that waits: a clock the tests can drive. Time-outs ask the
// clock for the time and wait through it, so a test moves the time forward in
// one step instead of waiting for it.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace folian::platform {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Waits on `cv` (with `lock` held, as condition_variable::wait_until does)
  // until `ready` holds or the clock reaches `deadline`.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                          const std::function<bool()>& ready) = 0;
  // Waits as poll() does on `fds` until one of them is ready or the clock
  // reaches `deadline`, and returns as poll() does: the count of entries with
  // events, 0 at the deadline, -1 with errno set on failure. An interrupted
  // wait goes on. A deadline already reached returns 0 without looking at the
  // descriptors; their revents count only when it returns more than 0.
  virtual int poll_until(pollfd* fds, nfds_t count, time_point deadline) = 0;
};

// The steady clock of the machine.
Clock& system_clock();

// A clock that stands still until advance() moves it; for tests.
class ManualClock : public Clock {
 public:
  time_point now() const override;
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& ready) override;
  // Waits on the descriptors and on a wake-up of its own that advance()
  // gives; after a wake-up the time is looked at before the descriptors, so a
  // move past the deadline ends the wait with 0.
  int poll_until(pollfd* fds, nfds_t count, time_point deadline) override;
  // Moves the time forward and wakes every waiter to look at it again. A
  // waiter's condition variable and mutex must outlive a call that overlaps
  // its wait.
  void advance(duration by);
  // Blocks until a wait that ends at `deadline` has looked at the present time
  // and sleeps (true), or until `bound` of real time has gone by (false). A
  // test moves the time once the wait it means is under way; after a move
  // that does not reach the deadline, it learns that the wait saw the move and
  // goes on.
  bool await_waiter(time_point deadline, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  // For a wait on descriptors (poll_until) that ends at `deadline`: blocks
  // until such a wait, begun or looked again after this call, has found none
  // of its descriptors ready (true), or until `bound` of real time has gone by
  // (false). What the test did before the call that the waiter polls for
  // (a connection, a write) has then been handled, and what the waiter does
  // not poll for has not: a test learns what a loop does with nothing left.
  bool await_idle(time_point deadline, std::chrono::milliseconds bound = std::chrono::seconds(30));

 private:
  struct Waiter {
    time_point deadline;
    std::optional<time_point> seen;  // the time it last looked at before it slept
    // One of the two ways to wake it.
    std::mutex* mutex = nullptr;
    std::condition_variable* cv = nullptr;
    int wake_fd = -1;
    // The await_idle ask it had seen when it last found its descriptors idle.
    std::optional<std::uint64_t> idle_ticket;
  };
  // Under mutex_: whether the waiter's deadline is reached; if not, notes that
  // it saw the present time.
  bool reached_locked(Waiter& waiter);

  mutable std::mutex mutex_;
  mutable std::condition_variable waiter_slept_;
  time_point now_{};
  std::uint64_t idle_asks_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace folian::platform
