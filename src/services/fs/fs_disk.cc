#include "services/fs/fs_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace folian::fsdisk {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

std::pair<std::string, std::string> split_path(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"/", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string tidy_path(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string_view comp(path.data() + i, j - i);
    if (!comp.empty() && comp != ".") {
      out += '/';
      out.append(comp);
    }
    i = j + 1;
  }
  if (out.empty()) out.push_back('/');
  return out;
}

int open_folder(const std::string& dir) {
  UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return -1;
  std::size_t i = 0;
  while (i < dir.size()) {
    std::size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    if (j > i) {
      std::string comp = dir.substr(i, j - i);
      int next = ::openat(fd.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        // A link opened with O_NOFOLLOW is no folder: tell it apart from a
        // file that is in the way.
        int err = errno;
        struct stat st;
        if (err == ENOTDIR && ::fstatat(fd.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          err = ELOOP;
        errno = err;
        return -1;
      }
      fd.reset(next);
    }
    i = j + 1;
  }
  return fd.release();
}

int open_file(const std::string& path, int flags, mode_t mode) {
  auto [dir, name] = split_path(path);
  if (name.empty()) return ::open("/", flags | O_CLOEXEC, mode);
  UniqueFd folder(open_folder(dir));
  if (!folder) return -1;
  int fd = ::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  // A folder asked for (O_DIRECTORY) that is a link now fails as not being
  // one: tell it apart from a file in the way here too.
  struct stat st;
  if (fd < 0 && errno == ENOTDIR && ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    errno = ELOOP;
  return fd;
}

}  // namespace folian::fsdisk
