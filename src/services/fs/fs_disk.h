// How the file service reaches the disk. A path is judged in its canonical
// form, in which no component is a link; the file acted on is then reached
// by that same path with no link followed on the way, so a link that another
// process swaps in after the judgement makes the step fail (ELOOP) instead of
// leading somewhere that was never judged.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

namespace folian::fsdisk {

// Owns one descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor, keeping errno as it was.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An absolute path cut into its folder and its last name: "/a/b" gives "/a"
// and "b", "/a" gives "/" and "a", "/" gives "/" and "".
std::pair<std::string, std::string> split_path(const std::string& path);

// The path with doubled "/", "." components and a trailing "/" taken out; the
// same file, written one way. ".." is left as it is.
std::string tidy_path(const std::string& path);

// Opens the folder `dir` (an absolute path) for use as the base of *at calls,
// following no link: a component that is a link fails with ELOOP. -1 with
// errno set on failure.
int open_folder(const std::string& dir);

// Opens `path` (an absolute path) with `flags`, following no link on the way
// or at its end (ELOOP). With O_PATH a link at the end is opened itself, as
// O_PATH | O_NOFOLLOW does: check the type with fstat.
int open_file(const std::string& path, int flags, mode_t mode = 0);

}  // namespace folian::fsdisk
