#include "platform/clock.h"

#include <algorithm>

namespace folian::platform {

namespace {

class SystemClock : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& ready) override {
    cv.wait_until(lock, deadline, ready);
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                             const std::function<bool()>& ready) {
  {
    // Registered with the waiter's mutex held, and the time read after: an
    // advance either comes after the registration (and wakes this waiter) or
    // before it (and the wait sees the new time).
    std::lock_guard own(mutex_);
    waiters_.push_back(Waiter{lock.mutex(), &cv});
  }
  cv.wait(lock, [&] { return ready() || now() >= deadline; });
  std::lock_guard own(mutex_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv; });
  if (it != waiters_.end()) waiters_.erase(it);
}

void ManualClock::advance(duration by) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard own(mutex_);
    now_ += by;
    waiters = waiters_;
  }
  // Taking each waiter's mutex before the notify means a waiter that has read
  // the old time is already asleep on its condition variable.
  for (const Waiter& w : waiters) {
    { std::lock_guard theirs(*w.mutex); }
    w.cv->notify_all();
  }
}

}  // namespace folian::platform
