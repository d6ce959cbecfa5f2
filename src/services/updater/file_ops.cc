/*
 * Wraps file-system calls as virtual methods that keep no state and hand failures back as values;
 * other results go out through reference parameters. The descriptor calls chain: open_dir_at
 * yields a folder descriptor against which the *_at methods resolve names, create_file_at yields
 * one for write_at, set_size, set_mode and set_times, and the caller ends either with close_fd.
 */
#include "services/updater/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace folian::updater {

int FileOps::make_temp_dir(const std::filesystem::path& parent, const std::string& prefix,
                           std::filesystem::path& created) {
  // mkdtemp overwrites the six X's in place, so it needs a writable, NUL-terminated copy.
  // `created` is set only on success.
  std::string templ = (parent / (prefix + "XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return errno;
  created = std::filesystem::path(buf.data());
  return 0;
}

int FileOps::mkdir_at(int dirfd, const char* name, mode_t mode) {
  return ::mkdirat(dirfd, name, mode) == 0 ? 0 : errno;
}

int FileOps::open_dir_at(int dirfd, const char* name, int& fd) {
  fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd >= 0 ? 0 : errno;
}

int FileOps::create_file_at(int dirfd, const char* name, int& fd) {
  // Mode 0600 keeps the file private to its owner until set_mode gives it another mode.
  fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd >= 0 ? 0 : errno;
}

int FileOps::write_at(int fd, const void* data, std::size_t size, off_t offset) {
  const char* p = static_cast<const char*>(data);
  // pwrite may write less than asked: 4096 of 10000 bytes leaves 5904 for the next round, at
  // offset + 4096. A size of 0 succeeds without a call.
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return 0;
}

int FileOps::set_size(int fd, off_t size) { return ::ftruncate(fd, size) == 0 ? 0 : errno; }

// Not retried on EINTR: Linux has released the descriptor by then, and its number may already
// belong to another file.
int FileOps::close_fd(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int FileOps::symlink_at(const char* target, int dirfd, const char* name) {
  return ::symlinkat(target, dirfd, name) == 0 ? 0 : errno;
}

int FileOps::link_at(int from_dirfd, const char* from, int to_dirfd, const char* to) {
  return ::linkat(from_dirfd, from, to_dirfd, to, 0) == 0 ? 0 : errno;
}

int FileOps::unlink_at(int dirfd, const char* name, int flags) {
  return ::unlinkat(dirfd, name, flags) == 0 ? 0 : errno;
}

int FileOps::stat_at(int dirfd, const char* name, struct stat& st) {
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int FileOps::set_mode(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0 ? 0 : errno; }

int FileOps::set_times(int fd, const struct timespec times[2]) {
  return ::futimens(fd, times) == 0 ? 0 : errno;
}

int FileOps::set_link_times_at(int dirfd, const char* name, const struct timespec times[2]) {
  return ::utimensat(dirfd, name, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int FileOps::rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int FileOps::make_symlink(const std::string& target, const std::filesystem::path& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno;
}

int FileOps::read_link(const std::filesystem::path& link, std::string& target) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return errno;
  // readlink cuts a long target silently, so a full buffer may be a cut one; the longest target
  // accepted is 4095 bytes.
  if (static_cast<std::size_t>(n) == sizeof buf) return ENAMETOOLONG;
  target.assign(buf, static_cast<std::size_t>(n));
  return 0;
}

int FileOps::remove_all(const std::filesystem::path& path) {
  std::error_code ec;
  // A path that does not exist counts as removed and gives 0.
  std::filesystem::remove_all(path, ec);
  return ec ? ec.value() : 0;
}

int FileOps::exists(const std::filesystem::path& path, bool& found) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    found = true;
    return 0;
  }
  // ENOENT is an answer, not a failure; on another error `found` is false too, so the return value
  // must be checked first.
  found = false;
  return errno == ENOENT ? 0 : errno;
}

int FileOps::touch(const std::filesystem::path& path) {
  // Null times mean "now", and flags 0 follows a link, so the folder behind it is refreshed,
  // unlike in set_link_times_at.
  return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0 ? 0 : errno;
}

FileOps& system_file_ops() {
  static FileOps ops;
  return ops;
}

}  // namespace folian::updater
