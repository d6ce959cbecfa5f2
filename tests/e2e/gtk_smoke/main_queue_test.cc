// The GTK backend's one way onto the main thread, Platform::post, on a real
// GLib loop: work handed over from several threads and from the main thread
// itself runs in the order it was handed over, each piece once, and work
// handed over while the queue drains waits for a later turn of the loop but
// is not lost; what is queued when the backend goes is dropped. Needs a
// display (run under run-under-xvfb.sh).
#include <glib.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_platform.h"
#include "watchdog.h"

namespace {

using folian::platform::Platform;
using folian_e2e::Watchdog;

// A backend of its own for each test: the one that goes drops what a failed
// test left queued, which refers to that test's locals.
class MainQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = folian::platform::make_gtk_platform();
    ASSERT_NE(platform_, nullptr) << "no display: run under run-under-xvfb.sh";
  }

  std::unique_ptr<Platform> platform_;
};

// Four workers and the main thread take turns, passing a token: only its
// holder hands work over, so the order of all the hand-overs is fixed and the
// order the main thread runs them in must be exactly that. The main thread's
// turn is itself queued work, so its hand-over happens while the queue drains.
// What the main thread queues before the loop starts is one batch of several.
TEST_F(MainQueueTest, RunsWorkOfEveryThreadInTheOrderHandedOverOnceEach) {
  Platform& p = *platform_;
  constexpr int workers = 4;
  constexpr int rounds = 50;
  std::vector<std::string> ran;  // touched on the main thread only
  std::vector<std::string> expected;
  auto record = [&ran](std::string what) { return [&ran, what = std::move(what)] { ran.push_back(what); }; };

  for (int i = 0; i < 5; ++i) {
    p.post(record("before-loop:" + std::to_string(i)));
    expected.push_back("before-loop:" + std::to_string(i));
  }
  for (int r = 0; r < rounds; ++r) {
    for (int w = 0; w < workers; ++w) expected.push_back("worker" + std::to_string(w) + ":" + std::to_string(r));
    expected.push_back("main:" + std::to_string(r));
  }

  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;  // the worker whose turn it is; `workers` while the main thread has it
  constexpr int given_up = -1;
  auto pass_to = [&](int next) {
    {
      std::lock_guard lock(mutex);
      turn = next;
    }
    changed.notify_all();
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < rounds; ++r) {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return turn == w || turn == given_up; });
          if (turn == given_up) return;
        }
        p.post(record("worker" + std::to_string(w) + ":" + std::to_string(r)));
        if (w + 1 < workers) {
          pass_to(w + 1);
          continue;
        }
        pass_to(workers);
        p.post([&, r] {
          p.post(record("main:" + std::to_string(r)));
          if (r + 1 < rounds)
            pass_to(0);
          else
            p.post([&] { p.quit(); });
        });
      }
    });
  }
  {
    Watchdog watchdog([&] {
      pass_to(given_up);
      p.quit();
    });
    p.run();
    EXPECT_FALSE(watchdog.fired()) << "the work stalled in the queue after " << ran.size() << " pieces";
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran, expected);
}

// The loop is turned here one iteration at a time, so the test sees which
// turn ran what. Work handed over while a batch runs, by the main thread and
// by another thread, goes to the next turn: a worker that keeps handing work
// over cannot hold the loop for ever, and none of it is dropped.
TEST_F(MainQueueTest, WorkHandedOverWhileDrainingRunsInALaterTurn) {
  Platform& p = *platform_;
  struct Ran {
    std::string what;
    int turn;
  };
  std::vector<Ran> ran;
  int turn = 0;
  auto record = [&](std::string what) { return [&, what = std::move(what)] { ran.push_back({what, turn}); }; };

  p.post([&] {
    ran.push_back({"first", turn});
    p.post(record("from the main thread while draining"));
    std::thread([&] { p.post(record("from a worker while draining")); }).join();
  });
  p.post(record("second"));

  {
    Watchdog watchdog([] {});
    while (ran.size() < 4 && !watchdog.fired()) {
      g_main_context_iteration(nullptr, TRUE);
      ++turn;
    }
  }

  ASSERT_EQ(ran.size(), 4u) << "work handed over while draining never ran";
  EXPECT_EQ(ran[0].what, "first");
  EXPECT_EQ(ran[1].what, "second");
  EXPECT_EQ(ran[2].what, "from the main thread while draining");
  EXPECT_EQ(ran[3].what, "from a worker while draining");
  EXPECT_EQ(ran[1].turn, ran[0].turn) << "what was queued before the loop ran in one turn";
  EXPECT_GT(ran[2].turn, ran[1].turn) << "work handed over while draining ran in the same turn";
  EXPECT_EQ(ran[3].turn, ran[2].turn);
}

// What is still queued when the backend goes refers to it: it never runs, not
// even once a new backend turns the loop. (Work handed to GLib one source at a
// time would keep its order, but would outlive the backend.)
TEST_F(MainQueueTest, WorkStillQueuedWhenTheBackendGoesNeverRuns) {
  bool stale_ran = false;
  platform_->post([&] { stale_ran = true; });
  platform_.reset();
  platform_ = folian::platform::make_gtk_platform();
  ASSERT_NE(platform_, nullptr);
  bool fresh_ran = false;
  platform_->post([&] { fresh_ran = true; });
  {
    Watchdog watchdog([] {});
    while (!fresh_ran && !watchdog.fired()) g_main_context_iteration(nullptr, TRUE);
  }
  EXPECT_TRUE(fresh_ran);
  EXPECT_FALSE(stale_ran);
}

}  // namespace
