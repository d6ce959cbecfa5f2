// A child writes 100 MiB in lines. The runner (line mode, one event per line)
// is timed against a plain read loop of 8192-byte reads on the same child's
// pipe; both run in this process, alternately, and the best rounds are compared.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/shell/src/process/command.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kTotal = 100L << 20;

struct Measure {
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;  // lines for the runner, reads for the plain loop
};

Measure plain_read_loop(long count, long len) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::string c = std::to_string(count), l = std::to_string(len);
  char* argv[] = {const_cast<char*>(SHELL_BENCH_WRITER), c.data(), l.data(), nullptr};
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, SHELL_BENCH_WRITER, &fa, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  Measure m;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    m.bytes += static_cast<std::uint64_t>(n);
    ++m.events;
  }
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return m;
}

Measure runner(long count, long len) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  Measure m;
  folian::shell::Command cmd(SHELL_BENCH_WRITER);
  cmd.args({std::to_string(count), std::to_string(len)});
  auto start = Clock::now();
  auto child = cmd.spawn([&](folian::shell::CommandEvent&& e) {
    if (e.kind == folian::shell::CommandEvent::Kind::Terminated) {
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_all();
      return;
    }
    m.bytes += e.bytes.size();
    ++m.events;
  });
  if (!child.ok()) std::abort();
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return m;
}

// The fastest of the rounds: on a shared machine the slower rounds measure the
// other load more than the code.
Measure best(std::vector<Measure> v) {
  std::sort(v.begin(), v.end(), [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
  return v.front();
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments: rounds (default 9), then optionally "runner" or "plain" to run
  // one side alone (for a profiler).
  int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  std::string only = argc > 2 ? argv[2] : "";
  if (!only.empty()) {
    for (int r = 0; r < rounds; ++r) {
      Measure m = only == "plain" ? plain_read_loop(kTotal / 64, 64) : runner(kTotal / 64, 64);
      std::printf("%s: %.1f MiB/s in %.3f s\n", only.c_str(), m.bytes / m.seconds / (1 << 20), m.seconds);
    }
    return 0;
  }
  std::printf("%-10s %14s %14s %14s %14s %8s\n", "line", "plain MiB/s", "runner MiB/s", "plain reads/s",
              "runner lines/s", "ratio");
  for (long len : {64L, 128L, 256L, 1024L}) {
    long count = kTotal / len;
    std::vector<Measure> plain, ours;
    for (int r = 0; r < rounds; ++r) {
      plain.push_back(plain_read_loop(count, len));
      ours.push_back(runner(count, len));
    }
    Measure p = best(plain), o = best(ours);
    if (p.bytes != static_cast<std::uint64_t>(count * len) || o.bytes != p.bytes ||
        o.events != static_cast<std::uint64_t>(count)) {
      std::fprintf(stderr, "byte or line count mismatch\n");
      return 1;
    }
    double p_rate = p.bytes / p.seconds, o_rate = o.bytes / o.seconds;
    std::printf("%-10ld %14.1f %14.1f %14.0f %14.0f %8.2f\n", len, p_rate / (1 << 20), o_rate / (1 << 20),
                p.events / p.seconds, o.events / o.seconds, o_rate / p_rate);
  }
  return 0;
}
