// A child writes 100 MiB in lines. The runner (line mode, one event per line)
// is timed against a plain read loop of 8192-byte reads on the same child's
// pipe; both run in this process, alternately, and the medians of the rounds
// are compared. The runner runs twice: with a sink that only reads each line
// (the bytes go back to the runner for the next line) and with one that takes
// every line's bytes, as a queue of events would, so that each event costs an
// allocation of its own.
#include <fcntl.h>
#include <sys/resource.h>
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

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

constexpr long kTotal = 100L << 20;

struct Measure {
  double seconds = 0;
  double cpu = 0;  // this process's CPU time (all its threads; not the child's)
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
  double cpu_start = cpu_seconds();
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
  m.cpu = cpu_seconds() - cpu_start;
  return m;
}

Measure runner(long count, long len, bool keep) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  Measure m;
  folian::shell::Command cmd(SHELL_BENCH_WRITER);
  cmd.args({std::to_string(count), std::to_string(len)});
  auto start = Clock::now();
  double cpu_start = cpu_seconds();
  auto child = cmd.spawn([&](folian::shell::CommandEvent&& e) {
    if (e.kind == folian::shell::CommandEvent::Kind::Terminated) {
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_all();
      return;
    }
    m.bytes += e.bytes.size();
    ++m.events;
    // A sink that keeps the line takes its bytes, as a queue of events would;
    // the runner then needs a new byte list for the next line.
    if (keep) {
      auto kept = std::move(e.bytes);
    }
  });
  if (!child.ok()) std::abort();
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.cpu = cpu_seconds() - cpu_start;
  return m;
}

// The median round and the fastest one. Pipe throughput on a shared machine
// swings widely from round to round (where the scheduler puts the writer and
// the reader, other load): the median is the steadier figure, the fastest
// round shows what each side reaches when nothing is in its way.
Measure median(std::vector<Measure> v) {
  std::sort(v.begin(), v.end(), [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
  return v[v.size() / 2];
}
Measure fastest(const std::vector<Measure>& v) {
  return *std::min_element(v.begin(), v.end(),
                           [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
}
double rate(const Measure& m) { return m.bytes / m.seconds; }
double median_cpu(const std::vector<Measure>& v) {
  std::vector<double> c;
  for (const auto& m : v) c.push_back(m.cpu);
  std::sort(c.begin(), c.end());
  return c[c.size() / 2];
}

bool counts_match(const Measure& m, long count, long len, bool lines) {
  return m.bytes == static_cast<std::uint64_t>(count * len) &&
         (!lines || m.events == static_cast<std::uint64_t>(count));
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments: rounds (default 11), then optionally "runner", "keep" or
  // "plain" to run one side alone (for a profiler) and its line length
  // (default 64).
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  std::string only = argc > 2 ? argv[2] : "";
  if (!only.empty()) {
    long len = argc > 3 ? std::max(2L, std::atol(argv[3])) : 64;
    for (int r = 0; r < rounds; ++r) {
      Measure m = only == "plain" ? plain_read_loop(kTotal / len, len) : runner(kTotal / len, len, only == "keep");
      std::printf("%s: %.1f MiB/s in %.3f s\n", only.c_str(), m.bytes / m.seconds / (1 << 20), m.seconds);
    }
    return 0;
  }
  std::printf("median of %d rounds; ratio = runner / plain, keep = the same for a sink that takes every\n"
              "line's bytes, best = fastest runner round / fastest plain round, cpu = this process's CPU time\n"
              "for the plain loop / for the runner (medians; the child's own time not counted)\n",
              rounds);
  std::printf("%-6s %12s %13s %13s %14s %15s %7s %7s %7s %7s\n", "line", "plain MiB/s", "runner MiB/s",
              "plain reads/s", "runner lines/s", "keep lines/s", "ratio", "keep", "best", "cpu");
  for (long len : {64L, 128L, 256L, 1024L}) {
    long count = kTotal / len;
    std::vector<Measure> plain, ours, keeping;
    for (int r = 0; r < rounds; ++r) {
      // The order changes from round to round, so that neither side always
      // runs on a machine that the other has just warmed up.
      if (r % 2 == 0) plain.push_back(plain_read_loop(count, len));
      ours.push_back(runner(count, len, false));
      keeping.push_back(runner(count, len, true));
      if (r % 2 == 1) plain.push_back(plain_read_loop(count, len));
    }
    for (std::size_t k = 0; k < plain.size(); ++k) {
      if (!counts_match(plain[k], count, len, false) || !counts_match(ours[k], count, len, true) ||
          !counts_match(keeping[k], count, len, true)) {
        std::fprintf(stderr, "byte or line count mismatch\n");
        return 1;
      }
    }
    Measure p = median(plain), o = median(ours), k = median(keeping);
    std::printf("%-6ld %12.1f %13.1f %13.0f %14.0f %15.0f %7.2f %7.2f %7.2f %7.2f\n", len, rate(p) / (1 << 20),
                rate(o) / (1 << 20), p.events / p.seconds, o.events / o.seconds, k.events / k.seconds,
                rate(o) / rate(p), rate(k) / rate(p), rate(fastest(ours)) / rate(fastest(plain)),
                median_cpu(plain) / median_cpu(ours));
  }
  return 0;
}
