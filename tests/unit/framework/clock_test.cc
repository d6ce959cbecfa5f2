// The test clock's waits on descriptors: await_idle tells a test that a loop
// waiting through the clock has handled what the test gave it before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace folian::platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AwaitIdleReturnsOnceTheLoopHasHandledWhatCameBefore) {
  ManualClock clock;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  const auto deadline = clock.now() + 1s;
  std::atomic<int> handled{0};
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop) {
      pollfd fd{pipe_fds[0], POLLIN, 0};
      if (clock.poll_until(&fd, 1, deadline) <= 0) continue;
      char byte;
      while (::read(pipe_fds[0], &byte, 1) == 1) ++handled;
    }
  });
  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
    ASSERT_TRUE(clock.await_idle(deadline));
    EXPECT_EQ(handled.load(), round);
  }
  // No wait ends at another deadline.
  EXPECT_FALSE(clock.await_idle(deadline + 1s, 50ms));
  stop = true;
  clock.advance(1s);
  loop.join();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace folian::platform
