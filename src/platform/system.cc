/*
 * Answers questions about the Linux host and starts other programs. Folder lookups ask GLib on
 * each call, while the OS facts are built once on first use and then shared. Launch data sits in
 * two file-level variables that record_launch fills, so the accessors at the end return empty
 * values until it has run. They take no lock, so the recording has to be finished before other
 * threads read them.
 */
#include "platform/system.h"

#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace folian::platform {

Result<AppFolders> app_folders(const std::string& identifier) {
  if (identifier.empty()) return error("unknown path");
  const char* data_home = g_get_user_data_dir();
  const char* cache_home = g_get_user_cache_dir();
  if (!data_home || !*data_home || !cache_home || !*cache_home) return error("unknown path");
  AppFolders f;
  // Paths are only composed here and no folder is created. With a data home of
  // /home/u/.local/share and the identifier "notes", the log folder becomes
  // /home/u/.local/share/notes/logs.
  f.config = std::string(data_home) + "/" + identifier;
  f.data = f.config;
  f.local_data = f.config;
  f.cache = std::string(cache_home) + "/" + identifier;
  f.log = f.config + "/logs";
  return f;
}

Result<std::string> user_folder(UserFolder which) {
  const char* home = g_get_home_dir();
  // Home is answered first because GLib has no GUserDirectory value for it; its case in the switch
  // below is therefore never reached.
  if (which == UserFolder::home) {
    if (!home || !*home) return error("unknown path");
    return std::string(home);
  }
  GUserDirectory dir = G_USER_DIRECTORY_DOWNLOAD;
  const char* english = "Downloads";
  switch (which) {
    case UserFolder::desktop: dir = G_USER_DIRECTORY_DESKTOP; english = "Desktop"; break;
    case UserFolder::documents: dir = G_USER_DIRECTORY_DOCUMENTS; english = "Documents"; break;
    case UserFolder::download: dir = G_USER_DIRECTORY_DOWNLOAD; english = "Downloads"; break;
    case UserFolder::music: dir = G_USER_DIRECTORY_MUSIC; english = "Music"; break;
    case UserFolder::pictures: dir = G_USER_DIRECTORY_PICTURES; english = "Pictures"; break;
    case UserFolder::videos: dir = G_USER_DIRECTORY_VIDEOS; english = "Videos"; break;
    case UserFolder::public_share: dir = G_USER_DIRECTORY_PUBLIC_SHARE; english = "Public"; break;
    case UserFolder::templates: dir = G_USER_DIRECTORY_TEMPLATES; english = "Templates"; break;
    case UserFolder::home: break;
  }
  // GLib returns null for a folder that is not configured. Home is checked only after this, so a
  // configured folder is still found when home is unknown.
  if (const char* p = g_get_user_special_dir(dir); p && *p) return std::string(p);
  if (!home || !*home) return error("unknown path");
  return std::string(home) + "/" + english;
}

std::string os_version_from_release(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string v = line.substr(11);
    // The size test keeps a lone quote character from counting as both ends, which would make the
    // length passed to substr wrap around.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    unsigned long parts[3] = {0, 0, 0};
    std::size_t i = 0;
    int n = 0;
    while (n < 3 && i < v.size()) {
      std::size_t start = i;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
      if (i == start) break;
      // Converting to a number drops leading zeros: "22.04" gives 22 and 4, and so "22.4.0". A
      // value such as "rolling" has no leading digits, leaves n at 0 and yields "Unknown".
      parts[n++] = std::stoul(v.substr(start, i - start));
      if (i < v.size() && v[i] == '.') ++i; else break;
    }
    if (n == 0) return "Unknown";
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
  }
  return "Unknown";
}

const OsFacts& os_facts() {
  static const OsFacts facts = [] {
    OsFacts f;
    f.os_type = "linux";
    f.platform = "linux";
    f.family = "unix";
#if defined(__x86_64__)
    f.arch = "x86_64";
#elif defined(__aarch64__)
    f.arch = "aarch64";
#else
    f.arch = "unknown";
#endif
    std::ifstream in("/etc/os-release");
    // A successful open clears the earlier failure, so the same stream can be reused. If neither
    // file opens, the text stays empty and the version becomes "Unknown".
    if (!in) in.open("/usr/lib/os-release");
    std::stringstream ss;
    ss << in.rdbuf();
    f.version = os_version_from_release(ss.str());
    return f;
  }();
  return facts;
}

std::string opener_argument(std::string_view target) {
  if (!target.empty() && target.front() == '-') return "./" + std::string(target);
  return std::string(target);
}

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  // The pointers borrow the strings of program and args, which outlive the spawn call. The closing
  // null marks the end of the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A bare name is looked up in PATH; a name with a slash is used as a path.
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
               : posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so rc is reported rather than errno.
  if (rc != 0) return os_error(rc);
  // Without this wait a finished child would stay a zombie. A wait interrupted by a signal is
  // repeated, and the exit status is dropped.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return success();
}

namespace {
std::string g_exe;
std::vector<std::string> g_args;
}  // namespace

void record_launch(int argc, char** argv) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating null, so the length comes from n. If the link cannot be read,
  // argv[0] stands in.
  g_exe = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : (argc > 0 ? argv[0] : "");
  g_args.clear();
  for (int i = 1; i < argc; ++i) g_args.emplace_back(argv[i]);
}

const std::string& executable_path() { return g_exe; }
const std::vector<std::string>& launch_arguments() { return g_args; }

}  // namespace folian::platform
