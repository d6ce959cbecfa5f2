// "restart" and "exit" end the loop through the whole exit sequence: the page
// services' exit work and the run-event handler's exit event run first.
#include <gtest/gtest.h>

#include "services/process/process_service.h"
#include "test_app.h"

namespace folian {
namespace {

// Records the exit work that the exit sequence runs.
struct ExitProbe final : PageService {
  explicit ExitProbe(std::vector<std::string>& log) : log(log) {}
  std::string_view name() const override { return "probe"; }
  void exit(App&) override { log.push_back("service exit work"); }
  std::vector<std::string>& log;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Builder b;
    auto service = make_process_service();
    process_ = service.get();
    b.add_service(std::move(service));
    b.add_service(std::make_unique<ExitProbe>(log_));
    auto built = b.build(testing::test_context(), platform_);
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(built).value();
  }

  // Runs the loop, makes the call from inside it, and returns the status the
  // process would end with and the call's reply.
  std::pair<int, CommandReply> run_with_call(const std::string& command, Json body) {
    std::optional<testing::PendingCall> pending;
    platform_.post([&] { pending = testing::start_call(*app_, *process_, command, std::move(body)); });
    int status = app_->run([&](App&, const RunEvent& e) {
      if (e.kind == RunEventKind::exit) log_.push_back("exit event");
    });
    EXPECT_TRUE(pending && pending->handled);
    return {status, pending->future.get()};
  }

  platform::HeadlessPlatform platform_;
  std::unique_ptr<App> app_;
  PageService* process_ = nullptr;
  std::vector<std::string> log_;
};

TEST_F(ProcessTest, ExitEndsTheLoopWithTheCode) {
  for (int code : {7, -3}) {
    SetUp();
    log_.clear();
    auto [status, reply] = run_with_call("exit", {{"code", code}});
    EXPECT_EQ(reply.json_text, "null");
    EXPECT_EQ(status, code);
    EXPECT_FALSE(app_->restart_requested());
    EXPECT_EQ(log_, (std::vector<std::string>{"service exit work", "exit event"}));
  }
}

TEST_F(ProcessTest, RestartRunsTheExitSequenceThenRelaunches) {
  // No launch was recorded in this test binary, so the relaunch finds no
  // executable to start and the test process is not started again.
  auto [status, reply] = run_with_call("restart", Json::object());
  EXPECT_EQ(reply.json_text, "null");
  EXPECT_TRUE(app_->restart_requested());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log_, (std::vector<std::string>{"service exit work", "exit event"}));
}

TEST_F(ProcessTest, MalformedExitCodeLeavesTheLoopRunning) {
  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {Json::object(), "invalid args `code` for command `exit`: command exit missing required key code"},
      {{{"code", "1"}}, "invalid args `code` for command `exit`: invalid type: string \"1\", expected i32"},
      {{{"code", 2147483648LL}}, "invalid args `code` for command `exit`: invalid value: integer `2147483648`, expected i32"},
  };
  for (const auto& c : cases) {
    auto call = testing::start_call(*app_, *process_, "exit", c.args);
    ASSERT_TRUE(call.handled);
    EXPECT_EQ(testing::reply_text(call.future.get()), c.error);
  }
  EXPECT_FALSE(testing::start_call(*app_, *process_, "relaunch", Json::object()).handled);
  // None of them asked the loop to end: a later exit's code is the status.
  auto [status, reply] = run_with_call("exit", {{"code", 4}});
  EXPECT_EQ(status, 4);
}

}  // namespace
}  // namespace folian
