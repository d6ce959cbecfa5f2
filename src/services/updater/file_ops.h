// The file-system calls of the installation behind one interface, so that tests
// can make a single call fail the way a real system does (a move refused for
// lack of permission, a move across file systems, a full disk) even when they run
// as the administrator, whom permissions never refuse.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <string>

#include "support/result.h"

namespace folian::updater {

// Each call returns 0 or the errno value of its failure. The base class makes the
// system's calls; a test derives from it and overrides what it wants to break.
class FileOps {
 public:
  virtual ~FileOps() = default;

  // A new folder "<parent>/<prefix>XXXXXX" (mode 0700).
  virtual int make_temp_dir(const std::filesystem::path& parent, const std::string& prefix,
                            std::filesystem::path& created);
  virtual int mkdir_at(int dirfd, const char* name, mode_t mode);
  // Opens a folder without following a symbolic link in the last component.
  virtual int open_dir_at(int dirfd, const char* name, int& fd);
  // Creates a new regular file for writing; never follows or reuses what exists.
  virtual int create_file_at(int dirfd, const char* name, int& fd);
  // Writes all of `data` at `offset`; what lies between earlier data and it
  // stays a hole where the file system keeps holes.
  virtual int write_at(int fd, const void* data, std::size_t size, off_t offset);
  virtual int set_size(int fd, off_t size);
  virtual int close_fd(int fd);
  virtual int symlink_at(const char* target, int dirfd, const char* name);
  virtual int link_at(int from_dirfd, const char* from, int to_dirfd, const char* to);
  virtual int unlink_at(int dirfd, const char* name, int flags);
  virtual int stat_at(int dirfd, const char* name, struct stat& st);  // does not follow a link
  virtual int set_mode(int fd, mode_t mode);
  virtual int set_times(int fd, const struct timespec times[2]);
  virtual int set_link_times_at(int dirfd, const char* name, const struct timespec times[2]);
  // rename(2): replaces a file or a link at `to` in one step on every POSIX
  // file system.
  virtual int rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int make_symlink(const std::string& target, const std::filesystem::path& link);
  virtual int read_link(const std::filesystem::path& link, std::string& target);
  virtual int remove_all(const std::filesystem::path& path);
  virtual int exists(const std::filesystem::path& path, bool& found);  // a dangling link counts
  virtual int touch(const std::filesystem::path& path);
};

// The system's calls, shared.
FileOps& system_file_ops();

}  // namespace folian::updater
