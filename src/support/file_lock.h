// An advisory lock (flock) on a file that exists only to be locked. It ends
// with the object, or with the process that holds it, however that ends.
#pragma once

#include <string>

#include "support/result.h"

namespace folian {

class FileLock {
 public:
  enum class Mode { shared, exclusive };

  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Opens the lock file at `path`, creating it when it is missing (unless
  // `create` is false: then a missing file fails with ENOENT's text). What
  // stands there but is no regular file (a link, a FIFO, a folder) is never
  // followed or waited on: it is removed and the file made anew, or, when
  // `create` is false, left as it is and the open fails. A file that
  // may not be opened for writing (a lock file that an administrator's install
  // made) is opened for reading, which is all a lock needs.
  static Result<FileLock> open(const std::string& path, bool create = true);

  bool valid() const { return fd_ >= 0; }
  // Takes the lock without waiting; false when another holds it.
  bool try_lock(Mode mode);
  // Waits for the lock.
  Result<void> lock(Mode mode);
  void unlock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace folian
