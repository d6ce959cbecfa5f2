// The framework core: state by type, the exit sequence, resource tables and the
// fatal-stop boundaries, driven through the headless platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "framework/builder.h"
#include "framework/channel.h"
#include "framework/fatal.h"
#include "platform/headless/headless.h"
#include "support/z85.h"

namespace folian {
namespace {

using ::testing::ElementsAre;

struct Marker {
  int value = 0;
};

TEST(StateManager, SecondRegistrationOfATypeIsAFatalStop) {
  StateManager states;
  states.emplace<Marker>(Marker{1});
  EXPECT_EQ(states.get<Marker>().value, 1);
  // Caught by hand rather than with EXPECT_THROW so that the text can be compared. It contains the
  // qualified type name, so renaming Marker or moving it to another namespace changes the expected
  // string.
  try {
    states.emplace<Marker>(Marker{2});
    FAIL() << "no fatal stop";
  } catch (const FatalStop& stop) {
    EXPECT_STREQ(stop.what(), "state for type 'folian::(anonymous namespace)::Marker' is already being managed");
  }
  // The refused registration leaves the first value in place.
  EXPECT_EQ(states.get<Marker>().value, 1);
}

// The two lookups differ on absence: try_get answers with a null pointer, get stops.
TEST(StateManager, MissingStateIsAFatalStop) {
  StateManager states;
  EXPECT_EQ(states.try_get<Marker>(), nullptr);
  EXPECT_THROW(states.get<Marker>(), FatalStop);
}

ApplicationContext test_context() {
  ApplicationContext c;
  c.config.product_name = "Folian";
  c.config.version = "0.1.3816";
  c.config.identifier = "test.folian.framework";
  // Settings are given for one recorder name alone, so the Builder test can tell a service with
  // settings from one that receives null.
  c.config.plugin_settings["recorder-b"] = Json{{"k", 1}};
  return c;
}

// A page service that writes what happens to it into a shared log.
class Recorder final : public PageService {
 public:
  // The log is held by reference and has to outlive the service; the tests declare it before the
  // builder and the app for that reason.
  Recorder(std::string name, std::vector<std::string>& log, bool fail_setup = false)
      : name_(std::move(name)), log_(log), fail_setup_(fail_setup) {}
  std::string_view name() const override { return name_; }
  Result<void> setup(App&, const Json& settings) override {
    // Logged before the failure is returned, so a set-up that fails still leaves its line.
    log_.push_back("setup " + name_ + " " + settings.dump());
    if (fail_setup_) return error("no good");
    return success();
  }
  void exit(App& app) override {
    // The resource count shows whether the table had already been released when the service's exit
    // work ran.
    log_.push_back("exit " + name_ + " resources=" + std::to_string(app.resources().size()));
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool fail_setup_;
};

TEST(Builder, SetsUpServicesInRegistrationOrderWithTheirSettings) {
  std::vector<std::string> log;
  platform::HeadlessPlatform platform;
  Builder b;
  b.add_service(std::make_unique<Recorder>("recorder-a", log));
  b.add_service(std::make_unique<Recorder>("recorder-b", log));
  auto app = b.build(test_context(), platform);
  ASSERT_TRUE(app.ok());
  EXPECT_THAT(log, ElementsAre("setup recorder-a null", "setup recorder-b {\"k\":1}"));
  // the default menu is in place before the set-up hook runs
  ASSERT_TRUE(platform.menu().has_value());
  std::vector<std::string> labels;
  auto menu = platform.menu();
  for (auto& m : menu->items) labels.push_back(m.label);
  EXPECT_THAT(labels, ElementsAre("Folian", "File", "Edit", "View", "Window", "Help"));
}

TEST(Builder, FirstFailingSetUpEndsTheBuildNamingTheService) {
  std::vector<std::string> log;
  platform::HeadlessPlatform platform;
  Builder b;
  b.add_service(std::make_unique<Recorder>("first", log, true));
  b.add_service(std::make_unique<Recorder>("second", log));
  auto app = b.build(test_context(), platform);
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error(), "failed to setup plugin first: no good");
  // The second service has no line: the build stops at the first failure without setting up those
  // registered after it.
  EXPECT_THAT(log, ElementsAre("setup first null"));
}

// Z85 writes four bytes as five characters, so 20 characters stand for 16 bytes. The decode checks
// that the key stays within the Z85 alphabet.
TEST(Builder, InvokeKeyIsTwentyZ85CharactersAndNewPerBuilder) {
  Builder a, b;
  EXPECT_EQ(a.invoke_key().size(), 20u);
  EXPECT_TRUE(z85::decode(a.invoke_key()).has_value());
  EXPECT_NE(a.invoke_key(), b.invoke_key());
}

TEST(Z85, EncodesTheReferenceVector) {
  const std::uint8_t bytes[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85::encode(bytes).value(), "HelloWorld");
  // Three bytes are refused because Z85 works on groups of four and has no padding.
  EXPECT_FALSE(z85::encode(std::span<const std::uint8_t>(bytes, 3)).has_value());
}

TEST(ExitSequence, ServicesThenHandlerThenResourcesThenTheLoopCode) {
  std::vector<std::string> log;
  platform::HeadlessPlatform platform;
  Builder b;
  b.add_service(std::make_unique<Recorder>("one", log));
  b.add_service(std::make_unique<Recorder>("two", log));
  b.setup([&](App& app) {
    log.push_back("setup hook");
    app.resources().add(std::make_shared<int>(7));
    app.webview_resources("main").add(std::make_shared<int>(8));
    // Asks for the exit while still in the set-up hook. The request is not lost and does not skip
    // the ready event: the log below has `ready` first and `exit requested 3` after it.
    app.exit(3);
    return success();
  });
  auto app = b.build(test_context(), platform);
  ASSERT_TRUE(app.ok());
  App& a = *app.value();
  int status = a.run([&](App& inner, const RunEvent& e) {
    if (e.kind == RunEventKind::ready) log.push_back("ready");
    if (e.kind == RunEventKind::exit_requested) log.push_back("exit requested " + std::to_string(e.exit_code));
    if (e.kind == RunEventKind::exit) {
      log.push_back("handler exit resources=" + std::to_string(inner.resources().size()));
    }
  });
  EXPECT_EQ(status, 3);
  // The count of 1 in the last three entries proves that resources are still usable in the
  // services' exit work and in the handler; they are released after both, as the zero sizes below
  // show.
  EXPECT_THAT(log, ElementsAre("setup one null", "setup two null", "setup hook", "ready", "exit requested 3",
                               "exit one resources=1", "exit two resources=1", "handler exit resources=1"));
  EXPECT_EQ(a.resources().size(), 0u);
  EXPECT_EQ(a.webview_resources("main").size(), 0u);
}

TEST(ExitSequence, ClosingTheLastWindowEndsTheLoopWithStatusZero) {
  platform::HeadlessPlatform platform;
  Builder b;
  b.setup([&](App& app) {
    auto w = app.platform().create_window({.label = "main"});
    // The result type is spelled out because both returns of the lambda must deduce to the same
    // type.
    if (!w.ok()) return Result<void>(error(w.error()));
    w.value()->close();
    return success();
  });
  auto app = b.build(test_context(), platform);
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run(nullptr), 0);
}

// A service whose exit work waits for a thread's result, as exit work that
// waits for its tasks would.
class AwaitsAtExit final : public PageService {
 public:
  explicit AwaitsAtExit(std::shared_future<std::string> result) : result_(std::move(result)) {}
  std::string_view name() const override { return "awaits"; }
  void exit(App&) override {
    // The wait is bounded, so if the sender is not let go in time the test fails with `still
    // waiting` instead of hanging.
    seen = result_.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? result_.get() : "still waiting";
  }
  std::string seen;

 private:
  std::shared_future<std::string> result_;
};

// A sender that waits for a busy page to take a channel's message is let go
// once nothing can reach a page any more: when the loop is over, before the
// exit work (which may wait for the thread it runs on), and when an
// application is torn down without its loop.
TEST(ExitSequence, ChannelSendersWaitingForAPageAreLetGo) {
  for (bool through_the_loop : {true, false}) {
    SCOPED_TRACE(through_the_loop ? "exit sequence" : "torn down");
    platform::HeadlessPlatform platform;
    // The promise is shared with the sender's thread, which may be detached at the end and must
    // still have a live promise to fulfil.
    auto result = std::make_shared<std::promise<std::string>>();
    std::shared_future<std::string> sent = result->get_future().share();
    Builder b;
    auto awaits = std::make_unique<AwaitsAtExit>(sent);
    // Taken before the builder receives ownership; it is read again after run(), while the app
    // still exists.
    AwaitsAtExit* service = awaits.get();
    b.add_service(std::move(awaits));
    std::thread sender;
    // Serves as the set-up hook in one round and is called directly in the other. It opens the
    // page, makes it hold its evaluations and starts the sender.
    auto start = [&](App& app) {
      auto w = app.platform().create_window({.label = "main"});
      if (!w.ok()) return Result<void>(error(w.error()));
      platform.webview("main")->hold_evaluations(true);
      // The channel is made in the capture, on the starting thread, before the sender runs.
      // `result` is copied, while `app` is a reference, so the app has to live for as long as the
      // thread uses it.
      sender = std::thread([&app, result, channel = Channel::make(app, "main", 1), through_the_loop] {
        (void)channel->send_json(1);  // now with the page, which takes nothing
        // Requested between the two messages, so the loop ends although the second one cannot be
        // taken by the page.
        if (through_the_loop) app.exit(0);
        auto second = channel->send_json(2);
        result->set_value(second.ok() ? "sent" : second.error());
      });
      return success();
    };
    if (through_the_loop) b.setup(start);
    auto app = b.build(test_context(), platform);
    ASSERT_TRUE(app.ok());
    if (through_the_loop) {
      EXPECT_EQ(app.value()->run(nullptr), 0);
      // The service saw the sender's error during its own exit work, so senders are released
      // before that work begins; in the opposite order it would have waited out its 20 seconds.
      EXPECT_EQ(service->seen, "the application has ended");
    } else {
      // No loop runs in this round, so the test's thread takes its place and drains the posted
      // work itself below.
      platform.adopt_current_thread();
      ASSERT_TRUE(start(*app.value()).ok());
      // The first message is handed over; the second waits for the page.
      for (int i = 0; i < 20000 && app.value()->channel_registry()->waiting() == 0; ++i) {
        platform.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(app.value()->channel_registry()->waiting(), 1u);
      app.value().reset();
      EXPECT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      // Checked again because get() would block without a limit if the expectation above had
      // failed.
      if (sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        EXPECT_EQ(sent.get(), "the application has ended");
      }
    }
    // Joining is possible once the result is set, as setting it is the last thing the thread does.
    if (sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready) sender.join();
    else sender.detach();  // still waiting: the test has failed, and the thread must not end the binary
  }
}

TEST(ResourceTable, IdsAreTypedAndReleasedOnClear) {
  ResourceTable t;
  auto value = std::make_shared<std::string>("update");
  ResourceId id = t.add(value);
  EXPECT_EQ(t.get<std::string>(id), value);
  // Asking for the wrong type gives null, the same answer as an unknown id, rather than a miscast
  // pointer.
  EXPECT_EQ(t.get<int>(id), nullptr);
  EXPECT_EQ(t.get<std::string>(id + 1), nullptr);
  t.clear();
  // Back to the test's own reference, so clear() dropped the one the table held.
  EXPECT_EQ(value.use_count(), 1);
}

TEST(TaskRuntime, AFatalStopEndsOnlyThatTask) {
  testing::internal::CaptureStderr();
  std::atomic<int> done{0};
  {
    TaskRuntime rt({.workers = 2, .blocking_cap = 1});
    rt.spawn([] { fatal("task broke"); });
    rt.spawn([&] { done = 1; });
    // Shut down before `done` and the captured output are read: the test relies on both spawned
    // tasks having run by then.
    rt.shutdown();
  }
  EXPECT_EQ(done.load(), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("task broke"));
}

// Fatal-stop boundaries, each observed on a child process.
using FatalBoundaries = ::testing::Test;

TEST(FatalBoundaries, MenuActionStopsTheLoopThenStatus101) {
  EXPECT_EXIT(
      {
        platform::HeadlessPlatform platform;
        Builder b;
        bool exited = false;
        b.setup([&](App& app) {
          app.add_menu_listener([](App&, const std::string& id) {
            if (id == "boom") fatal("menu broke");
          });
          // Posted rather than called, so the menu action runs from the loop. A fatal stop raised
          // directly in the set-up hook ends differently, by SIGABRT.
          app.platform().post([&platform] { platform.choose_menu_item("boom"); });
          return success();
        });
        auto app = b.build(test_context(), platform);
        int status = app.value()->run([&](App&, const RunEvent& e) {
          // The exit event would turn the child's status into 1, so a status of 101 proves both
          // that the loop stopped with it and that the handler saw no exit event.
          if (e.kind == RunEventKind::exit) exited = true;
        });
        // the exit sequence does not run after a fatal menu action
        std::_Exit(exited ? 1 : status);
      },
      ::testing::ExitedWithCode(101), "menu broke");
}

// An error returned by the hook ends the process by SIGABRT, not with status 101. The _Exit(0)
// after run() makes the check fail if the process survives.
TEST(FatalBoundaries, FailedSetUpHookAborts) {
  EXPECT_EXIT(
      {
        platform::HeadlessPlatform platform;
        Builder b;
        b.setup([](App&) { return Result<void>(error("window refused")); });
        auto app = b.build(test_context(), platform);
        (void)app.value()->run(nullptr);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "Failed to setup app: error encountered during setup hook: window refused");
}

// A fatal stop raised in the hook ends like a returned error, and its own message still reaches
// stderr.
TEST(FatalBoundaries, FatalStopInsideSetUpHookAborts) {
  EXPECT_EXIT(
      {
        platform::HeadlessPlatform platform;
        Builder b;
        b.setup([](App&) -> Result<void> { fatal("View menu not found"); });
        auto app = b.build(test_context(), platform);
        (void)app.value()->run(nullptr);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "View menu not found");
}

}  // namespace
}  // namespace folian
