#include "services/updater/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace folian::updater {
namespace {

namespace fs = std::filesystem;

bool regular_file_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The marker of a folder reached through `folder` (which may be a link itself,
// as "current" is); the marker itself must be a file.
bool has_marker(const fs::path& folder) { return regular_file_no_follow(folder / kBundleMarker); }

}  // namespace

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::string> bundle_marker_version(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("version=")) return std::string(line.substr(8));
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> read_bundle_version(const fs::path& folder) {
  int fd = ::open((folder / kBundleMarker).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A marker is a line or two; more is not a marker of ours.
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bundle_marker_version(text);
}

std::optional<fs::path> app_home_for(const fs::path& executable) {
  fs::path folder = executable.parent_path();
  if (folder.empty() || !has_marker(folder)) return std::nullopt;
  if (is_link(folder)) return folder.parent_path();  // <home>/current/<executable>
  if (is_link(folder.parent_path() / kCurrentLink)) return folder.parent_path();  // a copy in a home
  return folder;  // a copy of the earlier layout
}

fs::path stable_executable_path(const fs::path& executable) {
  fs::path folder = executable.parent_path();
  if (folder.empty() || is_link(folder) || !has_marker(folder)) return executable;
  fs::path home = folder.parent_path();
  if (!is_link(home / kCurrentLink)) return executable;
  return home / kCurrentLink / executable.filename();
}

std::string current_copy_name(const fs::path& home) {
  char buf[512];
  ssize_t n = ::readlink((home / kCurrentLink).c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return {};
  std::string name(buf, static_cast<std::size_t>(n));
  if (name.find('/') != std::string::npos || name == "." || name == "..") return {};
  return name;
}

bool holds_earlier_layout(const fs::path& home) { return has_marker(home); }

FileLock open_install_lock(const fs::path& home, bool create) {
  auto lock = FileLock::open((home / kInstallLock).string(), create);
  return lock.ok() ? std::move(lock).value() : FileLock();
}

std::size_t tidy_app_home(const fs::path& home, FileOps& ops) {
  FileLock lock = open_install_lock(home, false);
  if (!lock.try_lock(FileLock::Mode::exclusive)) return 0;
  std::string current = current_copy_name(home);
  // A "current" of another making (not a plain name of the home) may name any
  // copy: then no copy is a stray one.
  bool copies_known = !current.empty() || !is_link(home / kCurrentLink);
  std::vector<fs::path> leftovers;
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    bool temporary = name.starts_with(kCurrentAppFolderPrefix) || name.starts_with(kUpdatedAppFolderPrefix) ||
                     name.starts_with(kLinkPrefix);
    bool stray_copy = copies_known && name.starts_with(kCopyPrefix) && name != current;
    if (temporary || stray_copy) leftovers.push_back(entry.path());
  }
  std::size_t removed = 0;
  for (const auto& path : leftovers) {
    if (ops.remove_all(path) == 0) ++removed;
  }
  return removed;
}

}  // namespace folian::updater
