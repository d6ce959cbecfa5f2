// Facilities of the operating system that are not windows: the application's
// folders, OS facts and starting the opener program. Shared by both backends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace folian::platform {

// The per-application folders. On Linux configuration, data and local data are
// one folder under the XDG data home; the cache sits under the XDG cache home.
struct AppFolders {
  std::string config;
  std::string data;
  std::string local_data;
  std::string cache;
  std::string log;
};

// Resolved through GLib, which reads the XDG variables; an empty identifier or
// a missing home is a failure.
Result<AppFolders> app_folders(const std::string& identifier);

enum class UserFolder { home, desktop, documents, download, music, pictures, videos, public_share, templates };
// GLib's XDG user folders, falling back to $HOME/<English name>.
Result<std::string> user_folder(UserFolder which);

struct OsFacts {
  std::string os_type;   // "linux"
  std::string platform;  // "linux"
  std::string version;   // major.minor.patch from os-release, or "Unknown"
  std::string arch;      // "x86_64"
  std::string family;    // "unix"
};
const OsFacts& os_facts();
// Reads VERSION_ID of an os-release text as major.minor.patch (missing parts 0).
std::string os_version_from_release(const std::string& os_release_text);

// The target as the opener program's one argument: a target that begins with
// "-" is passed as "./" + target, so that it is never read as an option.
std::string opener_argument(std::string_view target);

// Starts program with args directly (never through a shell) and does not wait.
// The child is reaped in the background.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// The path of the running executable and the arguments it was started with,
// recorded once at start-up (relaunch uses them).
void record_launch(int argc, char** argv);
const std::string& executable_path();
const std::vector<std::string>& launch_arguments();  // without argv[0]

}  // namespace folian::platform
