#include "support/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace folian {

Result<void> write_file_atomically(const std::string& path, const std::string& temp_path, std::string_view bytes,
                                   WriteStep* failed_step) {
  auto fail = [&](WriteStep step, int err) -> Result<void> {
    ::unlink(temp_path.c_str());
    if (failed_step) *failed_step = step;
    return os_error(err);
  };
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    if (failed_step) *failed_step = WriteStep::write_temporary;
    return os_error(err);
  }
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
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(WriteStep::write_temporary, err);
  }
  if (::close(fd) != 0) return fail(WriteStep::write_temporary, errno);
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return fail(WriteStep::replace, errno);
  return success();
}

}  // namespace folian
