/*
 * Creates files under names that nothing else holds, and replaces a file's content through such a
 * temporary. The atomic write asks create_fresh_file for its temporary, which wraps the
 * folder-relative creation loop and turns its errno into a Result at once. The bytes are written,
 * flushed and closed before the rename, because the rename is what makes them visible at the final
 * path.
 */
#include "support/file_write.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace folian {
namespace {

constexpr int kNameAttempts = 100;

std::string random_suffix() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[8];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source: the suffix only has to differ from names already
      // there, which the exclusive create checks anyway.
      for (std::size_t i = got; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(::getpid() * 31 + i);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string s;
  // The array's closing NUL is no candidate, hence the minus one: with 62 characters, byte 200
  // gives index 14, an "o".
  for (unsigned char c : raw) s.push_back(alphabet[c % (sizeof alphabet - 1)]);
  return s;
}

}  // namespace

int create_fresh_file_at(int dirfd, const std::string& stem, mode_t mode, std::string& created,
                         const std::function<std::string()>& next_suffix) {
  int err = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = stem + (next_suffix ? next_suffix() : random_suffix());
    // Exclusive and without following: a name that exists, whatever it is,
    // is never reused, so nothing planted there is written through or waited on.
    int fd = ::openat(dirfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      created = std::move(candidate);
      return fd;
    }
    err = errno;
    // Only a taken name or an interrupted call is worth another suffix; an error such as a missing
    // folder would come back each time.
    if (err != EEXIST && err != EINTR) break;
  }
  errno = err;
  return -1;
}

Result<int> create_fresh_file(const std::string& stem, std::string& created,
                              const std::function<std::string()>& next_suffix) {
  int fd = create_fresh_file_at(AT_FDCWD, stem, 0666, created, next_suffix);
  if (fd < 0) return os_error(errno);
  return fd;
}

Result<void> write_file_atomically(const std::string& path, const std::string& temp_stem, std::string_view bytes,
                                   WriteStep* failed_step) {
  std::string temp_path;
  auto opened = create_fresh_file(temp_stem, temp_path);
  if (!opened.ok()) {
    if (failed_step) *failed_step = WriteStep::write_temporary;
    return std::move(opened).take_error();
  }
  int fd = opened.value();
  // The error number arrives by value, read before unlink can overwrite errno.
  auto fail = [&](WriteStep step, int err) -> Result<void> {
    ::unlink(temp_path.c_str());
    if (failed_step) *failed_step = step;
    return os_error(err);
  };
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(WriteStep::write_temporary, err);
    }
    // write may accept fewer bytes than it was given, so the loop goes on from where it stopped.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(WriteStep::write_temporary, err);
  }
  // close can still report a write error, so its result counts before the old content is replaced.
  if (::close(fd) != 0) return fail(WriteStep::write_temporary, errno);
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return fail(WriteStep::replace, errno);
  return success();
}

}  // namespace folian
