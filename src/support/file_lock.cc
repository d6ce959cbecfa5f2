#include "support/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace folian {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> FileLock::open(const std::string& path, bool create) {
  int err = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // An existing file first, so that taking a lock that is there changes
    // nothing on disk. O_NONBLOCK: a FIFO standing there opens at once, to be
    // recognised and replaced.
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && !create) return os_error(ENOENT);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;  // made by another meanwhile
    }
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return FileLock(fd);
      ::close(fd);
      err = EINVAL;
    } else {
      err = errno;
      // A link (ELOOP), a folder (EISDIR), a socket (ENXIO) stand there;
      // anything else is a failure of its own.
      if (err != ELOOP && err != EISDIR && err != ENXIO) return os_error(err);
    }
    // Only looking: what stands there stays.
    if (!create) return os_error(err);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return os_error(ec.value());
  }
  return os_error(err != 0 ? err : EEXIST);
}

bool FileLock::try_lock(Mode mode) {
  if (fd_ < 0) return false;
  int op = (mode == Mode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd_, op) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

Result<void> FileLock::lock(Mode mode) {
  if (fd_ < 0) return os_error(EBADF);
  int op = mode == Mode::exclusive ? LOCK_EX : LOCK_SH;
  while (::flock(fd_, op) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return success();
}

void FileLock::unlock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

}  // namespace folian
