// Installation of a verified update archive over the installed bundle.
//
// Two temporary folders are made beside the install location, so that every
// move is a rename on one file system: the extraction folder (prefix
// `kUpdatedAppFolderPrefix`), into which the archive is unpacked, and the
// backup folder (prefix `kCurrentAppFolderPrefix`). The new bundle then takes
// the installed one's place in one exchange, so the install location always
// holds a whole copy; the old one goes into the backup folder as "current_app"
// and away with it. Where the file system cannot exchange, the installed bundle
// is moved into the backup first and the new one into its place second. When
// the folder around the install location refuses new folders, they go to the
// system's temporary folder and the swap is left to the administrator step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "services/updater/file_ops.h"
#include "services/updater/privileged.h"
#include "support/result.h"

namespace folian::updater {

// The file that marks a folder as an installed copy (see updater.h).
inline constexpr const char* kBundleMarker = ".folian-bundle";
inline constexpr const char* kCurrentAppFolderPrefix = ".folian-previous-";
inline constexpr const char* kUpdatedAppFolderPrefix = ".folian-incoming-";

struct InstallEnvironment {
  FileOps* file_ops = nullptr;             // null: the system's calls
  PrivilegedRunner* privileged = nullptr;  // null: pkexec
  // Hands work to the main thread and waits for its outcome; null: runs it in
  // place (the caller is the main thread, or no loop runs).
  std::function<Result<void>(const std::function<Result<void>()>&)> run_on_main_thread;
};

// Unpacks the archive and puts the new bundle in place of the one at
// install_location. When the move into place fails after the installed bundle
// went into the backup, the installed bundle is moved back before the error is
// returned; if even that fails, the backup folder is kept and its path is named
// in the text. Every other way out removes both temporary folders.
Result<void> install_update_archive(const std::filesystem::path& install_location,
                                    std::span<const std::uint8_t> bytes, const InstallEnvironment& env = {});

// Start-up's repair after an installation that was stopped between its two
// moves (on a file system that cannot swap folders in one step): when nothing
// stands at the install location, a copy left in a backup folder beside it goes
// back. True when a copy was put back.
bool restore_interrupted_install(const std::filesystem::path& install_location, FileOps& ops = system_file_ops());

// Start-up's clean-up after an installation that was killed after its swap:
// the extraction folder then holds the whole old copy, and the backup folder
// stays too. Beside an install location that holds a copy (the marker), every
// folder of either prefix goes. The number of folders removed.
std::size_t remove_install_leftovers(const std::filesystem::path& install_location, FileOps& ops = system_file_ops());

}  // namespace folian::updater
