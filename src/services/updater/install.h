// Installation of a verified update archive over the installed copy (the
// layout is in layout.h).
//
// Under the home's installation lock, two temporary folders are made in the
// home, so that every move is a rename on one file system: the extraction
// folder (prefix `kUpdatedAppFolderPrefix`), into which the archive is
// unpacked, and the backup folder (prefix `kCurrentAppFolderPrefix`). Once the
// unpacked copy records the version that was offered, it is renamed to a copy
// name of its own ("app-<tag>") and made the current one by renaming a new link
// over "current"; the previous copy then goes into the backup folder as
// "current_app" and away with it. When the home refuses new folders, the
// archive is unpacked in the system's temporary folder and the same steps are
// left to the administrator script.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "services/updater/file_ops.h"
#include "services/updater/layout.h"
#include "services/updater/privileged.h"
#include "support/result.h"

namespace folian::updater {

struct InstallEnvironment {
  FileOps* file_ops = nullptr;             // null: the system's calls
  PrivilegedRunner* privileged = nullptr;  // null: pkexec
  // Hands work to the main thread and waits for its outcome; null: runs it in
  // place (the caller is the main thread, or no loop runs).
  std::function<Result<void>(const std::function<Result<void>()>&)> run_on_main_thread;
};

// The text of an archive whose bundle records no version.
inline constexpr const char* kArchiveVersionMissing = "the update archive does not record its version";
// The text of an archive whose bundle records another version than `offered`.
std::string archive_version_mismatch(std::string_view recorded, std::string_view offered);

// Unpacks the archive and makes its copy the current one at install_location:
// "<home>/current", or a folder of the earlier layout (its own home). The
// unpacked copy must record `offered_version` in its marker, else nothing is
// installed. Every failure leaves the copy that was current in place and
// removes the temporary folders and the unpacked copy.
Result<void> install_update_archive(const std::filesystem::path& install_location,
                                    std::span<const std::uint8_t> bytes, std::string_view offered_version,
                                    const InstallEnvironment& env = {});

}  // namespace folian::updater
