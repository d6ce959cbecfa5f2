// The writer of one child's standard input. A child that does not read fills
// its pipe, and a write then waits for as long as the child pleases; that wait
// belongs on a thread of the child's own, never on the thread that delivers the
// page's calls and never under a lock that anyone else takes. Writes are queued
// and written one after the other, in the order queued; closing never waits for
// a write in progress: it ends it. What waits in the queue is bounded, so a
// child that never reads cannot make the host hold any amount of memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "plugins/shell/src/error.h"

namespace folian::shell {

// Told once how one queued write ended, on the writer's thread (or at once, on
// the caller's, when it cannot be queued).
using WriteDone = std::function<void(Result<void, IoError>)>;

namespace detail {

// The most bytes that may wait for one child to read them, the write in
// progress included: four of the largest buffers the page may send.
inline constexpr std::size_t kMaxQueuedInput = std::size_t{64} << 20;

class InputWriter : public std::enable_shared_from_this<InputWriter> {
 public:
  // Takes over the write end of the child's input pipe; the child's id names
  // it in the refusal of a write that would queue too much.
  InputWriter(int fd, std::uint32_t pid);
  ~InputWriter();
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

  // Queues every byte; done comes once the pipe has taken the last one, or
  // with the failure. The thread starts with the first write, so a child that
  // is never written to costs none. Refused at once when the bytes would take
  // what waits for the child past kMaxQueuedInput.
  void write(std::string bytes, WriteDone done);
  // Closes the input: a write in progress and those still queued end with the
  // broken-pipe error, and the child reads the end of its input. Returns at
  // once.
  void close();
  // Waits until the writer's thread, if it ever ran, has told every queued
  // write how it ended. Only after close(): the thread then has nothing left
  // that waits for the child.
  void wait_finished();

 private:
  struct Job {
    std::string bytes;
    WriteDone done;
  };
  void run();
  Result<void, IoError> write_all(const std::string& bytes);

  std::mutex mutex_;
  std::deque<Job> jobs_;
  std::size_t queued_ = 0;  // bytes in jobs_ and in the write in progress
  std::uint32_t pid_;
  bool closed_ = false;
  bool running_ = false;  // the thread owns fd_ and wake_ once it runs
  int fd_ = -1;
  int wake_ = -1;  // an eventfd that close() signals to end a blocked write
  bool finished_ = false;  // the thread has answered its last write
  std::condition_variable cv_;
  std::condition_variable finished_cv_;
};

}  // namespace detail

}  // namespace folian::shell
