/*
 * Checks a target against the open scope and starts a program on it through two forks.
 * open_with_scope tests the pattern, opener_argv builds the arguments and start_detached launches
 * them. The first child exits at once, which leaves the opener without the host as its parent. The
 * host blocks until a pipe reports either an errno or, by closing empty, success.
 */
#include "plugins/shell/src/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "plugins/shell/src/process/command.h"
#include "platform/system.h"

extern char** environ;

namespace folian::shell {

std::string_view program_executable(Program p) {
  switch (p) {
    case Program::Open: return "open";
    case Program::Start: return "start";
    case Program::XdgOpen: return "xdg-open";
    case Program::Gio: return "gio";
    case Program::GnomeOpen: return "gnome-open";
    case Program::KdeOpen: return "kde-open";
    case Program::WslView: return "wslview";
    case Program::Firefox: return "firefox";
    case Program::Chrome: return "google-chrome";
    case Program::Chromium: return "chromium";
    case Program::Safari: return "safari";
  }
  return {};
}

std::vector<std::string> opener_argv(std::string_view opener, std::string_view target, std::optional<Program> with) {
  std::string program = with ? std::string(program_executable(*with)) : std::string(opener);
  return {std::move(program), platform::opener_argument(target)};
}

Outcome<void, IoError> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return IoError::from_errno(EINVAL);
  // c_str() would end an argument at its first NUL, so the program would receive a shorter target
  // than the one the scope checked.
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return IoError::nul_byte();
  const char* path_env = ::getenv("PATH");
  // The search is done before the fork because execve takes a path and does not look in PATH
  // itself.
  auto path = resolve_program(argv[0], path_env ? path_env : "/bin:/usr/bin");
  if (!path.ok()) return std::move(path).take_error();

  // Everything the two new processes need is prepared here: between fork and
  // exec only async-signal-safe calls are allowed.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* program = path.value().c_str();

  // The grandchild reports a failure before its exec on this pipe; a
  // successful exec closes it (close-on-exec) with nothing written.
  int report[2];
  // Setting close-on-exec in the same call leaves no gap in which another thread could start a
  // program that inherits the write end and keeps the read below waiting.
  if (::pipe2(report, O_CLOEXEC) != 0) return IoError::from_errno(errno);

  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return IoError::from_errno(err);
  }
  if (middle == 0) {
    ::close(report[0]);
    pid_t opener = ::fork();
    if (opener < 0) {
      // _exit skips the exit handlers and stdio buffers copied from the host, which would
      // otherwise run or be flushed twice.
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(0);
    }
    if (opener > 0) ::_exit(0);
    // The opener starts like any other program: with no signal blocked
    // (whatever the calling thread had blocked) and with the broken-pipe
    // signal at its default action, which the host itself ignores.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (::setsid() < 0) {
      err = errno;
    } else {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) {
        err = errno;
      } else {
        // If the host had a standard stream closed, null_fd may itself be 0, 1 or 2 and has to
        // stay open.
        if (null_fd > 2) ::close(null_fd);
        ::execve(program, args.data(), environ);
        err = errno;
      }
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }

  ::close(report[1]);
  // Reaps the first child so that no zombie remains. Its status is not examined, since failures
  // arrive on the pipe.
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // No bytes means that the exec closed the pipe. A write this small to a pipe is not split, so an
  // errno arrives whole.
  if (n == static_cast<ssize_t>(sizeof err) && err != 0) return IoError::from_errno(err);
  return {};
}

Outcome<void, ScopeError> open_with_scope(const OpenScope& scope, std::string_view opener, std::string_view target,
                                          std::optional<Program> with) {
  // The pattern sees the target as given, before opener_argv may alter it. With no pattern set,
  // nothing is checked here.
  if (scope.pattern && !scope.pattern->search(target)) return ScopeError::validation(0, scope.pattern->text());
  auto started = start_detached(opener_argv(opener, target, with));
  if (!started.ok()) return ScopeError::io(std::move(started).take_error());
  return {};
}

}  // namespace folian::shell
