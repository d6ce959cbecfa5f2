// The single-instance guard: the socket path, the second-launch message, two
// instances over a real socket (in this process and from a child process), the
// listener's handling of bad messages, and the host's second-launch callback.
// Every test has its own identifier, so its own socket, and parallel runs do
// not meet.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "framework/app.h"
#include "framework/builder.h"
#include "platform/headless/headless.h"
#include "services/deep_link/deep_link_service.h"
#include "services/single_instance/single_instance_service.h"

namespace folian {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Tests the guard from its path and message functions up to whole launches. Each launch is a
// SingleInstanceService: setup() either starts listening on the socket or hands its directory and
// arguments to the instance already there and runs the ending callback. Heard collects what the
// listener thread delivers, so tests wait on it before they read. The fixture supplies the App and
// a path of its own, and tests that listen call exit() before the fixture drops the App. The last
// tests use the host's real callback, whose effects show once the platform is drained.
TEST(SingleInstanceCodec, SocketPathReplacesOnlyDashesAndDots) {
  // Each character is replaced singly, so `y..z` becomes `y__z` with no merging. Upper case, `!`
  // and the two bytes of a non-ASCII letter pass unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"app.pagemoth.folian", "/tmp/app_pagemoth_folian_si.sock"},
      {"a-b.c_d", "/tmp/a_b_c_d_si.sock"},
      {"Com.X-y..z!\xC3\xA9", "/tmp/Com_X_y__z!\xC3\xA9_si.sock"},
  };
  for (const auto& [identifier, path] : cases) EXPECT_EQ(single_instance_socket_path(identifier), path);
}

TEST(SingleInstanceCodec, MessageWireForm) {
  using namespace std::string_literals;
  // The directory, two NULs, then the arguments with one NUL between them and none at the end. The
  // `s` suffix keeps the NULs, where a plain literal would be cut at the first one.
  EXPECT_EQ(encode_second_launch_message({"/home/r", {"/usr/bin/folian"}}), "/home/r\0\0/usr/bin/folian"s);
  EXPECT_EQ(encode_second_launch_message({"", {"folian", "mothpage://a", ""}}), "\0\0folian\0mothpage://a\0"s);

  struct Case {
    std::string text, cwd;
    Args args;
  };
  // Without a double NUL the whole text is discarded, directory included. An empty argument part
  // decodes to one empty argument, not to none. In the last row the first pair is at 0, and the
  // remaining "\0x" splits into "" and "x".
  const Case cases[] = {
      {"no pair at all", "", {""}},
      {"", "", {""}},
      {"/home/r\0\0"s, "/home/r", {""}},
      {"/home/r\0\0prog\0--x\0mothpage://a"s, "/home/r", {"prog", "--x", "mothpage://a"}},
      {"a\0b\0\0c"s, "a\0b"s, {"c"}},  // split at the first pair
      {"\0\0\0x"s, "", {"", "x"}},
  };
  for (const auto& c : cases) {
    auto m = decode_second_launch_message(c.text);
    EXPECT_EQ(m.cwd, c.cwd) << ::testing::PrintToString(c.text);
    EXPECT_EQ(m.args, c.args) << ::testing::PrintToString(c.text);
  }
}

// This process's own arguments, the program path first.
Args own_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  Args out;
  std::size_t start = 0;
  // Relies on Linux ending each argument with a NUL: for "a\0b\0" `start` goes 0, 2, 4, and 4 is
  // the size, which ends the loop. Empty arguments are kept as empty strings.
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// What the running instance's callback was handed, from its listener thread.
struct Heard {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SecondLaunchMessage> messages;

  // The returned callback holds `this`, so Heard must outlive the service that calls it; tests
  // declare it first for that reason.
  SecondInstanceCallback callback() {
    return [this](App&, const Args& args, const std::string& cwd) {
      std::lock_guard lock(mutex);
      messages.push_back({cwd, args});
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so messages that came before the call count too.
    // After ten seconds the result is false.
    return cv.wait_for(lock, 10s, [&] { return messages.size() >= n; });
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The counter separates tests within one process and the pid separates processes that run at
    // the same time.
    identifier_ = "test.folian-si." + std::to_string(::getpid()) + "." + std::to_string(++counter);
    path_ = single_instance_socket_path(identifier_);
    ApplicationContext ctx;
    ctx.config.identifier = identifier_;
    ctx.config.plugin_settings["deep-link"] = nlohmann::ordered_json::parse(R"({"desktop": {"schemes": ["mothpage"]}})");
    Builder b;
    b.add_service(make_deep_link_service());
    auto built = b.build(std::move(ctx), platform_);
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(built).value();
  }
  void TearDown() override {
    app_.reset();
    ::unlink(path_.c_str());
  }

  // Connects as a client and writes the bytes, as any process of this user could.
  void send_raw(const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies no terminator; the zeroed struct supplies it. The path must therefore be shorter than
    // sun_path.
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    // The message has no length or end mark, so the close that follows is what tells the listener
    // it is complete.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  // symlink_status looks at the entry itself, so a dangling link would count as existing.
  bool socket_file_exists() const { return std::filesystem::exists(std::filesystem::symlink_status(path_)); }

  std::string identifier_, path_;
  platform::HeadlessPlatform platform_;
  std::unique_ptr<App> app_;
};

TEST_F(SingleInstanceTest, ASecondInstanceHandsOverAndTheFirstIsTold) {
  Heard heard;
  SingleInstanceService first(heard.callback());
  ASSERT_TRUE(first.setup(*app_, Json()).ok());
  ASSERT_TRUE(first.listening());
  EXPECT_TRUE(socket_file_exists());

  bool ended = false;
  // The second argument replaces the default ending, which would end this test process. With it in
  // place setup() returns, and its failure can be checked.
  SingleInstanceService second(heard.callback(), [&] { ended = true; });
  EXPECT_FALSE(second.setup(*app_, Json()).ok());  // the build goes no further
  EXPECT_TRUE(ended);
  EXPECT_FALSE(second.listening());

  ASSERT_TRUE(heard.wait_for(1));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(heard.messages[0].cwd, cwd);
  // Both instances live in this process, so the arguments handed over are the test program's own.
  EXPECT_EQ(heard.messages[0].args, own_cmdline());

  // The exit work takes the socket away; the next launch is the running instance.
  first.exit(*app_);
  EXPECT_FALSE(socket_file_exists());
  // The ending callback must not run here: exit() has removed the socket, so there is no one to
  // hand over to.
  SingleInstanceService third(heard.callback(), [] { ADD_FAILURE() << "nobody should be running"; });
  ASSERT_TRUE(third.setup(*app_, Json()).ok());
  EXPECT_TRUE(third.listening());
  third.exit(*app_);
}

TEST_F(SingleInstanceTest, ASecondProcessEndsWithStatusZero) {
  Heard heard;
  SingleInstanceService first(heard.callback());
  ASSERT_TRUE(first.setup(*app_, Json()).ok());

  // The child launches from a working directory whose name is not UTF-8.
  auto odd = std::filesystem::temp_directory_path() / ("folian-si-\xFF-" + std::to_string(::getpid()));
  std::filesystem::create_directories(odd);
  // The child gets a copy of the fixture but not the listener thread, which fork() does not carry
  // over. The parent's listener is the one that answers it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit skips the exit handlers and buffered output copied from the parent, which would
    // otherwise run twice. The status tells the outcomes apart: 4 for a failed chdir, 3 for a
    // setup() that returned, 0 for the default ending after a handover.
    if (::chdir(odd.c_str()) != 0) ::_exit(4);
    SingleInstanceService second([](App&, const Args&, const std::string&) {});
    (void)second.setup(*app_, Json());
    ::_exit(3);  // only reached when the launch was not handed over
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::filesystem::remove(odd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ASSERT_TRUE(heard.wait_for(1));
  // A directory that is not UTF-8 arrives as an empty string, while the arguments still get
  // through.
  EXPECT_EQ(heard.messages[0].cwd, "");
  // fork() without exec keeps the command line, so the parent's own arguments are the expected
  // ones.
  EXPECT_EQ(heard.messages[0].args, own_cmdline());
  first.exit(*app_);
}

TEST_F(SingleInstanceTest, AStaleSocketFileIsReplaced) {
  // A file left by an instance that was killed: bound once, nobody accepting.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  // Binding creates the file and closing the descriptor does not remove it, so later connects find
  // a path with nobody behind it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(socket_file_exists());

  Heard heard;
  SingleInstanceService first(heard.callback(), [] { ADD_FAILURE() << "nobody should be running"; });
  ASSERT_TRUE(first.setup(*app_, Json()).ok());
  EXPECT_TRUE(first.listening());
  // listening() alone would not show that the new socket is reachable at the old path; a delivered
  // message does.
  send_raw(encode_second_launch_message({"/", {"folian"}}));
  ASSERT_TRUE(heard.wait_for(1));
  first.exit(*app_);
}

TEST_F(SingleInstanceTest, TheListenerDropsBadMessagesAndServesOn) {
  using namespace std::string_literals;
  Heard heard;
  SingleInstanceService first(heard.callback());
  ASSERT_TRUE(first.setup(*app_, Json()).ok());
  // C3 opens a two-byte sequence and `(` cannot continue it.
  send_raw("/home/r\0\0folian\0\xC3("s);  // not UTF-8: dropped
  send_raw("");                          // connected and closed: one empty argument
  send_raw("/home/r\0\0folian\0mothpage://reader/a"s);
  ASSERT_TRUE(heard.wait_for(2));
  // Gives a wrongly accepted extra message time to show up before the exact count is checked.
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(heard.messages.size(), 2u);
  EXPECT_EQ(heard.messages[0].cwd, "");
  EXPECT_EQ(heard.messages[0].args, Args{""});
  EXPECT_EQ(heard.messages[1].cwd, "/home/r");
  EXPECT_EQ(heard.messages[1].args, (Args{"folian", "mothpage://reader/a"}));
  first.exit(*app_);
  EXPECT_FALSE(socket_file_exists());
}

TEST_F(SingleInstanceTest, WithoutAUsableSocketTheLaunchRunsOnWithoutListening) {
  // A path longer than a socket address holds cannot be reached or bound.
  ApplicationContext ctx;
  // The 120 added characters alone exceed the 108 bytes that Linux allows for a socket path.
  ctx.config.identifier = identifier_ + "." + std::string(120, 'x');
  Builder b;
  auto app = b.build(std::move(ctx), platform_);
  ASSERT_TRUE(app.ok());
  SingleInstanceService guard([](App&, const Args&, const std::string&) {},
                              [] { ADD_FAILURE() << "nobody can be reached"; });
  // A socket that cannot be used is no error for setup(): the application starts, only without the
  // guard.
  EXPECT_TRUE(guard.setup(*app.value(), Json()).ok());
  EXPECT_FALSE(guard.listening());
  // exit() must also cope with a guard that never began to listen.
  guard.exit(*app.value());
}

TEST_F(SingleInstanceTest, SecondLaunchCallbackFocusesMainAndForwardsLinks) {
  auto* receiver = static_cast<DeepLinkService*>(app_->service("deep-link"));
  struct Case {
    std::string name;
    bool minimized, visible;
    int focus_requests;
  };
  // Only a window that is visible and not minimised gets a focus request. The others keep their
  // state, which the checks after the callback confirm.
  const Case cases[] = {
      {"shown", false, true, 1},
      {"minimised", true, true, 0},
      {"hidden", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::WindowSettings s;
    s.label = "main";
    s.visible = c.visible;
    auto created = platform_.create_window(s);
    ASSERT_TRUE(created.ok());
    auto& window = static_cast<platform::HeadlessWindow&>(*created.value());
    window.set_minimized(c.minimized);
    on_second_instance(*app_, {"/usr/bin/folian"}, "/home/r");
    platform_.drain();
    EXPECT_EQ(window.focus_requests(), c.focus_requests);
    EXPECT_EQ(window.is_minimized(), c.minimized);
    EXPECT_EQ(window.is_visible(), c.visible);
    // Closed and drained in each round so that the label "main" is free for the next window.
    window.close();
    platform_.drain();
  }
  EXPECT_EQ(receiver->current(), std::nullopt);  // no link among the arguments: nothing delivered

  // Without a window "main" the callback says so and later launches still work.
  ::testing::internal::CaptureStderr();
  // The first argument is skipped as the program path even though it looks like a link here. The
  // second one is delivered although there is no window to focus.
  on_second_instance(*app_, {"mothpage://program/path", "mothpage://reader/doc"}, "");
  platform_.drain();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "no main window\n");
  EXPECT_EQ(receiver->current(), std::vector<std::string>{"mothpage://reader/doc"});  // the program path is not a link
}

TEST_F(SingleInstanceTest, ALinkOpenedWhileRunningReachesThePageThroughTheSocket) {
  platform::WindowSettings s;
  s.label = "main";
  ASSERT_TRUE(platform_.create_window(s).ok());
  auto* receiver = static_cast<DeepLinkService*>(app_->service("deep-link"));
  SingleInstanceService first(on_second_instance);
  ASSERT_TRUE(first.setup(*app_, Json()).ok());

  send_raw(encode_second_launch_message({"/home/r", {"/usr/bin/folian", "mothpage://reader/doc?id=2"}}));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The callback starts on the listener thread, while the work it queues runs when this thread
  // drains. Blocking here without draining would keep the link from arriving.
  while (!receiver->current() && std::chrono::steady_clock::now() < deadline) {
    platform_.drain();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(receiver->current(), std::vector<std::string>{"mothpage://reader/doc?id=2"});
  // One launch asks for focus once, even when it also carries a link.
  EXPECT_EQ(static_cast<platform::HeadlessWindow*>(platform_.window("main"))->focus_requests(), 1);
  first.exit(*app_);
}

}  // namespace
}  // namespace folian
