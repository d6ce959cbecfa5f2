#include "plugins/shell/src/process/input_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

namespace folian::shell::detail {

InputWriter::InputWriter(int fd, std::uint32_t pid) : pid_(pid), fd_(fd) {
  // Only the host's end is made non-blocking (the child's end is a file
  // description of its own), so a full pipe parks the writer in poll(), where
  // close() can reach it.
  if (fd_ >= 0) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
}

InputWriter::~InputWriter() {
  // The thread, once started, closes both itself and keeps this object alive
  // until it has; only a writer that never ran gets here with them open.
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

void InputWriter::write(std::string bytes, WriteDone done) {
  std::unique_lock lock(mutex_);
  if (closed_ || fd_ < 0) {
    lock.unlock();
    if (done) done(IoError::from_errno(EPIPE));
    return;
  }
  if (bytes.size() > kMaxQueuedInput - queued_) {
    lock.unlock();
    if (done)
      done(IoError::custom("the input of child " + std::to_string(pid_) + " has too much queued: more than " +
                           std::to_string(kMaxQueuedInput >> 20) + " MiB would wait for it to read"));
    return;
  }
  if (!running_) {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      int err = errno;
      lock.unlock();
      if (done) done(IoError::from_errno(err));
      return;
    }
    try {
      std::thread([self = shared_from_this()] { self->run(); }).detach();
    } catch (const std::system_error& e) {
      ::close(wake);
      lock.unlock();
      if (done) done(IoError::from_errno(e.code().value() ? e.code().value() : EAGAIN));
      return;
    }
    wake_ = wake;
    running_ = true;
  }
  queued_ += bytes.size();
  jobs_.push_back(Job{std::move(bytes), std::move(done)});
  cv_.notify_one();
}

void InputWriter::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  if (!running_) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  cv_.notify_one();
}

void InputWriter::run() {
  // A child that has closed its input must give this thread an error result,
  // never the signal, whatever the host does with SIGPIPE.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      if (closed_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    auto result = write_all(job.bytes);
    const std::size_t written = job.bytes.size();
    std::string().swap(job.bytes);
    {
      std::lock_guard lock(mutex_);
      queued_ -= written;
    }
    if (!result.ok() && result.error().os_error == EPIPE) {
      // The SIGPIPE that the write raised for this thread is taken back.
      timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    if (job.done) job.done(std::move(result));
  }

  std::deque<Job> rest;
  {
    std::lock_guard lock(mutex_);
    rest.swap(jobs_);
    ::close(fd_);
    ::close(wake_);
    fd_ = -1;
    wake_ = -1;
  }
  for (auto& job : rest)
    if (job.done) job.done(IoError::from_errno(EPIPE));
  std::lock_guard lock(mutex_);
  finished_ = true;
  finished_cv_.notify_all();
}

void InputWriter::wait_finished() {
  std::unique_lock lock(mutex_);
  finished_cv_.wait(lock, [&] { return !running_ || finished_; });
}

Result<void, IoError> InputWriter::write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return IoError::from_errno(errno);
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return IoError::from_errno(errno);
    // Closed meanwhile: the rest is not written, as if the child had gone.
    if (fds[1].revents & POLLIN) return IoError::from_errno(EPIPE);
  }
  return {};
}

}  // namespace folian::shell::detail
