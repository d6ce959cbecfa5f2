// Time for the code that waits: a clock the tests can drive. Time-outs ask the
// clock for the time and wait through it, so a test moves the time forward in
// one step instead of waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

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
};

// The steady clock of the machine.
Clock& system_clock();

// A clock that stands still until advance() moves it; for tests.
class ManualClock : public Clock {
 public:
  time_point now() const override;
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& ready) override;
  // Moves the time forward and wakes every waiter to look at it again. A
  // waiter's condition variable and mutex must outlive a call that overlaps
  // its wait.
  void advance(duration by);

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
  };
  mutable std::mutex mutex_;
  time_point now_{};
  std::vector<Waiter> waiters_;
};

}  // namespace folian::platform
