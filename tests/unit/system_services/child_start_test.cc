// The platform's one way to start and reap a child: what the child gets of its
// description, whatever the host and the calling thread do with signals, and
// what its end and the failures to start it come back as.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace folian {
namespace {

namespace fs = std::filesystem;
using platform::ChildProgram;

// A child that runs the script in /bin/sh.
ChildProgram shell(std::string script) {
  ChildProgram c;
  c.program = "/bin/sh";
  c.argv = {"sh", "-c", std::move(script)};
  return c;
}

struct Ran {
  std::string output;
  platform::ChildEnd end;
};

// Starts the child with its output on a pipe (and the input given, if any),
// reads the output to its end, and reaps the child.
Ran run(ChildProgram child, const std::string& input = "") {
  int out[2], in[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  child.stdout_fd = out[1];
  child.stdin_fd = in[0];
  auto pid = platform::start_program(child);
  ::close(out[1]);
  ::close(in[0]);
  if (!input.empty()) {
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  ::close(in[1]);
  Ran ran;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    ran.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  EXPECT_TRUE(pid.ok()) << pid.error().text();
  if (!pid.ok()) return ran;
  auto end = platform::reap(pid.value());
  EXPECT_TRUE(end.ok()) << end.error().text();
  if (end.ok()) ran.end = end.value();
  return ran;
}

// Nothing of ours is left to reap, running or ended.
bool no_child_left() {
  siginfo_t info{};
  int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  return (rc == -1 && errno == ECHILD) || (rc == 0 && info.si_pid == 0);
}

class ChildStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("folian-child-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ChildStartTest, EveryChildStartsWithDefaultSignalsAndNoneBlocked) {
  // What a host does: SIGINT (and the broken pipe) ignored, and a calling
  // thread that blocks SIGTERM. The program reads its own state (not through
  // a shell: one clears its mask as it starts).
  struct sigaction ign {}, old_int {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &old_int);
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);

  ChildProgram grep;
  grep.program = "grep";
  grep.search_path = platform::host_search_path();
  grep.argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  Ran ran = run(grep);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(ran.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ChildStartTest, TheChildGetsWhatItsDescriptionSays) {
  // Builtins only where the environment has no PATH.
  const std::string session = "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; "
                              "[ \"$sid\" = $$ ] && echo own || echo shared";
  struct Case {
    const char* what;
    ChildProgram child;
    std::string input;
    std::string output;
  };
  Case cases[] = {
      {"the host's session", shell(session), "", "shared\n"},
      {"a session of its own", shell(session), "", "own\n"},
      {"its environment alone, in its folder", shell("echo \"${X-unset} ${HOME-unset}\"; pwd"), "", "1 unset\n/\n"},
      {"its input", shell("read -r line; echo \"<$line>\""), "hello\n", "<hello>\n"},
      {"a bare name on the search path", shell("echo found"), "", "found\n"},
      {"a bare name from its folder without one", shell("echo local"), "", "local\n"},
  };
  cases[1].child.own_session = true;
  cases[2].child.environment = std::vector<std::string>{"X=1"};
  cases[2].child.working_folder = "/";
  cases[4].child.program = "sh";
  cases[4].child.search_path = "/nonexistent:/bin";
  cases[5].child.program = "sh";
  cases[5].child.working_folder = "/bin";
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ran ran = run(c.child, c.input);
    EXPECT_EQ(ran.output, c.output);
    EXPECT_EQ(ran.end.code(), 0);
  }
}

TEST_F(ChildStartTest, AStreamMayComeFromADescriptorOfAnotherStream) {
  // The host's fd 0 is the pipe the child's output goes to, and its input is
  // another descriptor: setting up the input first must not replace the output.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup3(out[1], 0, O_CLOEXEC), 0);
  ::close(out[1]);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ChildProgram child = shell("echo through");
  child.stdin_fd = null_fd;
  child.stdout_fd = 0;
  auto pid = platform::start_program(child);
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ::close(null_fd);
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  std::string output;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ASSERT_TRUE(platform::reap(pid.value()).ok());
  EXPECT_EQ(output, "through\n");
}

TEST_F(ChildStartTest, TheEndIsTheExitCodeOrTheSignal) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto pid = platform::start_program(shell(c.script));
    ASSERT_TRUE(pid.ok()) << pid.error().text();
    // Waiting for the end leaves the child to be reaped.
    ASSERT_TRUE(platform::wait_for_end(pid.value()).ok());
    auto end = platform::reap(pid.value());
    ASSERT_TRUE(end.ok()) << end.error().text();
    EXPECT_EQ(end->code(), c.code);
    EXPECT_EQ(end->signal(), c.signal);
    // Reaped once: it is nobody's to reap again.
    auto again = platform::reap(pid.value());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().number, ECHILD);
  }
}

TEST_F(ChildStartTest, FailuresToStartAreTheSystemsErrorsAndLeaveNoChild) {
  const fs::path plain = dir_ / "plain";
  { std::ofstream(plain) << "#!/bin/sh\n"; }
  const fs::path no_format = dir_ / "no-format";
  { std::ofstream(no_format) << "neither a script nor a binary\n"; }
  fs::permissions(no_format, fs::perms::owner_all);
  struct Case {
    const char* what;
    ChildProgram child;
    int error;
  };
  Case cases[] = {
      {"a missing path", shell(""), ENOENT},
      {"a bare name on no folder of the search path", shell(""), ENOENT},
      {"a bare name without a search path, not in its folder", shell(""), ENOENT},
      {"a file that may not be run", shell(""), EACCES},
      {"a file that is no program", shell(""), ENOEXEC},
      {"a missing working folder", shell(""), ENOENT},
      {"no arguments", shell(""), EINVAL},
      {"a NUL byte in an argument", shell(std::string("a\0b", 3)), EINVAL},
  };
  cases[0].child.program = (dir_ / "missing").string();
  cases[1].child.program = "folian-no-such-program-anywhere";
  cases[1].child.search_path = dir_.string();
  cases[2].child.program = "sh";
  cases[2].child.working_folder = dir_.string();
  cases[3].child.program = plain.string();
  cases[4].child.program = no_format.string();
  cases[5].child.working_folder = (dir_ / "missing").string();
  cases[6].child.argv.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pid = platform::start_program(c.child);
    ASSERT_FALSE(pid.ok());
    EXPECT_EQ(pid.error().number, c.error) << pid.error().text();
    EXPECT_TRUE(no_child_left());
  }
  ChildProgram missing = shell("");
  missing.program = (dir_ / "missing").string();
  EXPECT_EQ(platform::start_program(missing).error().text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace folian
