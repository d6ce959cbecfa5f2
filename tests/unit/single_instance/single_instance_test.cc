// The single-instance guard: the socket path, the second-launch message, two
// instances over a real socket (in this process and from a child process), the
// listener's handling of bad messages, and the host's second-launch callback.
// Every test has its own identifier, so its own socket, and parallel runs do
// not meet.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "framework/app.h"
#include "framework/builder.h"
#include "framework/fatal.h"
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
  EXPECT_EQ(encode_second_launch_message({"/home/r", {"/usr/bin/folian"}}), "/home/r\0\0/usr/bin/folian"s);
  EXPECT_EQ(encode_second_launch_message({"", {"folian", "mothpage://a", ""}}), "\0\0folian\0mothpage://a\0"s);

  struct Case {
    std::string text, cwd;
    Args args;
  };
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

  // What the running instance acts on: UTF-8 within the bound.
  std::string largest = "/\0\0"s + std::string(kMaxSecondLaunchMessageBytes - 3, 'a');
  ASSERT_TRUE(read_second_launch_message(largest));
  EXPECT_EQ(read_second_launch_message(largest)->args[0].size(), kMaxSecondLaunchMessageBytes - 3);
  EXPECT_FALSE(read_second_launch_message(largest + "a"));
  EXPECT_FALSE(read_second_launch_message("/\0\0folian\0\xC3("s));
  EXPECT_EQ(read_second_launch_message("")->args, Args{""});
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

  SecondInstanceCallback callback() {
    return [this](App&, const Args& args, const std::string& cwd) {
      std::lock_guard lock(mutex);
      messages.push_back({cwd, args});
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return messages.size() >= n; });
  }
  // Waits for a message from the given working directory; true when it came.
  bool wait_for_cwd(const std::string& cwd) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return count_cwd(cwd) > 0; });
  }
  std::size_t count_cwd(const std::string& cwd) {
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [&](const auto& m) { return m.cwd == cwd; }));
  }
};

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the other end closes (or resets) the connection.
void read_to_end(int fd) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

// Whether the other end of a connection has closed it, without waiting.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) return true;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Runs body in a child process that acts as another user (nobody) and
// returns the child's pid; the body's result is the child's exit status.
pid_t as_other_user(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

#define SKIP_UNLESS_ROOT()                                                                          \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to let a child process act as another user"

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

  // A connection to the socket; -1 when none could be made.
  int connect_socket() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // A socket listening on the path; -1 when it could not be made.
  int listen_socket() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Connects as a client and writes the bytes, as any process of this user could.
  void send_raw(const std::string& bytes) {
    int fd = connect_socket();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(write_all(fd, bytes));
    ::close(fd);
  }
  // Sends the bytes as a whole message and returns once the instance has read
  // it to its end and closed the connection.
  void send_and_await_read(const std::string& bytes) {
    int fd = connect_socket();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(write_all(fd, bytes));
    ::shutdown(fd, SHUT_WR);
    read_to_end(fd);
    ::close(fd);
  }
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

// Start-up checks before the display is opened and sets the guard up later;
// a launch that comes in between finds this instance all the same, and is
// heard once the listener runs.
TEST_F(SingleInstanceTest, ALaunchBetweenTheCheckAndTheSetUpIsHeard) {
  Heard heard;
  SingleInstanceService first(heard.callback(), [] { ADD_FAILURE() << "nobody should be running"; });
  EXPECT_FALSE(first.check_at_start(identifier_));
  bool ended = false;
  SingleInstanceService second(heard.callback(), [&] { ended = true; },
                               [] { return SecondLaunchMessage{"between", {"folian"}}; });
  EXPECT_FALSE(second.setup(*app_, Json()).ok());
  EXPECT_TRUE(ended) << "the launch did not find the first instance";
  ASSERT_TRUE(first.setup(*app_, Json()).ok());
  EXPECT_TRUE(heard.wait_for_cwd("between"));
  first.exit(*app_);
}

// Another user got the fixed path first: the launch hands it nothing, runs on
// without listening, and at its exit leaves that socket where it is.
TEST_F(SingleInstanceTest, AnotherUsersListenerGetsNothingAndKeepsItsSocket) {
  SKIP_UNLESS_ROOT();
  int report[2], hold[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t pid = as_other_user([&] {
    ::close(report[0]);
    ::close(hold[1]);
    int fd = listen_socket();
    if (fd < 0) return 2;
    if (::write(report[1], "R", 1) != 1) return 3;
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) return 4;
    std::size_t received = 0;
    char buf[4096];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) received += static_cast<std::size_t>(n);
    std::string count = std::to_string(received);
    if (::write(report[1], count.data(), count.size()) != static_cast<ssize_t>(count.size())) return 5;
    ::close(report[1]);
    char byte;
    (void)::read(hold[0], &byte, 1);  // stays until the test lets it go
    return 0;
  });
  ASSERT_GT(pid, 0);
  ::close(report[1]);
  ::close(hold[0]);
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1) << "the other user's listener did not start";
  struct stat before {};
  ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
  ASSERT_EQ(before.st_uid, 65534u);

  bool ended = false;
  SingleInstanceService launch([](App&, const Args&, const std::string&) {}, [&] { ended = true; });
  EXPECT_TRUE(launch.setup(*app_, Json()).ok());
  EXPECT_FALSE(ended) << "handed over to another user";
  EXPECT_FALSE(launch.listening());
  std::string received;
  char buf[32];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(received, "0") << "bytes the other user received";

  launch.exit(*app_);
  struct stat after {};
  EXPECT_EQ(::lstat(path_.c_str(), &after), 0) << "the running instance's socket was removed";
  EXPECT_EQ(after.st_ino, before.st_ino);
  ::close(hold[1]);
  ::close(report[0]);
  EXPECT_EQ(wait_child(pid), 0);
}

TEST_F(SingleInstanceTest, TheSocketFileIsTheOwnersAlone) {
  const mode_t umask = ::umask(0);  // whatever the umask, the file ends up owner-only
  Heard heard;
  SingleInstanceService first(heard.callback());
  const bool set_up = first.setup(*app_, Json()).ok();
  ::umask(umask);
  ASSERT_TRUE(set_up);
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  first.exit(*app_);
}

// The file's mode keeps other users out; should it be opened to them, the
// listener's own check still turns them away.
TEST_F(SingleInstanceTest, WithTheFileWorldWritableOnlyTheSameUserGetsThrough) {
  SKIP_UNLESS_ROOT();
  using namespace std::string_literals;
  Heard heard;
  SingleInstanceService first(heard.callback());
  ASSERT_TRUE(first.setup(*app_, Json()).ok());
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);

  pid_t pid = as_other_user([&] {
    int fd = connect_socket();
    if (fd < 0) return 2;
    (void)write_all(fd, "other\0\0folian\0mothpage://reader/injected"s);
    ::shutdown(fd, SHUT_WR);
    read_to_end(fd);  // the instance is done with this connection
    return 0;
  });
  ASSERT_GT(pid, 0);
  ASSERT_EQ(wait_child(pid), 0) << "the other user could not connect at all";

  send_raw("same\0\0folian\0mothpage://reader/doc"s);
  ASSERT_TRUE(heard.wait_for_cwd("same"));
  std::lock_guard lock(heard.mutex);
  EXPECT_EQ(heard.count_cwd("other"), 0u) << "another user's message reached the instance";
  first.exit(*app_);
}

// Messages reach the callback in the order their connections were accepted,
// not in the order their senders finish: two links opened together reach the
// page in the order they were opened.
TEST_F(SingleInstanceTest, MessagesAreHandedOverInTheOrderTheyWereAccepted) {
  using namespace std::string_literals;
  platform::ManualClock clock;  // stands still: no connection's time runs out
  platform_.use_clock(clock);
  Heard heard;
  SingleInstanceService first(heard.callback(), {}, {}, 5s);
  ASSERT_TRUE(first.setup(*app_, Json()).ok());
  int earlier = connect_socket();
  ASSERT_GE(earlier, 0);
  ASSERT_TRUE(write_all(earlier, "earlier"));
  // Accepted second, over first: the instance has read it whole and let it go.
  send_and_await_read("later\0\0folian\0mothpage://reader/2"s);
  {
    std::lock_guard lock(heard.mutex);
    EXPECT_TRUE(heard.messages.empty()) << "the later connection's message went first";
  }
  ASSERT_TRUE(write_all(earlier, "\0\0folian\0mothpage://reader/1"s));
  ::shutdown(earlier, SHUT_WR);
  read_to_end(earlier);
  ::close(earlier);
  ASSERT_TRUE(heard.wait_for(2));
  {
    std::lock_guard lock(heard.mutex);
    ASSERT_EQ(heard.messages.size(), 2u);
    EXPECT_EQ(heard.messages[0].args, (Args{"folian", "mothpage://reader/1"}));
    EXPECT_EQ(heard.messages[1].args, (Args{"folian", "mothpage://reader/2"}));
  }
  first.exit(*app_);
}

// A peer accepted before a real launch that sends a byte now and then holds
// that launch up until the peer's own time is over and no longer: the peer is
// then dropped unread and the launch goes out. A peer accepted after the
// launch holds up nothing.
TEST_F(SingleInstanceTest, ADribblingPeerHoldsUpALaterLaunchOnlyUntilItsTimeIsOver) {
  using namespace std::string_literals;
  platform::ManualClock clock;
  platform_.use_clock(clock);
  Heard heard;
  SingleInstanceService first(heard.callback(), {}, {}, 5s);
  ASSERT_TRUE(first.setup(*app_, Json()).ok());
  const auto dribbler_deadline = clock.now() + 5s;
  int dribbler = connect_socket();
  ASSERT_GE(dribbler, 0);
  ASSERT_TRUE(write_all(dribbler, "/home/r"));
  send_and_await_read("real\0\0folian\0mothpage://reader/doc"s);

  ASSERT_TRUE(clock.await_waiter(dribbler_deadline));
  clock.advance(3s);
  int late = connect_socket();  // its time ends 3 s after the dribbler's
  ASSERT_GE(late, 0);
  ASSERT_TRUE(write_all(late, "/x"));
  ASSERT_TRUE(write_all(dribbler, "/y"));
  ASSERT_TRUE(clock.await_waiter(dribbler_deadline));
  {
    std::lock_guard lock(heard.mutex);
    EXPECT_TRUE(heard.messages.empty()) << "handed over before the earlier connection ended";
  }
  clock.advance(2s);
  ASSERT_TRUE(heard.wait_for_cwd("real"));
  EXPECT_TRUE(closed_by_peer(dribbler)) << "the launch went out while the earlier peer was still read";
  EXPECT_FALSE(closed_by_peer(late)) << "dropped before its time";
  {
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.messages.size(), 1u);
  }
  // The listener goes first: closing the late peer would end its message.
  first.exit(*app_);
  ::close(dribbler);
  ::close(late);
}

// Messages read and waiting for their turn count against the connections the
// instance holds, so what it keeps while an earlier peer stalls stays bounded:
// once it holds as many as it may, the next connection waits in the listen
// queue and is accepted, with its own time, only when the line moves.
TEST_F(SingleInstanceTest, WaitingMessagesCountAgainstTheConnectionsHeld) {
  using namespace std::string_literals;
  platform::ManualClock clock;
  platform_.use_clock(clock);
  Heard heard;
  SingleInstanceService first(heard.callback(), {}, {}, 5s);
  ASSERT_TRUE(first.setup(*app_, Json()).ok());
  int stalled = connect_socket();
  ASSERT_GE(stalled, 0);
  for (std::size_t i = 1; i < kMaxSecondLaunchConnections; ++i)
    send_and_await_read("waiting-" + std::to_string(i) + "\0\0folian"s);
  int queued = connect_socket();  // one more than the instance holds
  ASSERT_GE(queued, 0);
  ASSERT_TRUE(write_all(queued, "queued"));
  ASSERT_TRUE(clock.await_idle(clock.now() + 5s)) << "the listener does not wait for the stalled peer's end";
  clock.advance(5s);  // the stalled peer's time is over; so would be the queued one's, had it been accepted
  ASSERT_TRUE(heard.wait_for(kMaxSecondLaunchConnections - 1));
  EXPECT_TRUE(closed_by_peer(stalled));
  EXPECT_FALSE(closed_by_peer(queued)) << "accepted while the instance held all it may";
  ASSERT_TRUE(write_all(queued, "\0\0folian"s));
  ::shutdown(queued, SHUT_WR);
  EXPECT_TRUE(heard.wait_for_cwd("queued"));
  ::close(queued);
  ::close(stalled);
  first.exit(*app_);
}

// The time a connection gets is counted from its acceptance, not per read: a
// peer that keeps sending a byte is dropped all the same, once that time is
// over and not before.
TEST_F(SingleInstanceTest, AConnectionIsDroppedWhenItsTimeInAllIsOver) {
  platform::ManualClock clock;
  platform_.use_clock(clock);
  Heard heard;
  SingleInstanceService first(heard.callback(), {}, {}, 1s);
  ASSERT_TRUE(first.setup(*app_, Json()).ok());
  int dribbler = connect_socket();
  ASSERT_GE(dribbler, 0);
  const auto deadline = clock.now() + 1s;  // the clock stands still: accepted at now
  // A byte, then a step of the time, each once the listener sleeps again.
  for (auto step : {400ms, 400ms, 199ms}) {
    ASSERT_TRUE(write_all(dribbler, "x"));
    ASSERT_TRUE(clock.await_waiter(deadline)) << "the listener does not wait for the connection's end";
    clock.advance(step);
  }
  ASSERT_TRUE(clock.await_waiter(deadline));
  EXPECT_FALSE(closed_by_peer(dribbler)) << "dropped before its time";
  clock.advance(1ms);
  pollfd p{dribbler, POLLIN | POLLRDHUP, 0};
  EXPECT_EQ(::poll(&p, 1, 30'000), 1);
  EXPECT_TRUE(closed_by_peer(dribbler)) << "still connected at its time";
  ::close(dribbler);
  std::lock_guard lock(heard.mutex);
  EXPECT_TRUE(heard.messages.empty());
  first.exit(*app_);
}

// A message longer than the bound is refused, however the sender goes on.
TEST_F(SingleInstanceTest, MessagesOverTheBoundAreRefused) {
  using namespace std::string_literals;
  Heard heard;
  SingleInstanceService first(heard.callback());
  ASSERT_TRUE(first.setup(*app_, Json()).ok());
  struct Case {
    std::size_t size;
    bool delivered;
    bool cut_off;  // the instance stops reading at the bound, so the sender cannot finish
  };
  const Case cases[] = {
      {kMaxSecondLaunchMessageBytes, true, false},
      {kMaxSecondLaunchMessageBytes + 1, false, false},  // may or may not fit in the socket's buffers
      {2 * kMaxSecondLaunchMessageBytes, false, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string cwd = "big-" + std::to_string(++round);
    std::string bytes = cwd + "\0\0folian\0"s;
    bytes.resize(c.size, 'a');
    int fd = connect_socket();
    ASSERT_GE(fd, 0);
    bool written = write_all(fd, bytes);
    if (written) {
      ::shutdown(fd, SHUT_WR);
      read_to_end(fd);  // the instance is done with it
    }
    ::close(fd);
    if (c.cut_off) {
      EXPECT_FALSE(written) << "the instance read the whole message";
    }
    const std::string marker = "after-" + std::to_string(round);
    send_raw(marker + "\0\0folian"s);
    ASSERT_TRUE(heard.wait_for_cwd(marker));
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.count_cwd(cwd), c.delivered ? 1u : 0u);
  }
  first.exit(*app_);
}

// A launch whose arguments are over the bound cannot be handed over: it says
// so and stops, and the running instance hears nothing of it (an empty message
// would bring its window to the front).
TEST_F(SingleInstanceTest, ALaunchTooLargeToHandOverStops) {
  using namespace std::string_literals;
  Heard heard;
  SingleInstanceService first(heard.callback());
  ASSERT_TRUE(first.setup(*app_, Json()).ok());
  bool ended = false;
  SingleInstanceService second(heard.callback(), [&] { ended = true; }, [] {
    return SecondLaunchMessage{"/home/r", {"folian", std::string(kMaxSecondLaunchMessageBytes, 'x')}};
  });
  try {
    (void)second.setup(*app_, Json());
    ADD_FAILURE() << "no fatal stop";
  } catch (const FatalStop& stop) {
    EXPECT_NE(std::string(stop.what()).find("1048576"), std::string::npos) << stop.what();
  }
  EXPECT_FALSE(ended);
  EXPECT_FALSE(second.listening());
  // A launch behind it is the first the instance hears.
  send_raw("after\0\0folian"s);
  ASSERT_TRUE(heard.wait_for_cwd("after"));
  std::lock_guard lock(heard.mutex);
  ASSERT_EQ(heard.messages.size(), 1u);
  EXPECT_EQ(heard.messages[0].cwd, "after");
  first.exit(*app_);
}

// The bound is the running instance's: a first launch with arguments over it
// hands nothing over, so it is the running instance and hears later launches.
TEST_F(SingleInstanceTest, AFirstLaunchWithLongArgumentsBecomesTheRunningInstance) {
  using namespace std::string_literals;
  Heard heard;
  SingleInstanceService first(heard.callback(), [] { ADD_FAILURE() << "nobody should be running"; }, [] {
    return SecondLaunchMessage{"/home/r", {"folian", std::string(2 * kMaxSecondLaunchMessageBytes, 'x')}};
  });
  bool set_up = false;
  EXPECT_NO_THROW(set_up = first.setup(*app_, Json()).ok()) << "it stopped as if an instance were running";
  ASSERT_TRUE(set_up);
  EXPECT_TRUE(first.listening());
  send_raw("later\0\0folian"s);
  EXPECT_TRUE(heard.wait_for_cwd("later"));
  first.exit(*app_);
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
  send_raw("/home/r\0\0folian\0\xC3("s);  // not UTF-8: dropped
  send_raw("");                          // connected and closed: one empty argument
  send_raw("/home/r\0\0folian\0mothpage://reader/a"s);
  ASSERT_TRUE(heard.wait_for(2));
  // The bad message was over before the others were sent, so it would have
  // come first.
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
