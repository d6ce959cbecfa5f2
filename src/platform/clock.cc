#include "platform/clock.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace folian::platform {

namespace {

class SystemClock : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& ready) override {
    cv.wait_until(lock, deadline, ready);
  }
  int poll_until(pollfd* fds, nfds_t count, time_point deadline) override {
    while (true) {
      // Rounded up: a wait that woke a little early would only wait again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now()).count();
      if (left <= 0) return 0;
      // poll() takes an int of milliseconds: a far deadline is waited for a
      // minute at a time.
      const int rc = ::poll(fds, count, static_cast<int>(std::min<decltype(left)>(left, 60'000)));
      if (rc > 0 || (rc < 0 && errno != EINTR)) return rc;
    }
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

bool ManualClock::reached_locked(Waiter& waiter) {
  if (now_ >= waiter.deadline) return true;
  waiter.seen = now_;
  waiter_slept_.notify_all();
  return false;
}

void ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                             const std::function<bool()>& ready) {
  std::list<Waiter>::iterator self;
  {
    // Registered with the waiter's mutex held, and the time read after: an
    // advance either comes after the registration (and wakes this waiter) or
    // before it (and the wait sees the new time).
    std::lock_guard own(mutex_);
    self = waiters_.insert(waiters_.end(), Waiter{deadline, std::nullopt, lock.mutex(), &cv, -1});
  }
  cv.wait(lock, [&] {
    if (ready()) return true;
    std::lock_guard own(mutex_);
    return reached_locked(*self);
  });
  std::lock_guard own(mutex_);
  waiters_.erase(self);
}

int ManualClock::poll_until(pollfd* fds, nfds_t count, time_point deadline) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return -1;
  std::vector<pollfd> all(fds, fds + count);
  all.push_back(pollfd{wake, POLLIN, 0});
  int rc = 0;
  int err = 0;
  std::unique_lock own(mutex_);
  // Registered before the first look at the time, as above.
  const auto self = waiters_.insert(waiters_.end(), Waiter{deadline, std::nullopt, nullptr, nullptr, wake});
  while (!reached_locked(*self)) {
    const std::uint64_t ticket = idle_asks_;
    own.unlock();
    int got = ::poll(all.data(), all.size(), 0);
    if (got == 0) {
      // Nothing was ready when it looked: it has done all it was given.
      own.lock();
      self->idle_ticket = ticket;
      waiter_slept_.notify_all();
      own.unlock();
      got = ::poll(all.data(), all.size(), -1);
    }
    err = errno;
    own.lock();
    if (got < 0) {
      if (err == EINTR) continue;
      rc = -1;
      break;
    }
    if (all.back().revents != 0) {
      std::uint64_t moves;
      [[maybe_unused]] ssize_t ignored = ::read(wake, &moves, sizeof moves);
      continue;  // the time moved: it is looked at before the descriptors
    }
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
    rc = got;
    break;
  }
  waiters_.erase(self);
  own.unlock();
  ::close(wake);
  if (rc < 0) errno = err;
  return rc;
}

void ManualClock::advance(duration by) {
  std::vector<std::pair<std::mutex*, std::condition_variable*>> sleepers;
  {
    std::lock_guard own(mutex_);
    now_ += by;
    for (const Waiter& w : waiters_) {
      if (w.wake_fd >= 0) {
        // Written under the lock: a waiter closes its descriptor only once it
        // has left the list.
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(w.wake_fd, &one, sizeof one);
      } else {
        sleepers.emplace_back(w.mutex, w.cv);
      }
    }
  }
  // Taking each waiter's mutex before the notify means a waiter that has read
  // the old time is already asleep on its condition variable.
  for (const auto& [mutex, cv] : sleepers) {
    { std::lock_guard theirs(*mutex); }
    cv->notify_all();
  }
}

bool ManualClock::await_idle(time_point deadline, std::chrono::milliseconds bound) {
  std::unique_lock own(mutex_);
  const std::uint64_t ticket = ++idle_asks_;
  // Every wait on descriptors looks again, with this ask's ticket.
  for (const Waiter& w : waiters_) {
    if (w.wake_fd < 0) continue;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(w.wake_fd, &one, sizeof one);
  }
  return waiter_slept_.wait_for(own, bound, [&] {
    return std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter& w) {
      return w.deadline == deadline && w.idle_ticket && *w.idle_ticket >= ticket;
    });
  });
}

bool ManualClock::await_waiter(time_point deadline, std::chrono::milliseconds bound) const {
  std::unique_lock own(mutex_);
  return waiter_slept_.wait_for(own, bound, [&] {
    return std::any_of(waiters_.begin(), waiters_.end(),
                       [&](const Waiter& w) { return w.deadline == deadline && w.seen == now_; });
  });
}

}  // namespace folian::platform
