#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace folian::platform {

std::string host_search_path() {
  const char* p = ::getenv("PATH");
  return p ? std::string(p) : std::string(default_search_path);
}

int find_program(const std::string& program, const std::string& search_path, std::string& found) {
  if (program.empty()) return ENOENT;
  if (program.find('/') != std::string::npos) {
    found = program;
    return 0;
  }
  bool denied = false;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    // An empty entry means the current folder.
    std::string candidate = end > start ? search_path.substr(start, end - start) : std::string(1, '.');
    candidate += '/';
    candidate += program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        found = std::move(candidate);
        return 0;
      }
      denied = true;
    }
    start = end + 1;
  }
  return denied ? EACCES : ENOENT;
}

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// What the processes made for a start tell the host, one record per write (a
// write this small to a pipe is never split or interleaved with another).
struct Report {
  enum Kind : int { failed, started } kind;
  int value;  // failed: the error number; started: the program's pid
};

void send(int fd, Report::Kind kind, int value) {
  Report r{kind, value};
  (void)!::write(fd, &r, sizeof r);
}

// Everything the child needs between its fork and its exec, prepared before the
// fork: only async-signal-safe calls are allowed there.
struct Launch {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* folder;  // or null
  int streams[3];
  bool own_session;
  bool close_other_files;
  int open_limit;
  int report;
};

// In the new process: becomes the program, or reports why it cannot and ends.
[[noreturn]] void become_program(const Launch& l) {
  // Back to what a freshly started program expects (the host ignores SIGPIPE,
  // and the calling thread may block anything). The C library's own signals
  // refuse the call; they are caught in the host, never ignored, and the exec
  // resets caught signals.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  auto fail = [&](int err) {
    send(l.report, Report::failed, err);
    ::_exit(127);
  };
  if (l.own_session && ::setsid() < 0) fail(errno);
  // A stream's descriptor among 0..2 would be replaced by the dup2 of an
  // earlier stream: each such one is first copied above them.
  int source[3];
  for (int i = 0; i < 3; ++i) {
    source[i] = l.streams[i];
    if (source[i] >= 0 && source[i] <= 2 && (source[i] = ::fcntl(source[i], F_DUPFD_CLOEXEC, 3)) < 0) fail(errno);
  }
  for (int i = 0; i < 3; ++i)
    if (source[i] >= 0 && ::dup2(source[i], i) < 0) fail(errno);
  if (l.folder && ::chdir(l.folder) != 0) fail(errno);
  // Whatever the host has open without close-on-exec stays the host's. Where
  // close_range cannot mark them (a kernel before 5.11) each one below the soft
  // limit is marked in turn; only a descriptor opened before the limit was
  // lowered could be above it.
  if (l.close_other_files && ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < l.open_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::execve(l.path, l.argv, l.envp);
  fail(errno);
  ::_exit(127);  // not reached
}

}  // namespace

Result<pid_t, SystemError> start_program(const ChildProgram& child) {
  if (child.argv.empty() || has_nul(child.program)) return SystemError{EINVAL};
  for (const auto& a : child.argv)
    if (has_nul(a)) return SystemError{EINVAL};
  if (child.working_folder && has_nul(*child.working_folder)) return SystemError{EINVAL};
  if (child.environment)
    for (const auto& e : *child.environment)
      if (has_nul(e)) return SystemError{EINVAL};

  std::string path = child.program;
  if (child.search_path)
    if (int err = find_program(child.program, *child.search_path, path)) return SystemError{err};

  std::vector<char*> argv;
  argv.reserve(child.argv.size() + 1);
  for (const auto& a : child.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (child.environment) {
    envp.reserve(child.environment->size() + 1);
    for (const auto& e : *child.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  Launch launch{path.c_str(),
                argv.data(),
                child.environment ? envp.data() : environ,
                child.working_folder ? child.working_folder->c_str() : nullptr,
                {child.stdin_fd, child.stdout_fd, child.stderr_fd},
                child.own_session,
                child.close_other_files,
                1 << 20,
                -1};
  // Read here: getrlimit is not one of the calls allowed after the fork.
  struct rlimit files {};
  if (child.close_other_files && ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur < static_cast<rlim_t>(launch.open_limit))
    launch.open_limit = static_cast<int>(files.rlim_cur);

  // A successful exec closes the report's write end (close-on-exec) with
  // nothing written, so its end of file is the moment the program runs.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return SystemError{errno};
  launch.report = report[1];

  // _Fork, not fork: fork() would run the libraries' fork handlers, which may
  // wait for locks that another thread of the host held at the fork, in the
  // new process for ever, and so in the host waiting for its report.
  pid_t pid = ::_Fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return SystemError{err};
  }
  if (pid == 0) {
    ::close(report[0]);
    if (child.detached) {
      // The middle process only makes the program and ends, so the program
      // is nobody's child here.
      pid_t program = ::_Fork();
      if (program < 0) send(report[1], Report::failed, errno);
      else if (program > 0) send(report[1], Report::started, program);
      if (program != 0) ::_exit(0);
    }
    become_program(launch);
  }

  ::close(report[1]);
  int err = 0;
  pid_t program = pid;
  for (;;) {
    Report r{};
    ssize_t n = ::read(report[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == Report::failed) err = r.value;
    else program = r.value;
  }
  ::close(report[0]);
  // A failed child has ended (or is ending) by itself; the middle process
  // always does.
  if (child.detached || err) (void)reap(pid);
  if (err) return SystemError{err};
  return program;
}

std::optional<int> ChildEnd::code() const {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

std::optional<int> ChildEnd::signal() const {
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return std::nullopt;
}

Result<void, SystemError> wait_for_end(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
    if (errno != EINTR) return SystemError{errno};
  return {};
}

Result<ChildEnd, SystemError> reap(pid_t pid) {
  ChildEnd end;
  while (::waitpid(pid, &end.status, 0) < 0)
    if (errno != EINTR) return SystemError{errno};
  return end;
}

}  // namespace folian::platform
