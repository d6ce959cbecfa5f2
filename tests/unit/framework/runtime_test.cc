// The task runtime's lanes: the blocking lane grows with the work that waits,
// stops at its cap, lets idle threads go after the keep-alive (driven by a
// manual clock), and a shutdown waits for what ends and leaves what does not.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/runtime.h"
#include "platform/clock.h"

namespace folian {
namespace {

using namespace std::chrono_literals;

// A gate that work waits at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts events and lets the test wait for a number of them.
class Count {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++n_;
    cv_.notify_all();
  }
  bool reaches(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(TaskRuntime, WorkThatWaitsNeverHoldsUpOtherWork) {
  // Sixty-four calls stuck on the network or a child, each on a thread of its
  // own: more work of either kind is still done at once.
  TaskRuntime rt;
  auto gate = std::make_shared<Gate>();
  Count started;
  for (int i = 0; i < 64; ++i)
    rt.spawn_blocking([gate, &started] {
      started.add();
      gate->wait();
    });
  ASSERT_TRUE(started.reaches(64));
  EXPECT_EQ(rt.blocking_counts().threads, 64u);

  std::promise<void> blocking_done, task_done;
  rt.spawn_blocking([&] { blocking_done.set_value(); });
  rt.spawn([&] { task_done.set_value(); });
  EXPECT_EQ(blocking_done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(task_done.get_future().wait_for(30s), std::future_status::ready);
  gate->open();
  EXPECT_TRUE(rt.shutdown(30s));
}

TEST(TaskRuntime, TheBlockingLaneStopsAtItsCapAndQueuesInOrder) {
  TaskRuntime rt({.blocking_cap = 3});
  std::vector<std::shared_ptr<Gate>> gates;
  std::mutex order_mutex;
  std::vector<int> order;
  Count started;
  for (int i = 0; i < 5; ++i) {
    gates.push_back(std::make_shared<Gate>());
    rt.spawn_blocking([gate = gates.back(), i, &order, &order_mutex, &started] {
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      started.add();
      gate->wait();
    });
  }
  const Lane& lane = rt.blocking_lane();
  ASSERT_TRUE(started.reaches(3));
  EXPECT_EQ(lane.counts().threads, 3u);
  EXPECT_EQ(lane.counts().queued, 2u);
  // A finished task's thread takes the oldest queued one; no thread is added.
  gates[1]->open();
  ASSERT_TRUE(started.reaches(4));
  {
    std::lock_guard lock(order_mutex);
    EXPECT_EQ(order.at(3), 3);
  }
  EXPECT_EQ(lane.counts().queued, 1u);
  for (auto& g : gates) g->open();
  ASSERT_TRUE(lane.await_counts([](const Lane::Counts& c) { return c.queued == 0 && c.idle == 3; }));
  EXPECT_EQ(lane.counts().threads, 3u);
  EXPECT_EQ(lane.counts().ended, 0u);
  EXPECT_TRUE(rt.shutdown(30s));
}

TEST(TaskRuntime, IdleBlockingThreadsEndAfterTheKeepAlive) {
  platform::ManualClock clock;
  TaskRuntime rt({.blocking_keep_alive = 10s, .clock = &clock});
  const auto idle_until = clock.now() + 10s;
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 3; ++i) rt.spawn_blocking([gate] { gate->wait(); });
  const Lane& lane = rt.blocking_lane();
  ASSERT_TRUE(lane.await_counts([](const Lane::Counts& c) { return c.threads == 3 && c.queued == 0; }));
  gate->open();
  ASSERT_TRUE(lane.await_counts([](const Lane::Counts& c) { return c.idle == 3; }));

  // Short of the keep-alive every thread stays.
  clock.advance(9s);
  ASSERT_TRUE(clock.await_waiter(idle_until));
  EXPECT_EQ(lane.counts().threads, 3u);
  EXPECT_EQ(lane.counts().ended, 0u);

  clock.advance(1s);
  ASSERT_TRUE(lane.await_counts([](const Lane::Counts& c) { return c.threads == 0 && c.ended == 3; }));

  // Work that comes later starts a thread again.
  std::promise<void> done;
  rt.spawn_blocking([&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(rt.shutdown(30s));
}

TEST(TaskRuntime, TaskThreadsStayHoweverLongTheyIdle) {
  platform::ManualClock clock;
  TaskRuntime rt({.workers = 2, .blocking_keep_alive = 10s, .clock = &clock});
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 2; ++i) rt.spawn([gate] { gate->wait(); });
  const Lane& lane = rt.worker_lane();
  ASSERT_TRUE(lane.await_counts([](const Lane::Counts& c) { return c.threads == 2 && c.queued == 0; }));
  gate->open();
  ASSERT_TRUE(lane.await_counts([](const Lane::Counts& c) { return c.idle == 2; }));
  const auto first = clock.now() + 10s;
  clock.advance(10s);
  // A thread past its keep-alive went back to wait for the next one.
  ASSERT_TRUE(clock.await_waiter(first + 10s));
  EXPECT_EQ(lane.counts().threads, 2u);
  EXPECT_EQ(lane.counts().ended, 0u);
  EXPECT_TRUE(rt.shutdown(30s));
}

TEST(TaskRuntime, ShutdownWaitsForWorkThatEndsAndWhatItSpawns) {
  TaskRuntime rt;
  auto first = std::make_shared<Gate>();
  auto second = std::make_shared<Gate>();
  Count hopped;
  std::atomic<bool> last{false};
  // Each hop spawns onto the other lane, and the middle one runs while the
  // blocking lane has no thread left: the runtime is quiet only at the end.
  rt.spawn_blocking([&rt, first, second, &hopped, &last] {
    first->wait();
    rt.spawn([&rt, second, &hopped, &last] {
      hopped.add();
      second->wait();
      rt.spawn_blocking([&last] { last = true; });
    });
  });
  auto result = std::async(std::launch::async, [&] { return rt.shutdown(30s); });
  first->open();
  ASSERT_TRUE(hopped.reaches(1));
  ASSERT_TRUE(rt.blocking_lane().await_counts([](const Lane::Counts& c) { return c.threads == 0; }));
  second->open();
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(last.load());
  EXPECT_EQ(rt.blocking_counts().threads, 0u);
  EXPECT_EQ(rt.worker_counts().threads, 0u);
}

TEST(TaskRuntime, ShutdownLeavesWorkThatNeverEndsAtItsBound) {
  platform::ManualClock clock;
  auto rt = std::make_unique<TaskRuntime>(TaskRuntime::Options{.blocking_cap = 1, .clock = &clock});
  auto gate = std::make_shared<Gate>();
  Count started;
  rt->spawn_blocking([gate, &started] {
    started.add();
    gate->wait();
  });
  ASSERT_TRUE(started.reaches(1));
  // Queued behind it at the cap: let go of at the bound, never run.
  auto queued_holds = std::make_shared<int>(0);
  std::weak_ptr<int> queued_watch = queued_holds;
  std::atomic<bool> queued_ran{false};
  rt->spawn_blocking([held = std::move(queued_holds), &queued_ran] { queued_ran = true; });

  const auto bound_at = clock.now() + 5s;
  auto result = std::async(std::launch::async, [&] { return rt->shutdown(5s); });
  ASSERT_TRUE(clock.await_waiter(bound_at));
  clock.advance(5s);
  if (result.wait_for(30s) != std::future_status::ready) {
    // The shutdown ignored its bound: end the stuck task so the test can end.
    gate->open();
    FAIL() << "the shutdown did not return at its bound";
  }
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(queued_watch.expired());
  EXPECT_FALSE(queued_ran.load());

  // Spawned after the shutdown: let go of at once.
  auto late_holds = std::make_shared<int>(0);
  std::weak_ptr<int> late_watch = late_holds;
  std::atomic<bool> late_ran{false};
  rt->spawn_blocking([held = std::move(late_holds), &late_ran] { late_ran = true; });
  EXPECT_TRUE(late_watch.expired());
  EXPECT_FALSE(late_ran.load());

  // The runtime can go while the stuck task still runs; its thread ends when
  // the task returns.
  rt.reset();
  gate->open();
}

// What a thread frees as it exits (the thread-local state that a library
// such as the TLS one keeps per thread) is freed before a shutdown that found
// every thread gone returns: the lane joins its threads, so a leak checker run
// at the process's end never sees that state. The destructor takes a while on
// purpose: a lane that let its threads go unjoined would return before it.
std::atomic<bool> exit_state_freed{false};
struct ThreadExitState {
  ~ThreadExitState() {
    std::this_thread::sleep_for(50ms);
    exit_state_freed = true;
  }
};
thread_local ThreadExitState* touched = nullptr;

TEST(TaskRuntime, AShutdownReturnsAfterItsThreadsHaveFreedWhatTheyHeld) {
  exit_state_freed = false;
  TaskRuntime rt;
  std::promise<void> ran;
  rt.spawn_blocking([&] {
    thread_local ThreadExitState state;
    touched = &state;
    ran.set_value();
  });
  ran.get_future().wait();
  ASSERT_TRUE(rt.shutdown(30s));
  EXPECT_TRUE(exit_state_freed);
}

TEST(TaskRuntime, WhenNoThreadCanStartTheWorkRunsWhereItWasSpawned) {
  std::atomic<int> allowed{0};
  ThreadStarter starter = [&allowed](std::function<void()> body) {
    if (allowed.fetch_sub(1) <= 0) return false;
    std::thread(std::move(body)).detach();
    return true;
  };
  TaskRuntime rt({.start_thread = starter});

  // No thread at all: the caller runs it.
  std::thread::id ran_on;
  rt.spawn_blocking([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // One thread busy: the work waits for it instead.
  allowed = 1;
  auto gate = std::make_shared<Gate>();
  std::promise<std::thread::id> first_on, second_on;
  Count started;
  rt.spawn_blocking([&, gate] {
    first_on.set_value(std::this_thread::get_id());
    started.add();
    gate->wait();
  });
  ASSERT_TRUE(started.reaches(1));
  rt.spawn_blocking([&] { second_on.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(rt.blocking_counts().queued, 1u);
  gate->open();
  const std::thread::id worker = first_on.get_future().get();
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(second_on.get_future().get(), worker);
  EXPECT_TRUE(rt.shutdown(30s));
}

}  // namespace
}  // namespace folian
