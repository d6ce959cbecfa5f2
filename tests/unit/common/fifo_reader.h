// A named pipe that a program started by the code under test writes to: the
// test learns that the program has written everything when the program closes
// the pipe, so it waits for that event and never for a while.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace folian::testing {

class FifoReader {
 public:
  // Makes the pipe at `path` and opens its reading end, so the writer's open
  // never waits for the test.
  explicit FifoReader(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::remove(path_);
    if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~FifoReader() {
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove(path_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Everything the first writer wrote, once it has closed the pipe; nothing
  // when no writer came and went within `limit` (a generous bound, not a pace).
  std::optional<std::string> read_all(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (fd_ < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // Until a writer has opened the pipe, Linux reports neither data nor a
      // hang-up on it, so this waits for the writer too.
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      else if (n == 0) return out;  // the writer closed its end
      else if (errno != EAGAIN && errno != EINTR) return std::nullopt;
    }
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace folian::testing
