#include "services/updater/install.h"

#include <sodium.h>

#include <cerrno>
#include <vector>

#include "services/updater/extract.h"

namespace folian::updater {
namespace {

constexpr const char* kMoveFailed = "Failed to move the new app into place";

bool permission_denied(int rc) { return rc == EACCES || rc == EPERM; }

std::string random_suffix() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (sodium_init() < 0) std::abort();
  std::string s;
  for (int i = 0; i < 10; ++i) s.push_back(alphabet[randombytes_uniform(sizeof alphabet - 1)]);
  return s;
}

// Removes the temporary folders on every way out, unless told to keep one.
class TempFolders {
 public:
  explicit TempFolders(FileOps& ops) : ops_(ops) {}
  TempFolders(const TempFolders&) = delete;
  TempFolders& operator=(const TempFolders&) = delete;
  ~TempFolders() {
    if (!extraction.empty()) ops_.remove_all(extraction);
    if (!backup.empty() && !keep_backup) ops_.remove_all(backup);
  }
  std::filesystem::path backup;
  std::filesystem::path extraction;
  bool keep_backup = false;

 private:
  FileOps& ops_;
};

// The file system cannot swap two folders in one step.
bool exchange_unsupported(int rc) { return rc == EINVAL || rc == ENOSYS || rc == EOPNOTSUPP; }

// Two moves where the exchange is refused: the installed copy into the backup
// place, then the new one into the install location. A process stopped between
// them leaves the install location missing; start-up puts the backup back
// (restore_interrupted_install).
Result<void> move_aside_and_into_place(FileOps& ops, const std::filesystem::path& install_location,
                                       const std::filesystem::path& current, TempFolders& temp) {
  int rc = ops.rename_path(install_location, current);
  if (rc != 0) return error(os_error_text(rc));
  bool found = false;
  int erc = ops.exists(install_location, found);
  if (erc == 0 && found) erc = ops.remove_all(install_location);
  int mrc = erc != 0 ? erc : ops.rename_path(temp.extraction, install_location);
  if (mrc != 0) {
    // Put the installed bundle back, so that a failed update never leaves the
    // application missing.
    bool still = false;
    int back = ops.exists(install_location, still) != 0 || still ? EEXIST : ops.rename_path(current, install_location);
    if (back != 0) {
      temp.keep_backup = true;
      return error(os_error_text(mrc) + "; the installed application was kept at " + current.string());
    }
    return error(os_error_text(mrc));
  }
  temp.extraction.clear();  // it is the install location now
  return success();
}

}  // namespace

Result<void> install_update_archive(const std::filesystem::path& install_location_in,
                                    std::span<const std::uint8_t> bytes, const InstallEnvironment& env) {
  FileOps& ops = env.file_ops ? *env.file_ops : system_file_ops();
  PkexecRunner pkexec;
  PrivilegedRunner& runner = env.privileged ? *env.privileged : pkexec;

  std::filesystem::path install_location = install_location_in.lexically_normal();
  if (!install_location.has_filename()) install_location = install_location.parent_path();
  std::filesystem::path parent = install_location.parent_path();
  if (parent.empty()) parent = ".";

  TempFolders temp(ops);
  bool beside = true;
  int rc = ops.make_temp_dir(parent, kCurrentAppFolderPrefix, temp.backup);
  if (permission_denied(rc)) {
    beside = false;
    std::error_code ec;
    std::filesystem::path system_temp = std::filesystem::temp_directory_path(ec);
    if (ec) return error(os_error_text(ec.value()));
    rc = ops.make_temp_dir(system_temp, kCurrentAppFolderPrefix, temp.backup);
  }
  if (rc != 0) return error(os_error_text(rc));
  rc = ops.make_temp_dir(temp.backup.parent_path(), kUpdatedAppFolderPrefix, temp.extraction);
  if (rc != 0) return error(os_error_text(rc));

  auto unpacked = extract_update_archive(bytes, temp.extraction, ops);
  if (!unpacked.ok()) return std::move(unpacked).take_error();

  // A folder that refused a new folder refuses a rename too: go straight to the
  // administrator step.
  std::filesystem::path current = temp.backup / "current_app";
  rc = beside ? ops.exchange_paths(temp.extraction, install_location) : EACCES;
  if (rc == 0) {
    // One step put the new copy in place: the install location never lacked a
    // whole copy. The old one now stands where the new one was unpacked; it goes
    // into the backup place and, with it, away.
    if (ops.rename_path(temp.extraction, current) == 0) temp.extraction.clear();
  } else if (exchange_unsupported(rc)) {
    FOLIAN_TRY_VOID(move_aside_and_into_place(ops, install_location, current, temp));
  } else if (permission_denied(rc)) {
    std::filesystem::path aside = parent / (std::string(kCurrentAppFolderPrefix) + random_suffix());
    std::vector<std::string> argv = privileged_swap_command(install_location, temp.extraction, aside);
    std::function<Result<void>()> step = [&runner, &argv] { return runner.run(argv); };
    Result<void> moved = env.run_on_main_thread ? env.run_on_main_thread(step) : step();
    if (!moved.ok()) return error(kMoveFailed);
  } else {
    return error(os_error_text(rc));
  }
  ops.touch(install_location);  // only refreshes the folder's time for the desktop; its outcome does not matter
  return success();
}

bool restore_interrupted_install(const std::filesystem::path& install_location_in, FileOps& ops) {
  std::filesystem::path install_location = install_location_in.lexically_normal();
  if (!install_location.has_filename()) install_location = install_location.parent_path();
  bool found = false;
  if (ops.exists(install_location, found) != 0 || found) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it(install_location.parent_path(), ec);
  if (ec) return false;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.rfind(kCurrentAppFolderPrefix, 0) != 0) continue;
    // The installer's backup holds the copy as "current_app"; the administrator
    // step's sits there itself. Only a folder with the marker is a copy.
    for (const std::filesystem::path& copy : {entry.path() / "current_app", entry.path()}) {
      std::error_code marker_ec;
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(copy / kBundleMarker, marker_ec)))
        continue;
      if (ops.rename_path(copy, install_location) != 0) return false;
      if (copy != entry.path()) ops.remove_all(entry.path());
      return true;
    }
  }
  return false;
}

std::size_t remove_install_leftovers(const std::filesystem::path& install_location_in, FileOps& ops) {
  std::filesystem::path install_location = install_location_in.lexically_normal();
  if (!install_location.has_filename()) install_location = install_location.parent_path();
  // Only beside a real copy: a folder run from elsewhere (a build tree) has no
  // backups of ours to remove.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(install_location / kBundleMarker, ec)))
    return 0;
  std::vector<std::filesystem::path> leftovers;
  std::filesystem::directory_iterator it(install_location.parent_path(), ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.rfind(kCurrentAppFolderPrefix, 0) == 0 || name.rfind(kUpdatedAppFolderPrefix, 0) == 0)
      leftovers.push_back(entry.path());
  }
  std::size_t removed = 0;
  for (const auto& path : leftovers) {
    if (ops.remove_all(path) == 0) ++removed;
  }
  return removed;
}

}  // namespace folian::updater
