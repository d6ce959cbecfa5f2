/*
 * Answers questions about the host system and starts other programs for it. Folder requests meet
 * in base_directory, which draws on GLib, on user_folder and, for the resource folder, on the
 * recorded executable path; app_folders is five calls to it. Two file-level variables hold the
 * launch record: record_launch fills them, set_executable_path may replace the path, and later
 * readers get references to them. Both starters describe a ChildProgram and pass it to
 * start_program, differing in the streams and session that the new program gets.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace folian::platform {

// The first folder that cannot be resolved ends the function with its error, so a caller never
// receives a partly filled AppFolders.
Result<AppFolders> app_folders(const std::string& identifier) {
  AppFolders f;
  FOLIAN_TRY(f.config, base_directory(BaseDirectory::app_config, identifier));
  FOLIAN_TRY(f.data, base_directory(BaseDirectory::app_data, identifier));
  FOLIAN_TRY(f.local_data, base_directory(BaseDirectory::app_local_data, identifier));
  FOLIAN_TRY(f.cache, base_directory(BaseDirectory::app_cache, identifier));
  FOLIAN_TRY(f.log, base_directory(BaseDirectory::app_log, identifier));
  return f;
}

// GLib's configured folder wins and the home folder is only the fallback. With a home of /home/u
// and no music folder configured, music gives /home/u/Music. The returned path is not checked for
// existence.
Result<std::string> user_folder(UserFolder which) {
  const char* home = g_get_home_dir();
  // Home is answered before the switch because it has no GUserDirectory value; its case below only
  // completes the enumeration.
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
  // GLib returns null for a folder that is not configured. It owns the string it returns, so the
  // path is copied out. A missing home matters only after this lookup has given nothing.
  if (const char* p = g_get_user_special_dir(dir); p && *p) return std::string(p);
  if (!home || !*home) return error("unknown path");
  return std::string(home) + "/" + english;
}

namespace {

// Turns GLib's borrowed, possibly null string into an owned one. Empty counts as missing, since
// joining "/" and a name to it would yield a path at the file system's root.
Result<std::string> glib_folder(const char* p) {
  if (!p || !*p) return error("unknown path");
  return std::string(p);
}

// The folder that holds the running executable: the path recorded at start-up,
// else the one the system knows.
Result<std::string> executable_folder() {
  // The recorded path comes first, so set_executable_path also changes where the resource folder
  // is found.
  std::string exe = executable_path();
  if (exe.empty()) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminating zero, so the text is built from the returned length.
    if (n > 0) exe.assign(buf, static_cast<std::size_t>(n));
  }
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return error("unknown path");
  // The root keeps its slash: "/app" gives "/", while "/opt/x/app" gives "/opt/x". A bare name
  // without a slash has failed above.
  return exe.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

// Plain folders ignore the identifier; the app_ ones require it. With a data home of
// /home/u/.local/share and the identifier "demo", app_data is /home/u/.local/share/demo and
// app_log is /home/u/.local/share/demo/logs. The result is only text: no folder is created here.
Result<std::string> base_directory(BaseDirectory dir, const std::string& identifier) {
  // Passes a failed base on unchanged. An empty identifier is refused, because the join would
  // otherwise name the shared base folder itself as the application's own.
  auto with_id = [&](Result<std::string> base) -> Result<std::string> {
    if (!base.ok()) return base;
    if (identifier.empty()) return error("unknown path");
    return base.value() + "/" + identifier;
  };
  switch (dir) {
    case BaseDirectory::audio: return user_folder(UserFolder::music);
    case BaseDirectory::cache: return glib_folder(g_get_user_cache_dir());
    case BaseDirectory::config:
    case BaseDirectory::data:
    case BaseDirectory::local_data: return glib_folder(g_get_user_data_dir());
    case BaseDirectory::document: return user_folder(UserFolder::documents);
    case BaseDirectory::download: return user_folder(UserFolder::download);
    case BaseDirectory::picture: return user_folder(UserFolder::pictures);
    case BaseDirectory::public_share: return user_folder(UserFolder::public_share);
    case BaseDirectory::video: return user_folder(UserFolder::videos);
    case BaseDirectory::resource: return executable_folder();
    case BaseDirectory::temp: return glib_folder(g_get_tmp_dir());
    case BaseDirectory::app_config:
    case BaseDirectory::app_data:
    case BaseDirectory::app_local_data: return with_id(glib_folder(g_get_user_data_dir()));
    case BaseDirectory::app_cache: return with_id(glib_folder(g_get_user_cache_dir()));
    case BaseDirectory::app_log: {
      auto base = with_id(glib_folder(g_get_user_data_dir()));
      if (!base.ok()) return base;
      return base.value() + "/logs";
    }
    case BaseDirectory::desktop: return user_folder(UserFolder::desktop);
    case BaseDirectory::font: {
      auto data = glib_folder(g_get_user_data_dir());
      if (!data.ok()) return data;
      return data.value() + "/fonts";
    }
    case BaseDirectory::home: return user_folder(UserFolder::home);
    // This system has no such folder: the name resolves to nothing, so a
    // path that starts with it stays as it was written.
    case BaseDirectory::executable:
    case BaseDirectory::runtime:
    case BaseDirectory::template_: break;
  }
  // Reached by the three names without a folder and by a number cast to the enum that matches no
  // case, as the switch has no default.
  return error("unknown path");
}

// The whole name must match, including "$" and letter case, so "$APPDATA/x" gives nothing and a
// caller has to cut off the first path component before asking. A known name may still fail later:
// "$RUNTIME" is found here, but base_directory has no folder for it.
std::optional<BaseDirectory> base_directory_variable(std::string_view name) {
  static constexpr std::pair<std::string_view, BaseDirectory> table[] = {
      {"$AUDIO", BaseDirectory::audio},         {"$CACHE", BaseDirectory::cache},
      {"$CONFIG", BaseDirectory::config},       {"$DATA", BaseDirectory::data},
      {"$LOCALDATA", BaseDirectory::local_data}, {"$DOCUMENT", BaseDirectory::document},
      {"$DOWNLOAD", BaseDirectory::download},   {"$PICTURE", BaseDirectory::picture},
      {"$PUBLIC", BaseDirectory::public_share}, {"$VIDEO", BaseDirectory::video},
      {"$RESOURCE", BaseDirectory::resource},   {"$TEMP", BaseDirectory::temp},
      {"$APPCONFIG", BaseDirectory::app_config}, {"$APPDATA", BaseDirectory::app_data},
      {"$APPLOCALDATA", BaseDirectory::app_local_data}, {"$APPCACHE", BaseDirectory::app_cache},
      {"$APPLOG", BaseDirectory::app_log},      {"$DESKTOP", BaseDirectory::desktop},
      {"$EXE", BaseDirectory::executable},      {"$FONT", BaseDirectory::font},
      {"$HOME", BaseDirectory::home},           {"$RUNTIME", BaseDirectory::runtime},
      {"$TEMPLATE", BaseDirectory::template_},
  };
  for (const auto& [n, d] : table)
    if (n == name) return d;
  return std::nullopt;
}

// The first VERSION_ID line decides and later ones are not read. VERSION_ID="22.04" gives
// "22.4.0", because parts pass through numbers and lose leading zeros; "12" gives "12.0.0"; a
// value that starts with no digit gives "Unknown".
std::string os_version_from_release(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests the prefix only, so a key that merely contains this text further
    // along is not taken. The prefix is 11 characters long, which is where the value is cut below.
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string v = line.substr(11);
    // One pair of matching quotes is removed. The size check keeps a lone quote character from
    // counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    unsigned long parts[3] = {0, 0, 0};
    std::size_t i = 0;
    int n = 0;
    while (n < 3 && i < v.size()) {
      std::size_t start = i;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
      if (i == start) break;
      parts[n++] = std::stoul(v.substr(start, i - start));
      // A dot leads to the next part; anything else ends the parse with the parts read so far, so
      // "15-beta" becomes 15.0.0.
      if (i < v.size() && v[i] == '.') ++i; else break;
    }
    if (n == 0) return "Unknown";
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
  }
  return "Unknown";
}

const OsFacts& os_facts() {
  // A function-local static is initialised once, even when several threads make the first call
  // together, and the reference stays valid for the rest of the run.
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
    // The second location is tried only when the first cannot be opened. If neither opens, the
    // text stays empty and the version becomes "Unknown".
    if (!in) in.open("/usr/lib/os-release");
    std::stringstream ss;
    ss << in.rdbuf();
    f.version = os_version_from_release(ss.str());
    return f;
  }();
  return facts;
}

std::string opener_argument(std::string_view target) {
  // Emptiness is tested first because front() on an empty view is undefined. "-x" becomes "./-x";
  // other targets pass unchanged.
  if (!target.empty() && target.front() == '-') return "./" + std::string(target);
  return std::string(target);
}

int start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return EINVAL;
  // One descriptor serves all three streams, so it is opened for reading and writing. O_CLOEXEC
  // keeps it out of programs that other threads start meanwhile. It must stay open until
  // start_program has returned.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return errno;
  ChildProgram child;
  child.program = argv[0];
  child.search_path = host_search_path();
  child.argv = argv;
  child.stdin_fd = child.stdout_fd = child.stderr_fd = null_fd;
  child.own_session = true;
  child.close_other_files = true;
  child.detached = true;
  auto started = start_program(child);
  ::close(null_fd);
  // The error number comes from the result, not from errno, which the close above may have
  // changed.
  return started.ok() ? 0 : started.error().number;
}

int start_relaunch(const std::vector<std::string>& argv) {
  // Guards argv[0] below, which does not exist in an empty list.
  if (argv.empty()) return EINVAL;
  ChildProgram child;
  child.program = argv[0];
  child.search_path = host_search_path();
  child.argv = argv;
  // The streams stay the host's (-1) and so does the session: a user who ran
  // the host from a terminal keeps its successor there.
  child.close_other_files = true;
  child.detached = true;
  auto started = start_program(child);
  return started.ok() ? 0 : started.error().number;
}

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  // A zero result is success; any other value is an error number that os_error turns into the
  // failure.
  if (int err = start_detached(argv)) return os_error(err);
  return success();
}

namespace {
// Neither variable has a lock, so both are to be written before other threads read them.
std::string g_exe;
std::vector<std::string> g_args;
}  // namespace

// Falls back to argv[0] when the link cannot be read; that may be a relative path or a bare name.
// With no arguments at all the path stays empty, and executable_folder then asks the system again.
void record_launch(int argc, char** argv) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  g_exe = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : (argc > 0 ? argv[0] : "");
  // Cleared first so that a repeated call replaces the list instead of appending to it.
  g_args.clear();
  for (int i = 1; i < argc; ++i) g_args.emplace_back(argv[i]);
}

void set_executable_path(std::string path) { g_exe = std::move(path); }

// Returns a reference to the live variable, so a later set_executable_path shows through it; copy
// the text to keep the earlier value.
const std::string& executable_path() { return g_exe; }
const std::vector<std::string>& launch_arguments() { return g_args; }

}  // namespace folian::platform
