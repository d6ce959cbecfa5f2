// The layout of an installed copy on disk. The install step
// (cmake/FolianInstall.cmake), the updater, the administrator script
// (privileged.cc) and the desktop entry all keep to it:
//
//   <home>/<executable>          -> current/<executable>
//   <home>/current               -> app-<tag>
//   <home>/app-<tag>/            a whole copy: the executable and the marker
//   <home>/.folian-install.lock  held by a running installation
//
// The command's link and the desktop entry start <home>/<executable>. An
// installation unpacks and completes the new copy under a name of its own and
// only then makes it the current one, by renaming a new link over "current":
// one rename(2), which replaces a link in one step on every POSIX file system
// (NFS and FUSE homes included), so at no instant does that path lack a whole
// copy and no repair is ever needed afterwards.
//
// An earlier layout kept the copy itself at <home>: the executable and the
// marker directly in it. An installation over such a folder makes it a home: the
// new copy and "current" come beside the earlier files, each of the earlier
// executables is replaced by its link (again one rename of a link over a file),
// and the rest of the earlier copy goes last, its marker at the very end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/updater/file_ops.h"
#include "support/file_lock.h"

namespace folian::updater {

// The file that marks a folder as an installed copy. Its first line is the
// application's identifier; a line "version=<version>" records the copy's
// version (markers written before the version was recorded have none).
inline constexpr const char* kBundleMarker = ".folian-bundle";
inline constexpr const char* kCurrentLink = "current";
inline constexpr const char* kCopyPrefix = "app-";
inline constexpr const char* kInstallLock = ".folian-install.lock";
// Temporary names inside a home; the two folder prefixes are 17 characters.
inline constexpr const char* kCurrentAppFolderPrefix = ".folian-previous-";
inline constexpr const char* kUpdatedAppFolderPrefix = ".folian-incoming-";
inline constexpr const char* kLinkPrefix = ".folian-link-";

// The version a marker's text records, if any.
std::optional<std::string> bundle_marker_version(std::string_view marker_text);

// The version the marker of the copy in `folder` records: nullopt when there is
// no marker (a link is not read), or when it records none.
std::optional<std::string> read_bundle_version(const std::filesystem::path& folder);

// The home of the installed copy that holds `executable` (a copy of the layout
// above, the home's own executable link, or a copy of the earlier layout,
// which is its own home); nullopt when it lies in no installed copy (a build
// tree).
std::optional<std::filesystem::path> app_home_for(const std::filesystem::path& executable);

// The path that goes on naming the newest copy's executable: for an executable
// inside a copy of the layout above, <home>/current/<name>; the executable
// itself otherwise. A relaunch after an update must start the new copy, and the
// copy that runs now may be gone by then.
std::filesystem::path stable_executable_path(const std::filesystem::path& executable);

// The name "current" names in the home; empty when it is no link to a plain
// name there.
std::string current_copy_name(const std::filesystem::path& home);

// The home holds a copy of the earlier layout: its marker stands in the home.
bool holds_earlier_layout(const std::filesystem::path& home);

// Whether a link stands at `p` (the link itself, not what it leads to).
bool is_link(const std::filesystem::path& p);

// Opens the installation lock of a home, creating it when `create`; an
// invalid lock when it cannot be opened (a folder that the user may not write
// and that has none, or none yet when not creating).
FileLock open_install_lock(const std::filesystem::path& home, bool create = true);

// Start-up's clean-up of a home, unless a live installation holds its lock:
// what a stopped installation left (its temporary folders and links, a copy
// that never became the current one, a previous copy on its way out) goes. The
// current copy, the links and the earlier layout's files are never touched.
// A home without its lock file has never seen an installation begin (each
// makes it first), and is left as it is.
// The number of entries removed.
std::size_t tidy_app_home(const std::filesystem::path& home, FileOps& ops = system_file_ops());

}  // namespace folian::updater
