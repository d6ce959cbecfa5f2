#include "services/updater/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "services/updater/extract.h"
#include "support/semver.h"

namespace folian::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMoveFailed = "Failed to move the new app into place";

bool permission_denied(int rc) { return rc == EACCES || rc == EPERM; }

// Removes the temporary folders on every way out.
class TempFolders {
 public:
  explicit TempFolders(FileOps& ops) : ops_(ops) {}
  TempFolders(const TempFolders&) = delete;
  TempFolders& operator=(const TempFolders&) = delete;
  ~TempFolders() {
    if (!extraction.empty()) ops_.remove_all(extraction);
    if (!backup.empty()) ops_.remove_all(backup);
  }
  fs::path backup;
  fs::path extraction;  // the unpacked copy until it is the current one

 private:
  FileOps& ops_;
};

bool same_version(const std::string& recorded, std::string_view offered) {
  auto a = semver::parse(recorded);
  auto b = semver::parse(offered);
  return a.ok() && b.ok() && semver::compare(*a, *b) == 0;
}

// Puts a new link `name` -> `target` in place in the home by one rename, so
// that `name` never stops naming something: a link or a file standing there is
// replaced in one step.
int replace_with_link(FileOps& ops, const fs::path& home, const std::string& target, const std::string& name,
                      const std::string& tag) {
  fs::path temp = home / (std::string(kLinkPrefix) + tag);
  int rc = ops.make_symlink(target, temp);
  if (rc == EEXIST) {
    // One of ours under the lock, left by an installation stopped with this tag.
    ops.remove_all(temp);
    rc = ops.make_symlink(target, temp);
  }
  if (rc != 0) return rc;
  rc = ops.rename_path(temp, home / name);
  if (rc != 0) ops.remove_all(temp);
  return rc;
}

// The earlier layout's copy at the top of the home, once the new copy is the
// current one: each of its executables that the new copy has too becomes a
// link into "current" (what the command's link and the desktop entry start
// goes on naming a whole copy: the earlier one, then the new one), and only
// then the rest of it moves into the backup folder, its marker last, so that a
// home that still holds the marker still holds a whole earlier copy.
Result<void> leave_earlier_layout(FileOps& ops, const fs::path& home, const std::string& copy_name,
                                  const std::string& tag, const fs::path& backup) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home, ec)) names.push_back(entry.path().filename().string());
  if (ec) return error(os_error_text(ec.value()));
  for (const std::string& name : names) {
    struct stat st {}, theirs {};
    if (::lstat((home / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    if (::lstat((home / copy_name / name).c_str(), &theirs) != 0 || !S_ISREG(theirs.st_mode)) continue;
    int rc = replace_with_link(ops, home, std::string(kCurrentLink) + "/" + name, name, tag);
    if (rc != 0) return error(os_error_text(rc));
  }
  for (const std::string& name : names) {
    const std::string_view n = name;
    if (n == kCurrentLink || n == kInstallLock || n == kBundleMarker || n.starts_with(kCopyPrefix) ||
        n.starts_with(kCurrentAppFolderPrefix) || n.starts_with(kUpdatedAppFolderPrefix) || n.starts_with(kLinkPrefix))
      continue;
    std::string target;
    if (ops.read_link(home / name, target) == 0 && target.starts_with(std::string(kCurrentLink) + "/")) continue;
    (void)ops.rename_path(home / name, backup / name);  // what stays is only left over, never in the way
  }
  (void)ops.rename_path(home / kBundleMarker, backup / kBundleMarker);
  return success();
}

}  // namespace

std::string archive_version_mismatch(std::string_view recorded, std::string_view offered) {
  return "the update archive holds version " + std::string(recorded) + ", not the offered version " +
         std::string(offered);
}

Result<void> install_update_archive(const fs::path& install_location_in, std::span<const std::uint8_t> bytes,
                                    std::string_view offered_version, const InstallEnvironment& env) {
  FileOps& ops = env.file_ops ? *env.file_ops : system_file_ops();
  PkexecRunner pkexec;
  PrivilegedRunner& runner = env.privileged ? *env.privileged : pkexec;

  fs::path install_location = install_location_in.lexically_normal();
  if (!install_location.has_filename()) install_location = install_location.parent_path();
  fs::path home = is_link(install_location) ? install_location.parent_path() : install_location;
  if (home.empty()) home = ".";

  // One installation of a home at a time, and start-up's clean-up of another
  // instance keeps off what this one makes. Where no lock can be had (a
  // folder the user may not write, without its lock file), the installation
  // goes on without it.
  FileLock lock = open_install_lock(home);
  if (lock.valid()) (void)lock.lock(FileLock::Mode::exclusive);

  TempFolders temp(ops);
  bool beside = true;
  int rc = ops.make_temp_dir(home, kCurrentAppFolderPrefix, temp.backup);
  if (permission_denied(rc)) {
    beside = false;
    std::error_code ec;
    fs::path system_temp = fs::temp_directory_path(ec);
    if (ec) return error(os_error_text(ec.value()));
    rc = ops.make_temp_dir(system_temp, kCurrentAppFolderPrefix, temp.backup);
  }
  if (rc != 0) return error(os_error_text(rc));
  rc = ops.make_temp_dir(temp.backup.parent_path(), kUpdatedAppFolderPrefix, temp.extraction);
  if (rc != 0) return error(os_error_text(rc));

  auto unpacked = extract_update_archive(bytes, temp.extraction, ops);
  if (!unpacked.ok()) return std::move(unpacked).take_error();

  // The archive must be the release that was offered: a validly signed archive
  // of another version served under this manifest is not installed.
  auto recorded = read_bundle_version(temp.extraction);
  if (!recorded) return error(kArchiveVersionMissing);
  if (!same_version(*recorded, offered_version)) return error(archive_version_mismatch(*recorded, offered_version));

  std::string tag = temp.extraction.filename().string().substr(std::strlen(kUpdatedAppFolderPrefix));
  if (!beside) {
    // A home that refused a new folder refuses the renames too.
    std::vector<std::string> argv = privileged_install_command(home, temp.extraction, tag);
    std::function<Result<void>()> step = [&runner, &argv] { return runner.run(argv); };
    Result<void> moved = env.run_on_main_thread ? env.run_on_main_thread(step) : step();
    if (!moved.ok()) return error(kMoveFailed);
    ops.touch(home / kCurrentLink);  // only refreshes the folder's time for the desktop
    return success();
  }

  // The copy gets its own name first: until "current" names it, it is only a
  // folder that start-up may remove.
  std::string copy_name = std::string(kCopyPrefix) + tag;
  rc = ops.rename_path(temp.extraction, home / copy_name);
  if (rc != 0) return error(os_error_text(rc));
  temp.extraction = home / copy_name;
  std::string previous = current_copy_name(home);

  // The one step that makes it the current copy.
  rc = replace_with_link(ops, home, copy_name, kCurrentLink, tag);
  if (rc != 0) return error(os_error_text(rc));
  temp.extraction.clear();

  if (holds_earlier_layout(home)) FOLIAN_TRY_VOID(leave_earlier_layout(ops, home, copy_name, tag, temp.backup));
  if (!previous.empty() && previous != copy_name) {
    // Left in place on a failure: start-up removes a copy that is not the current one.
    (void)ops.rename_path(home / previous, temp.backup / "current_app");
  }
  ops.touch(home / kCurrentLink);  // only refreshes the folder's time for the desktop
  return success();
}

}  // namespace folian::updater
