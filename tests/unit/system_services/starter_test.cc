// The platform's one starter of detached programs: what the started program
// finds about itself after its exec, whatever the host and the calling thread
// have done with signals, sessions and files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/system.h"

namespace folian {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace folian
