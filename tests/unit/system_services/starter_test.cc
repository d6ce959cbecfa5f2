// The platform's starter of programs, and of detached ones on top of it: what
// the started program finds about itself after its exec, whatever the host and
// the calling thread have done with signals, sessions and files; what it gets
// of its description; and what its end and the failures to start it come back
// as.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"

namespace folian {
namespace {

namespace fs = std::filesystem;
using platform::ChildProgram;

// The probe's report through a FIFO: the read waits for the program itself,
// with a generous bound, and gets its end once the program has closed it.
std::map<std::string, std::string> probe_report(const fs::path& fifo) {
  std::map<std::string, std::string> facts;
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return facts;
  std::string text;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 && (p.revents & POLLHUP)) break;
    else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  ::close(fd);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    facts[line.substr(0, colon)] = value;
  }
  return facts;
}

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

class StarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("folian-starter-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fifo_ = dir_ / "report";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  fs::path fifo_;
};

TEST_F(StarterTest, TheProgramStartsCleanInASessionOfItsOwnAndIsNobodysChild) {
  // What a host does: SIGPIPE and SIGHUP ignored, a handler for SIGTERM, a
  // descriptor left open without close-on-exec, and a calling thread that
  // blocks signals.
  struct sigaction old_pipe {}, old_hup {}, old_term {}, ign {}, handler {};
  ign.sa_handler = SIG_IGN;
  handler.sa_handler = [](int) {};
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  ::sigaction(SIGHUP, &ign, &old_hup);
  ::sigaction(SIGTERM, &handler, &old_term);
  int leaked = ::open("/dev/zero", O_RDONLY);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  const int err = platform::start_detached({FOLIAN_DETACHED_PROBE, fifo_.string()});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ASSERT_EQ(err, 0) << platform::spawn_detached("/nonexistent", {}).error();
  // Nothing of ours is left to reap once it has returned: no child at all,
  // running or ended.
  siginfo_t info{};
  int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  EXPECT_TRUE((rc == -1 && errno == ECHILD) || (rc == 0 && info.si_pid == 0)) << "a child of the host: " << info.si_pid;

  auto facts = probe_report(fifo_);
  ::close(leaked);
  ASSERT_FALSE(facts.empty()) << "the program reported nothing";
  EXPECT_EQ(facts["SigIgn"], "0000000000000000");
  EXPECT_EQ(facts["SigBlk"], "0000000000000000");
  EXPECT_EQ(facts["session"], "own");
  EXPECT_NE(facts["parent"], std::to_string(::getpid()));
  for (const char* stream : {"fd0", "fd1", "fd2"}) EXPECT_EQ(facts[stream], "/dev/null") << stream;
  EXPECT_EQ(facts["fds"], "0") << "the host's descriptors reached the program";
}

// The relaunch is the host's successor: the host's own standard streams (so
// its messages reach the terminal or log the host writes to) and the host's
// session and group, with the same clean signals and files as every program
// the host starts, and nobody's child.
TEST_F(StarterTest, TheRelaunchKeepsTheHostsStreamsAndSessionWithCleanSignals) {
  struct sigaction old_pipe {}, ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  int leaked = ::open("/dev/zero", O_RDONLY);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  // The host's standard error is a pipe for the while.
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  std::fflush(stderr);
  int saved_stderr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_stderr, 0);
  ASSERT_EQ(::dup2(err_pipe[1], 2), 2);
  char host_stderr[256] = {};
  (void)!::readlink("/proc/self/fd/2", host_stderr, sizeof host_stderr - 1);

  const int err = platform::start_relaunch({FOLIAN_DETACHED_PROBE, fifo_.string()});

  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  ::close(err_pipe[1]);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_EQ(err, 0) << std::strerror(err);
  EXPECT_TRUE(no_child_left());

  auto facts = probe_report(fifo_);
  ::close(leaked);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  ASSERT_FALSE(facts.empty()) << "the program reported nothing";
  EXPECT_EQ(said, "probe: done\n") << "its standard error did not reach the host's";
  EXPECT_EQ(facts["fd2"], host_stderr);
  EXPECT_EQ(facts["SigIgn"], "0000000000000000");
  EXPECT_EQ(facts["SigBlk"], "0000000000000000");
  EXPECT_EQ(facts["session"], "shared");
  EXPECT_EQ(facts["group"], std::to_string(::getpgrp()));
  EXPECT_NE(facts["parent"], std::to_string(::getpid()));
  EXPECT_EQ(facts["fds"], "0") << "the host's descriptors reached the program";
}

// A kernel before 5.11, as far as this process can tell: close_range fails
// with ENOSYS. For this process and the processes it makes, and for good.
bool refuse_close_range() {
  sock_filter rules[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof rules / sizeof rules[0]), rules};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return false;
  return ::syscall(SYS_close_range, 3u, 3u, 0u) == -1 && errno == ENOSYS;
}

TEST_F(StarterTest, WithoutCloseRangeTheHostsDescriptorsStillStayTheHosts) {
  // In a process of its own, which the filter binds for good.
  pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    if (!refuse_close_range()) ::_exit(3);
    int leaked = ::open("/dev/zero", O_RDONLY);
    if (leaked < 0 || platform::start_detached({FOLIAN_DETACHED_PROBE, fifo_.string()}) != 0) ::_exit(2);
    auto facts = probe_report(fifo_);
    ::_exit(facts.empty() ? 4 : facts["fds"] == "0" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 3) << "close_range could not be refused here";
  EXPECT_NE(WEXITSTATUS(status), 4) << "the program reported nothing";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the host's descriptors reached the program";
}

int fork_handler_note = -1;
void note_fork_handler() {
  if (fork_handler_note < 0) return;
  char c = 'h';
  (void)!::write(fork_handler_note, &c, 1);
}

TEST_F(StarterTest, NoForkHandlerRunsOnTheWayToTheProgram) {
  // A library's fork handlers may wait for a lock that another thread held at
  // the fork; none of them runs, in the host or in the processes it makes.
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(note_fork_handler, note_fork_handler, note_fork_handler); });
  int notes[2];
  ASSERT_EQ(::pipe2(notes, O_CLOEXEC | O_NONBLOCK), 0);
  fork_handler_note = notes[1];
  const int err = platform::start_detached({FOLIAN_DETACHED_PROBE, fifo_.string()});
  fork_handler_note = -1;
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(probe_report(fifo_).empty()) << "the program did not start";
  int noted = -1;
  ASSERT_EQ(::ioctl(notes[0], FIONREAD, &noted), 0);
  EXPECT_EQ(noted, 0) << "fork handlers ran";
  ::close(notes[0]);
  ::close(notes[1]);
}

TEST_F(StarterTest, FailuresAreTheSystemsErrors) {
  struct Case {
    std::vector<std::string> argv;
    int error;
  };
  const fs::path not_executable = dir_ / "plain";
  { std::ofstream(not_executable) << "#!/bin/sh\n"; }
  const Case cases[] = {
      {{(dir_ / "missing").string()}, ENOENT},
      {{"folian-no-such-program-anywhere"}, ENOENT},
      {{not_executable.string()}, EACCES},
      {{}, EINVAL},
      {{"/bin/true", std::string("a\0b", 3)}, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv[0]);
    EXPECT_EQ(platform::start_detached(c.argv), c.error);
  }
  EXPECT_EQ(platform::spawn_detached((dir_ / "missing").string(), {}).error(), "No such file or directory (os error 2)");
}

TEST_F(StarterTest, EveryChildStartsWithDefaultSignalsAndNoneBlocked) {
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

TEST_F(StarterTest, TheChildGetsWhatItsDescriptionSays) {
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

TEST_F(StarterTest, AStreamMayComeFromADescriptorOfAnotherStream) {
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

TEST_F(StarterTest, TheEndIsTheExitCodeOrTheSignal) {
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

TEST_F(StarterTest, FailuresToStartAreTheSystemsErrorsAndLeaveNoChild) {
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
