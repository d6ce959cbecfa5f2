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

// The application's folders of base_directory; an empty identifier or a
// missing home is a failure.
Result<AppFolders> app_folders(const std::string& identifier);

enum class UserFolder { home, desktop, documents, download, music, pictures, videos, public_share, templates };
// GLib's XDG user folders, falling back to $HOME/<English name>.
Result<std::string> user_folder(UserFolder which);

// Base folders by the numbers the page-side library gives them.
enum class BaseDirectory : int {
  audio = 1, cache, config, data, local_data, document, download, picture, public_share, video, resource, temp,
  app_config, app_data, app_local_data, app_cache, app_log, desktop, executable, font, home, runtime, template_
};

inline bool valid_base_directory(int n) { return n >= 1 && n <= 23; }

// The one resolver of base folders: the path namespace, the file scope and the
// shell's scope entries all name folders through it, so a number and its "$"
// variable mean the same folder everywhere. Configuration, data and local data
// are one folder, the XDG data home; the application's folders join it (or the
// cache home) with the identifier, and its logs are the application folder +
// "/logs"; the resource folder is the one that holds the executable; the user
// folders are user_folder's. "unknown path" for a folder this system does not
// have (executable, runtime, template) or cannot name.
Result<std::string> base_directory(BaseDirectory dir, const std::string& identifier);

// "$APPDATA" -> app_data, and so on for every base folder; none for any other
// text.
std::optional<BaseDirectory> base_directory_variable(std::string_view name);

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

// The one starter of every program that the host hands something to and lets
// go (the link opener, the help items, the shell's open), through
// start_program (platform/process.h): argv[0] (looked up on
// host_search_path() when it has no slash) with the arguments that
// follow, directly, never through a shell. The program starts as any program
// would from a login: every signal at its default action and none blocked,
// whatever the host and the calling thread do with them; a session of its
// own; its standard streams on /dev/null; none of the host's other files. It
// is not the host's child (nothing is left to reap) and may outlive the host.
// 0 once the program has been loaded, else the error number of the failure to
// find it, to make its process, to start its session or to load it.
int start_detached(const std::vector<std::string>& argv);

// start_detached(program, args...) with the failure as the system's text.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// The relaunch: the program as this host's successor, through start_program.
// It gets this host's standard streams, so its messages (a failed update
// install among them) reach the terminal or log that this host's reach, and
// stays in this host's session and process group, so what ends that session
// or job ends it too; like every program the host starts, it has every signal
// at its default action and none blocked, and none of the host's other files.
// It is not the host's child and outlives it. 0 once the program has been
// loaded, else the error number as start_detached gives it.
int start_relaunch(const std::vector<std::string>& argv);

// The path of the running executable and the arguments it was started with,
// recorded once at start-up (relaunch uses them).
void record_launch(int argc, char** argv);
// Replaces the recorded path by another that starts the same program: an
// installed copy names the path that goes on naming its newest copy, so that a
// relaunch after an update starts the update. Called before any other thread
// reads the path.
void set_executable_path(std::string path);
const std::string& executable_path();
const std::vector<std::string>& launch_arguments();  // without argv[0]

}  // namespace folian::platform
