#include "services/fs/fs_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "config/access/authority.h"
#include "framework/app.h"
#include "framework/args.h"
#include "services/framework_ns/base_dirs.h"
#include "services/fs/fs_disk.h"
#include "support/file_write.h"
#include "support/url.h"
#include "support/utf8.h"

namespace folian {

namespace {

// The path as the system will reach it: every symbolic link followed (a
// dangling one too, up to a bounded number of hops), the deepest existing
// folder in canonical form and the names that do not exist yet after it.
// Judging only the path as written would let a write through a linked folder,
// or through a link that points at a file still to be made, land outside the
// scope. Nothing when no ancestor resolves.
std::optional<std::string> resolve_links(std::string path, int hops = 0) {
  constexpr int kMaxHops = 40;
  for (;;) {
    // The usual case: the whole path exists and realpath settles it. The buffer it allocates is
    // the caller's to free.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string out = real;
      std::free(real);
      return out;
    }
    // realpath also fails for a dangling link, so the link is read by hand and the loop starts
    // again with its target.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // Bounds chains and cycles of links. The count is passed into the recursion below, so links
      // met in parent folders draw on the same allowance.
      if (++hops > kMaxHops) return std::nullopt;
      char buf[PATH_MAX];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
      if (n <= 0) return std::nullopt;
      std::string target(buf, static_cast<std::size_t>(n));
      // A relative target counts from the folder of the link: "/a/l" pointing at "b" becomes
      // "/a/b".
      if (target.front() != '/') target = path.substr(0, path.rfind('/') + 1) + target;
      path = std::move(target);
      continue;
    }
    // Not there yet: resolve the folder that should hold it.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string name = path.substr(slash + 1);
    auto parent = resolve_links(slash == 0 ? "/" : path.substr(0, slash), hops);
    if (!parent) return std::nullopt;
    if (name.empty() || name == ".") return parent;
    // Steps up from the resolved parent, not from the text: parent "/a/b" gives "/a". The minimum
    // of one character keeps "/" when the parent is "/a".
    if (name == "..") return parent->substr(0, std::max<std::size_t>(1, parent->rfind('/')));
    // The root already ends in a slash, so it is left out to avoid "//name".
    return (*parent == "/" ? "" : *parent) + "/" + name;
  }
}

// Compares whole components: "a/../b" is found, "a..b" is not. The loop runs while i <= size so
// that an empty last component, as after a trailing slash, simply ends it.
bool has_dotdot(std::string_view p) {
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// A file the page opened; closed when the resource is released.
struct FsFile {
  explicit FsFile(int f) : fd(f) {}
  ~FsFile() {
    if (fd >= 0) ::close(fd);
  }
  std::mutex mutex;
  int fd;
};

struct FsLines {
  explicit FsLines(int f) : file(f) {}
  FsFile file;
  std::string buffer;
  std::size_t start = 0;    // where the next line begins in buffer
  std::size_t scanned = 0;  // buffer before this holds no line feed after start
  bool eof = false;
};

Json file_info(const struct stat& st, bool is_symlink) {
  // Milliseconds since the epoch: 2 s and 500000000 ns give 2500.
  auto ms = [](const timespec& t) { return Json(static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000); };
  Json j = Json::object();
  j["isFile"] = S_ISREG(st.st_mode) != 0;
  j["isDirectory"] = S_ISDIR(st.st_mode) != 0;
  j["isSymlink"] = is_symlink;
  j["size"] = static_cast<std::uint64_t>(st.st_size);
  j["mtime"] = ms(st.st_mtim);
  j["atime"] = ms(st.st_atim);
  j["birthtime"] = nullptr;
  // Read-only means that no write bit is set for owner, group or others: 0444 is, 0644 is not.
  j["readonly"] = (st.st_mode & 0222) == 0;
  j["fileAttributes"] = nullptr;
  j["dev"] = static_cast<std::uint64_t>(st.st_dev);
  j["ino"] = static_cast<std::uint64_t>(st.st_ino);
  j["mode"] = static_cast<std::uint32_t>(st.st_mode);
  j["nlink"] = static_cast<std::uint64_t>(st.st_nlink);
  j["uid"] = static_cast<std::uint32_t>(st.st_uid);
  j["gid"] = static_cast<std::uint32_t>(st.st_gid);
  j["rdev"] = static_cast<std::uint64_t>(st.st_rdev);
  j["blksize"] = static_cast<std::uint64_t>(st.st_blksize);
  j["blocks"] = static_cast<std::uint64_t>(st.st_blocks);
  return j;
}

// A folder's content and then the folder, reached from the folder that holds
// it and never through a link: an entry that turns into a link on the way is
// removed as the link it is, and what it points at stays.
Result<void> remove_tree_at(int folder, const std::string& name) {
  int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOTDIR && errno != ELOOP) return os_error(errno);
    if (::unlinkat(folder, name.c_str(), 0) != 0) return os_error(errno);
    return success();
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  Result<void> r = success();
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      r = os_error(errno);
      break;
    }
    if (S_ISDIR(st.st_mode)) r = remove_tree_at(::dirfd(d), n);
    else if (::unlinkat(::dirfd(d), n.c_str(), 0) != 0 && errno != ENOENT) r = os_error(errno);
    if (!r.ok()) break;
  }
  ::closedir(d);
  if (!r.ok()) return r;
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return os_error(errno);
  return success();
}

std::uint64_t tree_size_at(int folder, const std::string& name) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  std::uint64_t total = 0;
  int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  if (DIR* d = ::fdopendir(fd)) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") total += tree_size_at(::dirfd(d), n);
    }
    ::closedir(d);
  } else {
    ::close(fd);
  }
  return total;
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped. An
// interrupted call is repeated; another error ends the loop with part of the data possibly
// written.
Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return success();
}

ssize_t read_some(int fd, void* into, std::size_t size) {
  ssize_t n;
  do n = ::read(fd, into, size); while (n < 0 && errno == EINTR);
  return n;
}

// The whole content of fd, in a buffer made for the `expected` bytes the file
// held when it was opened: read in place, never grown and moved unless the
// file grew meanwhile.
Result<Bytes> read_all(int fd, std::size_t expected) {
  Bytes out(expected);
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      // Full: look for the end through a small buffer before making room.
      std::uint8_t probe[16384];
      ssize_t n = read_some(fd, probe, sizeof probe);
      if (n < 0) return os_error(errno);
      if (n == 0) break;
      out.reserve(std::max<std::size_t>(out.size() * 2, 65536));
      out.insert(out.end(), probe, probe + n);
      filled = out.size();
      out.resize(out.capacity());
      continue;
    }
    ssize_t n = read_some(fd, out.data() + filled, out.size() - filled);
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return out;
}

// Everything of `in` onto `out`, through a buffer of its own size.
enum class CopySide { read, write };
Result<void> copy_all(int in, int out, CopySide* failed) {
  constexpr std::size_t kChunk = 1 << 20;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kChunk]);
  for (;;) {
    ssize_t n = read_some(in, buffer.get(), kChunk);
    if (n < 0) {
      *failed = CopySide::read;
      return os_error(errno);
    }
    if (n == 0) return success();
    if (auto w = write_all(out, buffer.get(), static_cast<std::size_t>(n)); !w.ok()) {
      *failed = CopySide::write;
      return w;
    }
  }
}

struct OpenFlags {
  bool read = false, write = false, append = false, truncate = false, create = false, create_new = false;
  std::optional<std::uint32_t> mode;
};

// Append implies writing, so read with append gives O_RDWR | O_APPEND. Create_new takes precedence
// over create and adds O_EXCL, which makes the open fail when the file is already there.
int to_posix(const OpenFlags& f) {
  int flags = O_CLOEXEC;
  bool w = f.write || f.append;
  flags |= f.read && w ? O_RDWR : (w ? O_WRONLY : O_RDONLY);
  if (f.append) flags |= O_APPEND;
  if (f.truncate) flags |= O_TRUNC;
  if (f.create_new) flags |= O_CREAT | O_EXCL;
  else if (f.create) flags |= O_CREAT;
  return flags;
}

// The call's "options" argument: absent or null is no options; anything but an
// object fails as an argument of the wrong type.
Result<Json> options_of(const Invocation& call) {
  const Json* body = call.json();
  if (!body || !body->is_object()) return Json::object();
  auto it = body->find("options");
  if (it == body->end() || it->is_null()) return Json::object();
  if (!it->is_object())
    return error(args::invalid_args("options", call.command,
                                    "invalid type: " + args::describe(*it) + ", expected a map"));
  return *it;
}

using args::option;

Result<std::optional<int>> base_dir_of(const Invocation& call, const Json& options, const char* key) {
  FOLIAN_TRY(auto dir, option<std::uint16_t>(call, options, key));
  if (!dir) return std::optional<int>{};
  return std::optional<int>(*dir);
}

Result<OpenFlags> open_flags(const Invocation& call, const Json& options) {
  OpenFlags f;
  auto flag = [&](const char* key, bool& out) -> Result<void> {
    FOLIAN_TRY(auto value, option<bool>(call, options, key));
    if (value) out = *value;
    return success();
  };
  FOLIAN_TRY_VOID(flag("read", f.read));
  FOLIAN_TRY_VOID(flag("write", f.write));
  FOLIAN_TRY_VOID(flag("append", f.append));
  FOLIAN_TRY_VOID(flag("truncate", f.truncate));
  FOLIAN_TRY_VOID(flag("create", f.create));
  FOLIAN_TRY_VOID(flag("createNew", f.create_new));
  FOLIAN_TRY(f.mode, option<std::uint32_t>(call, options, "mode"));
  if (!f.read && !f.write && !f.append) f.read = true;
  return f;
}

// The options of a write, from its "options" header. A header that is absent,
// does not parse, or holds a member of the wrong type gives the defaults, all
// of them: the header is read as one whole.
struct WriteOptions {
  std::optional<int> base_dir;
  bool append = false, create = true, create_new = false;
  mode_t mode = 0666;
};

WriteOptions write_options(const HeaderList& headers) {
  auto o = find_header(headers, "options");
  if (!o) return {};
  for (char ch : *o)
    if (ch != '\t' && (ch < 0x20 || ch > 0x7e)) return {};
  Json parsed = Json::parse(*o, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  WriteOptions out;
  auto member = [&](const char* key) -> const Json* {
    auto it = parsed.find(key);
    return it == parsed.end() || it->is_null() ? nullptr : &*it;
  };
  bool ok = true;
  if (const Json* v = member("baseDir")) {
    auto dir = args::Decode<std::uint16_t>::from(*v);
    ok = ok && dir.ok() && valid_base_directory(dir.value());
    if (ok) out.base_dir = dir.value();
  }
  auto flag = [&](const char* key, bool& into) {
    if (const Json* v = member(key)) {
      if (v->is_boolean()) into = v->get<bool>();
      else ok = false;
    }
  };
  flag("append", out.append);
  flag("create", out.create);
  flag("createNew", out.create_new);
  if (const Json* v = member("mode")) {
    auto mode = args::Decode<std::uint32_t>::from(*v);
    ok = ok && mode.ok();
    if (ok) out.mode = static_cast<mode_t>(mode.value());
  }
  return ok ? out : WriteOptions{};
}

// Whether a length fits the system's file offsets; a larger one fails as the
// system fails a file that large.
bool fits_off_t(const std::optional<std::uint64_t>& len) {
  if (!len || *len <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return true;
  errno = EFBIG;
  return false;
}

}  // namespace

std::size_t fs_read_room(int fd, std::uint32_t wanted) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::min<std::size_t>(wanted, kFsUnsizedReadChunk);
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || at >= st.st_size) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(st.st_size - at)));
}

std::optional<std::string> fs_judged_path(const std::string& path) {
  // A relative path (no base folder made it absolute) names no permitted
  // file: the host's working folder is nobody's choice.
  if (path.empty() || path.front() != '/') return std::nullopt;
  // No file has a name with a NUL byte or longer than the system takes; the
  // bound also keeps the walk over the path's folders short.
  if (path.size() >= PATH_MAX || path.find('\0') != std::string::npos) return std::nullopt;
  return resolve_links(path);
}

FsScopeEntry make_fs_scope_entry(const Json& value, const std::string& identifier) {
  std::string text;
  if (value.is_string()) text = value.get<std::string>();
  else if (value.is_object() && value.contains("path") && value["path"].is_string()) text = value["path"].get<std::string>();
  else return {};
  // The first component may be a base-folder variable.
  std::string first = text.substr(0, text.find('/'));
  std::string rest = first.size() < text.size() ? text.substr(first.size()) : "";
  if (!first.empty() && first.front() == '$') {
    auto dir = base_directory_variable(first);
    if (!dir) return {};
    auto folder = resolve_base_directory(*dir, identifier);
    if (!folder.ok()) return {};
    // Paths are judged in canonical form, so a base folder reached through a
    // link (a Downloads folder on another disk) must be too.
    // The folder's name is a path, not a pattern: a home folder named "g[1]"
    // must not match "g1".
    text = literal_path_glob(resolve_links(folder.value()).value_or(folder.value())) + rest;
  }
  // ".." components are dropped.
  std::string cleaned;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    std::string comp = text.substr(i, j - i);
    if (comp != "..") {
      if (i > 0) cleaned += '/';
      cleaned += comp;
    }
    i = j + 1;
  }
  return FsScopeEntry{PathGlob(cleaned)};
}

// Turns a path or file URL from the page into text for the system, without touching the disk for
// the path itself. The result is not yet judged; callers pass it to check before use.
Result<std::string> FsService::resolve_path(const Json& path, std::optional<int> base_dir,
                                            const std::string& identifier) {
  if (!path.is_string()) return error("invalid type: " + args::describe(path) + ", expected a string");
  std::string text = path.get<std::string>();
  std::string resolved;
  // A one-letter scheme is taken for a plain path, so a text such as "c:/x" is not mistaken for a
  // URL.
  if (auto url = Url::parse(text); url && url->scheme().size() > 1) {
    if (url->scheme() != "file" || !(url->hostname().empty() || url->hostname() == "localhost"))
      return error("URL is not a valid path");
    for (const auto& seg : url->path_segments()) resolved += "/" + percent_decode(seg);
    if (resolved.empty()) resolved = "/";
  } else {
    if (has_dotdot(text))
      return error("Unsafe PathBuf: cannot traverse directory, rewrite the path without the use of `../`");
    resolved = text;
  }
  if (base_dir) {
    if (!valid_base_directory(*base_dir)) return error("unknown path");
    FOLIAN_TRY(std::string folder, resolve_base_directory(static_cast<BaseDirectory>(*base_dir), identifier));
    // An absolute path keeps its place and ignores the base folder, though the folder's number
    // must still be valid and resolve.
    if (resolved.empty() || resolved.front() != '/') resolved = folder + "/" + resolved;
  }
  return resolved;
}

void FsPickedPaths::allow(const std::string& path, bool recursive) {
  // A picked name may hold glob characters; they stand for themselves.
  std::string literal = literal_path_glob(path);
  std::lock_guard lock(mutex_);
  globs_.emplace_back(literal);
  if (recursive) globs_.emplace_back(literal + (literal.ends_with("/") ? "**" : "/**"));
}

bool FsPickedPaths::allows(const std::string& target) const {
  std::lock_guard lock(mutex_);
  for (const auto& g : globs_)
    if (g.matches(target)) return true;
  return false;
}

Result<void> FsService::setup(App& app, const Json& /*settings*/) {
  app.states().manage<FsPickedPaths>(picked_);
  return success();
}

Result<std::string> FsService::judge(App& app, const Invocation& call, const std::string& path) {
  // A path is judged by where it leads: symbolic links followed, canonically.
  auto judged = fs_judged_path(path);
  if (!judged) return error("forbidden path: " + path);
  FOLIAN_TRY_VOID(allows(app, call, *judged, path));
  return std::move(*judged);
}

Result<void> FsService::check(App& app, const Invocation& call, const std::string& path) {
  FOLIAN_TRY_VOID(judge(app, call, path));
  return success();
}

Result<void> FsService::allows(App& app, const Invocation& call, const std::string& target, const std::string& shown) {
  auto any = [&](const std::vector<FsScopeEntry>& entries) {
    for (const auto& e : entries)
      if (e.pattern && e.pattern->matches(target)) return true;
    return false;
  };
  bool allowed = false;
  if (provider_) {
    FOLIAN_TRY(FsScope scope, provider_(app, call));
    if (any(scope.deny)) return error("forbidden path: " + shown);
    allowed = any(scope.allow);
  } else if (app.context().access) {
    const std::string& id = app.config().identifier;
    auto convert = [&](const access::ScopeValue& v) -> Result<FsScopeEntry> { return make_fs_scope_entry(v, id); };
    FOLIAN_TRY(auto global, app.context().access->global_scope_for<FsScopeEntry>("fs", convert));
    FOLIAN_TRY(auto command, app.context().access->command_scope_for<FsScopeEntry>(call.grants, convert));
    if (any(global->deny) || any(command.deny)) return error("forbidden path: " + shown);
    allowed = any(global->allow) || any(command.allow);
  }
  if (allowed || picked_->allows(target)) return success();
  return error("forbidden path: " + shown);
}

void FsService::exit(App& app) { writes_.finish(app.platform().clock(), kExitWriteBound); }

namespace {

using fsdisk::UniqueFd;

// A step on the disk either answered the call, or found a link on its way
// that was not there when the path was judged: then the path is judged anew.
enum class Step { done, again };
// How often a path is judged anew before the link that keeps turning up is
// reported as the step's failure.
constexpr int kJudgements = 8;

// What no errno names: the commands that read or write a whole file by its
// path take regular files only, since a named pipe, a socket or a device has
// no end to read to and would hold the call for as long as it pleases.
constexpr std::string_view kNotRegularFile = "not a regular file";

std::string join_path(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The stem of a temporary beside `name` in its folder: hidden, and telling
// what it is for, should a crash ever leave one behind; short enough for the
// system's name limit whatever the name's length.
std::string temporary_stem(const std::string& name) { return "." + name.substr(0, 200) + ".tmp-"; }

// A descriptor opened without blocking (a named pipe with no writer would
// hold the open for ever) goes back to blocking for a regular file; others
// stay as they are, so that reading them answers at once.
void block_if_regular(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// An entry of a folder as the commands that act on it (and not on what a link
// there leads to) see it: the folder opened with no link on the way, and the
// entry looked at without following it.
struct Entry {
  UniqueFd folder;       // invalid when the folder could not be opened (folder_error)
  int folder_error = 0;  // errno
  bool changed = false;  // a link turned up on the way to the folder
  std::string name;
  bool exists = false;
  int stat_error = 0;    // errno, when it does not exist
  struct stat st {};

  int error() const { return folder ? stat_error : folder_error; }
  // Whether the entry is still the one looked at: the same file, of the same
  // kind. Another process may have put something else under its name since.
  bool unchanged() const {
    struct stat now;
    return ::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino && (now.st_mode & S_IFMT) == (st.st_mode & S_IFMT);
  }
};

// One call of the file service as its handler sees it, with the steps that
// many of its commands share.
struct FsCall {
  FsCall(FsService& service, App& app, Invocation& call)
      : fs(service),
        app(app),
        c(call),
        id(app.config().identifier),
        resources(app.webview_resources(call.webview_label)),
        options_r(options_of(call)),
        options(options_r.ok() ? options_r.value() : no_options()) {}

  static const Json& no_options() {
    static const Json kNoOptions = Json::object();
    return kNoOptions;
  }

  // A path argument resolved with its base folder, not yet judged.
  Result<std::string> path_arg(const char* key, const char* base_key = "baseDir") {
    FOLIAN_TRY(Json arg, args::get<Json>(c, key));
    if (!options_r.ok()) return error(options_r.error());
    FOLIAN_TRY(auto base_dir, base_dir_of(c, options, base_key));
    return FsService::resolve_path(arg, base_dir, id);
  }

  // The judged path of `path`, or the refusal.
  Result<std::string> judged(const std::string& path) {
    FOLIAN_TRY(std::string judged, fs.judge(app, c, path));
    fs.after_judgement(judged);
    return judged;
  }

  // Runs act(judged path, last try) until it answers: act reaches the file by
  // the judged path, following no link, and asks for another judgement when a
  // link has turned up on the way since.
  template <class Act>
  void on_judged(const std::string& path, Act act) {
    for (int attempt = 1;; ++attempt) {
      auto j = judged(path);
      if (!j.ok()) return fail(j.error());
      if (act(j.value(), attempt == kJudgements) == Step::done) return;
    }
  }

  // The entry `path` names, judged: by what it leads to when it is a link
  // (the link's target, canonically), else by its own place.
  Result<Entry> entry(const std::string& path) {
    // What fs_judged_path refuses (relative paths, NUL bytes, overlong ones)
    // is refused here in the same words.
    if (!fs_judged_path(path)) return error("forbidden path: " + path);
    auto [parent, name] = fsdisk::split_path(fsdisk::tidy_path(path));
    auto folder = fs_judged_path(parent);
    if (!folder) return error("forbidden path: " + path);
    Entry e;
    e.name = name.empty() ? "." : name;
    std::string target = join_path(*folder, name);
    e.folder.reset(fsdisk::open_folder(*folder));
    if (!e.folder) {
      e.folder_error = errno;
      e.changed = errno == ELOOP;
    } else if (::fstatat(e.folder.get(), e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.exists = true;
      if (S_ISLNK(e.st.st_mode)) {
        char buf[PATH_MAX];
        ssize_t n = ::readlinkat(e.folder.get(), e.name.c_str(), buf, sizeof buf - 1);
        if (n <= 0) return error("forbidden path: " + path);  // an unreadable link fails every test
        std::string link(buf, static_cast<std::size_t>(n));
        auto led = fs_judged_path(link.front() == '/' ? link : join_path(*folder, link));
        if (!led) return error("forbidden path: " + path);
        target = std::move(*led);
      }
    } else {
      e.stat_error = errno;
    }
    FOLIAN_TRY_VOID(fs.allows(app, c, target, path));
    fs.after_judgement(target);
    return e;
  }

  // Runs act(entry, last try) until it answers, as on_judged does.
  template <class Act>
  void on_entry(const std::string& path, Act act) {
    for (int attempt = 1;; ++attempt) {
      bool last = attempt == kJudgements;
      auto e = entry(path);
      if (!e.ok()) return fail(e.error());
      if (e.value().changed && !last) continue;
      if (act(e.value(), last) == Step::done) return;
    }
  }

  Result<std::shared_ptr<FsFile>> file_of() {
    FOLIAN_TRY(ResourceId rid, args::get<ResourceId>(c, "rid"));
    auto f = resources.get<FsFile>(rid);
    if (!f) return error("resource id " + std::to_string(rid) + " is invalid");
    return f;
  }

  // The answer is kept until the handler has returned and let go of every
  // descriptor it opened: when the page hears back, the call holds nothing
  // (a named pipe it opened has no reader left, say).
  void fail(const std::string& m) { answer = CommandReply::failure(m); }
  void ok(const Json& value) { answer = CommandReply::ok(value); }
  void ok_bytes(Bytes data) { answer = CommandReply::ok_bytes(std::move(data)); }
  void send() {
    if (answer) c.reply.reply(std::move(*answer));
  }
  // Fails with `m` and says the step answered.
  Step failed(const std::string& m) {
    fail(m);
    return Step::done;
  }

  FsService& fs;
  App& app;
  Invocation& c;
  const std::string& id;
  ResourceTable& resources;
  Result<Json> options_r;
  const Json& options;
  std::optional<CommandReply> answer;
};

// Whether a failed step is worth another judgement: a link on the way that
// the judged path did not have.
bool link_turned_up(bool last) { return errno == ELOOP && !last; }

// A whole file written at a judged path: into a temporary beside it, flushed,
// then renamed over it, so that whoever looks (a reader, the next start after
// a cut) finds the old content or the whole new one, never a part.
struct WholeWrite {
  const std::string& shown;  // the path the messages name
  bool create = true;
  bool create_new = false;
  mode_t new_mode = 0666;  // a new file's permission bits (the umask applies)
  // Fills `out`; the error is the page's whole message.
  std::function<Result<void>(int out)> fill;
  // The page's message for a failure of the write itself.
  std::function<std::string(const std::string& system_error)> write_failed;
};

Step write_whole(FsCall& x, FsWrites::Ticket& ticket, const std::string& judged, bool last, const WholeWrite& w) {
  auto open_failed = [&](std::string_view text) {
    return x.failed("failed to open file at path: " + w.shown + " with error: " + std::string(text));
  };
  // Plain names, not a structured binding: the lambdas below use them.
  const auto where = fsdisk::split_path(judged);
  const std::string& dir = where.first;
  const std::string& name = where.second;
  if (name.empty()) return open_failed(os_error_text(EISDIR));
  UniqueFd folder(fsdisk::open_folder(dir));
  if (!folder) return link_turned_up(last) ? Step::again : open_failed(os_error_text(errno));

  // What is there now, opened for writing but left as it is: whether the page
  // may write it at all (a read-only file stays refused), and what it is.
  UniqueFd old(::openat(folder.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (old) {
    if (::fstat(old.get(), &st) != 0) return open_failed(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return open_failed(kNotRegularFile);
  } else if (link_turned_up(last)) {
    return Step::again;
  } else if (errno == ENXIO) {
    return open_failed(kNotRegularFile);  // a named pipe nobody reads, a device without its driver
  } else if (errno != ENOENT) {
    return open_failed(os_error_text(errno));
  }
  const bool exists = static_cast<bool>(old);
  if (exists && w.create_new) return open_failed(os_error_text(EEXIST));
  if (!exists && !w.create && !w.create_new) return open_failed(os_error_text(ENOENT));

  auto in_place = [&]() {
    // Where no replacement can stand in for the file: it is written where it is.
    if (::ftruncate(old.get(), 0) != 0) return x.failed(w.write_failed(os_error_text(errno)));
    auto filled = w.fill(old.get());
    if (!filled.ok()) return x.failed(filled.error());
    x.ok(nullptr);
    return Step::done;
  };
  // A file with other names keeps them all leading to the new content; one of
  // another owner keeps its owner.
  if (exists && (st.st_nlink > 1 || st.st_uid != ::geteuid())) return in_place();

  std::string temp;
  UniqueFd out(create_fresh_file_at(folder.get(), temporary_stem(name), exists ? 0600 : w.new_mode, temp));
  if (!out) {
    // A folder the page may not add to, holding a file it may write.
    if (exists && (errno == EACCES || errno == EPERM)) return in_place();
    return open_failed(os_error_text(errno));
  }
  ticket.set_temporary(folder.get(), temp);
  if (exists) {
    // The replacement keeps the file's permissions and group (its owner is
    // this user's already; another owner's file is written in place).
    (void)::fchown(out.get(), static_cast<uid_t>(-1), st.st_gid);
    (void)::fchmod(out.get(), st.st_mode & 07777);
  }
  auto filled = w.fill(out.get());
  if (filled.ok() && ::fdatasync(out.get()) != 0) filled = error(w.write_failed(os_error_text(errno)));
  out.reset();
  if (!filled.ok()) {
    ticket.drop_temporary();
    return x.failed(filled.error());
  }
  x.fs.after_write();

  int replace_error = 0;
  auto replaced = ticket.replace([&] {
    int rc;
    if (w.create_new) {
      rc = ::renameat2(folder.get(), temp.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: a new name for the
        // temporary fails just as well when the name is taken.
        rc = ::linkat(folder.get(), temp.c_str(), folder.get(), name.c_str(), 0);
        if (rc == 0) ::unlinkat(folder.get(), temp.c_str(), 0);
      }
    } else {
      rc = ::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str());
    }
    replace_error = rc == 0 ? 0 : errno;
    return rc == 0;
  });
  if (replaced == FsWrites::Replaced::done) {
    x.ok(nullptr);
    return Step::done;
  }
  ticket.drop_temporary();
  if (replaced == FsWrites::Replaced::abandoned) return x.failed(w.write_failed("the host ended before the write"));
  if (replace_error == EEXIST) return open_failed(os_error_text(EEXIST));
  return x.failed(w.write_failed(os_error_text(replace_error)));
}

void write_file(FsCall& x) {
  Invocation& c = x.c;
  // The body stays where the bridge put it: a raw body of a gigabyte is
  // written from there, never copied.
  Bytes from_array;
  const Bytes* data = nullptr;
  if (c.has_bytes()) {
    data = &std::get<Bytes>(c.body);
  } else {
    const Json& body = *c.json();
    bool ok = body.is_array();
    if (ok) {
      from_array.reserve(body.size());
      for (const auto& b : body) {
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
          ok = false;
          break;
        }
        from_array.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
      }
    }
    if (!ok) return x.fail("unexpected invoke body");
    data = &from_array;
  }
  auto header = find_header(c.headers, "path");
  if (!header) return x.fail("missing file path");
  std::string decoded = percent_decode(*header);
  if (!is_well_formed_utf8(decoded)) return x.fail("path is not a valid UTF-8");
  WriteOptions opts = write_options(c.headers);
  auto resolved = FsService::resolve_path(Json(decoded), opts.base_dir, x.id);
  if (!resolved.ok()) return x.fail(resolved.error());
  const std::string& path = resolved.value();

  auto write_failed = [&](const std::string& e) {
    return "failed to write bytes to file at path: " + path + " with error: " + e;
  };
  // The body's start, then what the web view still holds of it, piece by
  // piece: written once, whatever the step that writes it.
  auto write_body = [&](int out) -> Result<void> {
    if (auto r = write_all(out, data->data(), data->size()); !r.ok()) return error(write_failed(r.error()));
    if (!c.body_rest) return success();
    constexpr std::size_t kPiece = 1 << 20;
    std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[kPiece]);
    for (;;) {
      auto n = c.body_rest->read(piece.get(), kPiece);
      if (!n.ok()) return error(write_failed(n.error()));
      if (n.value() == 0) return success();
      if (auto r = write_all(out, piece.get(), n.value()); !r.ok()) return error(write_failed(r.error()));
    }
  };
  auto ticket = x.fs.writes().begin();
  if (!ticket) return x.fail(write_failed("the host is ending"));
  x.on_judged(path, [&](const std::string& judged, bool last) {
    if (opts.append) {
      // Appending adds to what is there; it cannot go through a replacement.
      int flags = O_WRONLY | O_APPEND | O_NONBLOCK;
      if (opts.create_new) flags |= O_CREAT | O_EXCL;
      else if (opts.create) flags |= O_CREAT;
      UniqueFd fd(fsdisk::open_file(judged, flags, opts.mode));
      if (!fd) {
        if (link_turned_up(last)) return Step::again;
        int err = errno;
        return x.failed("failed to open file at path: " + path + " with error: " +
                        (err == ENXIO ? std::string(kNotRegularFile) : os_error_text(err)));
      }
      struct stat st;
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return x.failed("failed to open file at path: " + path + " with error: " + std::string(kNotRegularFile));
      block_if_regular(fd.get(), st);
      if (auto w = write_body(fd.get()); !w.ok()) return x.failed(w.error());
      x.ok(nullptr);
      return Step::done;
    }
    WholeWrite w{path, opts.create, opts.create_new, opts.mode,
                 [&](int out) -> Result<void> { return write_body(out); }, write_failed};
    return write_whole(x, *ticket, judged, last, w);
  });
}

// The commands on an open file: the file's lock is held while they run.
template <class Handler>
void with_file(FsCall& x, Handler handler) {
  auto file = x.file_of();
  if (!file.ok()) return x.fail(file.error());
  std::lock_guard lock(file.value()->mutex);
  handler(file.value()->fd);
}

void read(FsCall& x) {
  with_file(x, [&](int fd) {
    auto len = args::get<std::uint32_t>(x.c, "len");
    if (!len.ok()) return x.fail(len.error());
    // Room for what can be read, not for what was asked: the count is the
    // page's and may be anything up to 4 GiB.
    std::size_t room = fs_read_room(fd, len.value());
    Bytes out(room + 8);
    ssize_t n = read_some(fd, out.data(), room);
    if (n < 0) return x.fail("failed to read file with error: " + os_error_text(errno));
    out.resize(static_cast<std::size_t>(n));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(std::uint64_t(n) >> shift));
    return x.ok_bytes(std::move(out));
  });
}

void seek(FsCall& x) {
  with_file(x, [&](int fd) {
    auto offset = args::get<std::int64_t>(x.c, "offset");
    if (!offset.ok()) return x.fail(offset.error());
    auto whence = args::get<std::uint8_t>(x.c, "whence");
    if (!whence.ok()) return x.fail(whence.error());
    if (whence.value() > 2)
      return x.fail(args::invalid_args("whence", x.c.command,
                                       "invalid value: " + args::describe(Json(whence.value())) +
                                           ", expected 0 (start), 1 (current) or 2 (end)"));
    int w = whence.value() == 0 ? SEEK_SET : whence.value() == 1 ? SEEK_CUR : SEEK_END;
    off_t pos = ::lseek(fd, offset.value(), w);
    if (pos < 0) return x.fail("failed to seek file with error: " + os_error_text(errno));
    return x.ok(static_cast<std::uint64_t>(pos));
  });
}

void fstat(FsCall& x) {
  with_file(x, [&](int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return x.fail("failed to get metadata of file with error: " + os_error_text(errno));
    return x.ok(file_info(st, false));
  });
}

void ftruncate(FsCall& x) {
  with_file(x, [&](int fd) {
    auto len = args::optional<std::uint64_t>(x.c, "len");
    if (!len.ok()) return x.fail(len.error());
    if (!fits_off_t(len.value()) || ::ftruncate(fd, static_cast<off_t>(len.value().value_or(0))) != 0)
      return x.fail("failed to truncate file with error: " + os_error_text(errno));
    return x.ok(nullptr);
  });
}

// The data as a byte array.
void write(FsCall& x) {
  with_file(x, [&](int fd) {
    auto data = args::get<std::vector<std::uint8_t>>(x.c, "data");
    if (!data.ok()) return x.fail(data.error());
    auto w = write_all(fd, data.value().data(), data.value().size());
    if (!w.ok()) return x.fail("failed to write bytes to file with error: " + w.error());
    return x.ok(data.value().size());
  });
}

void read_text_file_lines_next(FsCall& x) {
  auto rid = args::get<ResourceId>(x.c, "rid");
  if (!rid.ok()) return x.fail(rid.error());
  auto lines = x.resources.get<FsLines>(rid.value());
  if (!lines) return x.fail("resource id " + std::to_string(rid.value()) + " is invalid");
  std::lock_guard lock(lines->file.mutex);
  // Each byte is searched once and moved at most once per chunk read, so
  // a file of one long line, or of very many, costs time in proportion
  // to its length.
  std::string& buffer = lines->buffer;
  for (;;) {
    auto nl = buffer.find('\n', std::max(lines->start, lines->scanned));
    if (nl != std::string::npos || (lines->eof && lines->start < buffer.size())) {
      std::size_t end = nl == std::string::npos ? buffer.size() : nl;
      std::size_t stop = end;
      if (stop > lines->start && buffer[stop - 1] == '\r') --stop;
      Bytes out(buffer.begin() + static_cast<std::ptrdiff_t>(lines->start),
                buffer.begin() + static_cast<std::ptrdiff_t>(stop));
      out.push_back(0);
      lines->start = nl == std::string::npos ? end : end + 1;
      lines->scanned = lines->start;
      return x.ok_bytes(std::move(out));
    }
    if (lines->eof) return x.ok_bytes(Bytes{1});
    lines->scanned = buffer.size();
    if (lines->start > 0) {
      buffer.erase(0, lines->start);
      lines->scanned -= lines->start;
      lines->start = 0;
    }
    char buf[65536];
    ssize_t n = read_some(lines->file.fd, buf, sizeof buf);
    if (n < 0) return x.fail("failed to read file with error: " + os_error_text(errno));
    if (n == 0) lines->eof = true;
    else buffer.append(buf, static_cast<std::size_t>(n));
  }
}

void rename(FsCall& x) {
  auto from = x.path_arg("oldPath", "oldPathBaseDir");
  if (!from.ok()) return x.fail(from.error());
  auto to = x.path_arg("newPath", "newPathBaseDir");
  if (!to.ok()) return x.fail(to.error());
  auto failed = [&](int err) {
    x.fail("failed to rename old path: " + from.value() + " to new path: " + to.value() +
           " with error: " + os_error_text(err));
  };
  for (int attempt = 1;; ++attempt) {
    bool last = attempt == kJudgements;
    auto old_entry = x.entry(from.value());
    if (!old_entry.ok()) return x.fail(old_entry.error());
    auto new_entry = x.entry(to.value());
    if (!new_entry.ok()) return x.fail(new_entry.error());
    Entry& o = old_entry.value();
    Entry& n = new_entry.value();
    if ((o.changed || n.changed) && !last) continue;
    if (!o.folder) return failed(o.folder_error);
    if (!n.folder) return failed(n.folder_error);
    if (!o.exists) return failed(o.stat_error);
    if (!o.unchanged()) {
      if (!last) continue;
      return failed(ENOENT);
    }
    if (::renameat(o.folder.get(), o.name.c_str(), n.folder.get(), n.name.c_str()) != 0) return failed(errno);
    return x.ok(nullptr);
  }
}

void copy_file(FsCall& x) {
  auto from = x.path_arg("fromPath", "fromPathBaseDir");
  if (!from.ok()) return x.fail(from.error());
  auto to = x.path_arg("toPath", "toPathBaseDir");
  if (!to.ok()) return x.fail(to.error());
  auto ticket = x.fs.writes().begin();
  auto write_failed = [&](const std::string& e) {
    return "failed to copy file to path: " + to.value() + " with error: " + e;
  };
  if (!ticket) return x.fail(write_failed("the host is ending"));
  for (int attempt = 1;; ++attempt) {
    bool last = attempt == kJudgements;
    auto source = x.judged(from.value());
    if (!source.ok()) return x.fail(source.error());
    auto target = x.judged(to.value());
    if (!target.ok()) return x.fail(target.error());
    UniqueFd in(fsdisk::open_file(source.value(), O_RDONLY | O_NONBLOCK));
    if (!in) {
      if (link_turned_up(last)) continue;
      return x.fail("failed to open file at path: " + from.value() + " with error: " + os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      std::string why = S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string(kNotRegularFile);
      return x.fail("failed to copy file from path: " + from.value() + " with error: " + why);
    }
    block_if_regular(in.get(), st);
    WholeWrite w{to.value(), true, false, static_cast<mode_t>(st.st_mode & 07777),
                 [&](int out) -> Result<void> {
                   CopySide side = CopySide::read;
                   auto r = copy_all(in.get(), out, &side);
                   if (r.ok()) return success();
                   if (side == CopySide::read)
                     return error("failed to copy file from path: " + from.value() + " with error: " + r.error());
                   return error(write_failed(r.error()));
                 },
                 write_failed};
    if (write_whole(x, *ticket, target.value(), last, w) == Step::done) return;
  }
}

void exists(FsCall& x) {
  auto path = x.path_arg("path");
  if (!path.ok()) return x.fail(path.error());
  x.on_entry(path.value(), [&](Entry& e, bool) {
    x.ok(e.exists);
    return Step::done;
  });
}

void open_with(FsCall& x, const std::string& path, const OpenFlags& f, bool lines) {
  x.on_judged(path, [&](const std::string& judged, bool last) {
    UniqueFd fd(fsdisk::open_file(judged, to_posix(f) | O_NONBLOCK, f.mode.value_or(0666)));
    if (!fd) {
      if (link_turned_up(last)) return Step::again;
      return x.failed("failed to open file at path: " + path + " with error: " + os_error_text(errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
      return x.failed("failed to open file at path: " + path + " with error: " + os_error_text(errno));
    if (lines && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return x.failed("failed to open file at path: " + path + " with error: " + std::string(kNotRegularFile));
    block_if_regular(fd.get(), st);
    int raw = fd.release();
    ResourceId rid =
        lines ? x.resources.add(std::make_shared<FsLines>(raw)) : x.resources.add(std::make_shared<FsFile>(raw));
    x.ok(rid);
    return Step::done;
  });
}

// The commands on the one path argument "path", resolved first.
template <class Handler>
void with_path(FsCall& x, Handler handler) {
  auto path = x.path_arg("path");
  if (!path.ok()) return x.fail(path.error());
  handler(path.value());
}

void create(FsCall& x) {
  with_path(x, [&](const std::string& path) {
    OpenFlags f;
    f.write = f.create = f.truncate = true;
    open_with(x, path, f, false);
  });
}

void open(FsCall& x) {
  with_path(x, [&](const std::string& path) {
    auto parsed = open_flags(x.c, x.options);
    if (!parsed.ok()) return x.fail(parsed.error());
    open_with(x, path, parsed.value(), false);
  });
}

void read_text_file_lines(FsCall& x) {
  with_path(x, [&](const std::string& path) {
    OpenFlags f;
    f.read = true;
    open_with(x, path, f, true);
  });
}

void read_file(FsCall& x) {
  with_path(x, [&](const std::string& path) {
    x.on_judged(path, [&](const std::string& judged, bool last) {
      UniqueFd fd(fsdisk::open_file(judged, O_RDONLY | O_NONBLOCK));
      if (!fd) {
        if (link_turned_up(last)) return Step::again;
        return x.failed("failed to open file at path: " + path + " with error: " + os_error_text(errno));
      }
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::string why = S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string(kNotRegularFile);
        return x.failed("failed to read file at path: " + path + " with error: " + why);
      }
      block_if_regular(fd.get(), st);
      auto data = read_all(fd.get(), static_cast<std::size_t>(st.st_size));
      if (!data.ok()) return x.failed("failed to read file at path: " + path + " with error: " + data.error());
      x.ok_bytes(std::move(data).value());
      return Step::done;
    });
  });
}

void mkdir(FsCall& x) {
  with_path(x, [&](const std::string& path) {
    auto mode_r = option<std::uint32_t>(x.c, x.options, "mode");
    if (!mode_r.ok()) return x.fail(mode_r.error());
    auto recursive_r = option<bool>(x.c, x.options, "recursive");
    if (!recursive_r.ok()) return x.fail(recursive_r.error());
    auto mode = static_cast<mode_t>(mode_r.value().value_or(0777));
    bool recursive = recursive_r.value().value_or(false);
    auto failed = [&](int err) {
      return x.failed("failed to create directory at path: " + path + " with error: " + os_error_text(err));
    };
    x.on_judged(path, [&](const std::string& judged, bool last) {
      if (!recursive) {
        auto [dir, name] = fsdisk::split_path(judged);
        UniqueFd folder(fsdisk::open_folder(dir));
        if (!folder) return link_turned_up(last) ? Step::again : failed(errno);
        if (::mkdirat(folder.get(), name.c_str(), mode) != 0) return failed(errno);
        x.ok(nullptr);
        return Step::done;
      }
      // Folder by folder from the top, each made where it is missing and
      // entered without following a link.
      UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      std::size_t i = 1;
      while (i < judged.size()) {
        std::size_t j = judged.find('/', i);
        if (j == std::string::npos) j = judged.size();
        std::string comp = judged.substr(i, j - i);
        i = j + 1;
        if (comp.empty()) continue;
        if (j == judged.size()) {
          if (::mkdirat(at.get(), comp.c_str(), mode) != 0 && errno != EEXIST) return failed(errno);
          break;
        }
        int next = ::openat(at.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
          if (::mkdirat(at.get(), comp.c_str(), mode) != 0 && errno != EEXIST) return failed(errno);
          next = ::openat(at.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
          int err = errno;
          struct stat st;
          if (err == ENOTDIR && ::fstatat(at.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISLNK(st.st_mode) && !last)
            return Step::again;
          return failed(err);
        }
        at.reset(next);
      }
      x.ok(nullptr);
      return Step::done;
    });
  });
}

void read_dir(FsCall& x) {
  with_path(x, [&](const std::string& path) {
    x.on_judged(path, [&](const std::string& judged, bool last) {
      auto failed = [&](int err) {
        return x.failed("failed to read directory at path: " + path + " with error: " + os_error_text(err));
      };
      UniqueFd fd(fsdisk::open_file(judged, O_RDONLY | O_DIRECTORY));
      if (!fd) return link_turned_up(last) ? Step::again : failed(errno);
      DIR* d = ::fdopendir(fd.get());
      if (!d) return failed(errno);
      fd.release();
      Json entries = Json::array();
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        bool have = ::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        entries.push_back(Json{{"name", n},
                               {"isDirectory", have && S_ISDIR(st.st_mode)},
                               {"isFile", have && S_ISREG(st.st_mode)},
                               {"isSymlink", have && S_ISLNK(st.st_mode)}});
      }
      ::closedir(d);
      x.ok(entries);
      return Step::done;
    });
  });
}

void remove(FsCall& x) {
  with_path(x, [&](const std::string& path) {
    auto recursive = option<bool>(x.c, x.options, "recursive");
    if (!recursive.ok()) return x.fail(recursive.error());
    x.on_entry(path, [&](Entry& e, bool last) {
      if (!e.exists)
        return x.failed("failed to get metadata of path: " + path + " with error: " + os_error_text(e.error()));
      // Only the entry that was judged is removed, not one put in its place since.
      if (!e.unchanged()) {
        if (!last) return Step::again;
        return x.failed("failed to remove path: " + path + " with error: " + os_error_text(ENOENT));
      }
      Result<void> r = success();
      if (S_ISDIR(e.st.st_mode)) {
        if (recursive.value().value_or(false)) r = remove_tree_at(e.folder.get(), e.name);
        else if (::unlinkat(e.folder.get(), e.name.c_str(), AT_REMOVEDIR) != 0) r = os_error(errno);
      } else if (::unlinkat(e.folder.get(), e.name.c_str(), 0) != 0) {
        r = os_error(errno);
      }
      if (!r.ok()) return x.failed("failed to remove path: " + path + " with error: " + r.error());
      x.ok(nullptr);
      return Step::done;
    });
  });
}

// stat follows a final symbolic link, lstat reports the link itself.
void stat_path(FsCall& x, bool follow) {
  with_path(x, [&](const std::string& path) {
    auto failed = [&](int err) {
      return x.failed("failed to get metadata of path: " + path + " with error: " + os_error_text(err));
    };
    if (!follow) {
      return x.on_entry(path, [&](Entry& e, bool) {
        if (!e.exists) return failed(e.error());
        x.ok(file_info(e.st, S_ISLNK(e.st.st_mode)));
        return Step::done;
      });
    }
    x.on_judged(path, [&](const std::string& judged, bool last) {
      UniqueFd fd(fsdisk::open_file(judged, O_PATH));
      if (!fd) return link_turned_up(last) ? Step::again : failed(errno);
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) return failed(errno);
      if (S_ISLNK(st.st_mode)) return last ? failed(ELOOP) : Step::again;
      x.ok(file_info(st, false));
      return Step::done;
    });
  });
}

void truncate(FsCall& x) {
  with_path(x, [&](const std::string& path) {
    auto len = args::optional<std::uint64_t>(x.c, "len");
    if (!len.ok()) return x.fail(len.error());
    auto failed = [&](const std::string& why) {
      return x.failed("failed to truncate file at path: " + path + " with error: " + why);
    };
    x.on_judged(path, [&](const std::string& judged, bool last) {
      if (!fits_off_t(len.value())) return failed(os_error_text(errno));
      // Anything but a regular file is answered as the system's truncate
      // answers it, whether or not a named pipe has a reader just then.
      UniqueFd fd(fsdisk::open_file(judged, O_WRONLY | O_NONBLOCK));
      if (!fd && link_turned_up(last)) return Step::again;
      if (!fd) return failed(os_error_text(errno == ENXIO ? EINVAL : errno));
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) return failed(os_error_text(errno));
      if (!S_ISREG(st.st_mode)) return failed(os_error_text(EINVAL));
      if (::ftruncate(fd.get(), static_cast<off_t>(len.value().value_or(0))) != 0) return failed(os_error_text(errno));
      x.ok(nullptr);
      return Step::done;
    });
  });
}

void size(FsCall& x) {
  with_path(x, [&](const std::string& path) {
    x.on_entry(path, [&](Entry& e, bool) {
      // Nothing there has no size: a 0 would read as an empty file.
      if (!e.exists)
        return x.failed("failed to get metadata of path: " + path + " with error: " + os_error_text(e.error()));
      x.ok(e.folder ? tree_size_at(e.folder.get(), e.name) : 0);
      return Step::done;
    });
  });
}

}  // namespace

CommandTable FsService::make_commands() {
  // Every command touches the disk, so all run on the blocking pool.
  auto blocking = [this](std::string_view name, void (*handler)(FsCall&), bool body_as_it_comes = false) {
    return CommandSpec{name, CommandThread::blocking,
                       [this, handler](App& app, Invocation& call) {
                         FsCall x(*this, app, call);
                         handler(x);
                         x.send();
                       },
                       body_as_it_comes};
  };
  return CommandTable{
      blocking("create", create),
      blocking("open", open),
      blocking("copy_file", copy_file),
      blocking("mkdir", mkdir),
      blocking("read_dir", read_dir),
      blocking("read", read),
      blocking("read_file", read_file),
      blocking("read_text_file", read_file),
      blocking("read_text_file_lines", read_text_file_lines),
      blocking("read_text_file_lines_next", read_text_file_lines_next),
      blocking("remove", remove),
      blocking("rename", rename),
      blocking("seek", seek),
      blocking("stat", [](FsCall& x) { stat_path(x, true); }),
      blocking("lstat", [](FsCall& x) { stat_path(x, false); }),
      blocking("fstat", fstat),
      blocking("truncate", truncate),
      blocking("ftruncate", ftruncate),
      blocking("write", write),
      // A written body goes from the web view to the file as it comes.
      blocking("write_file", write_file, true),
      blocking("write_text_file", write_file, true),
      blocking("exists", exists),
      blocking("size", size),
  };
}

}  // namespace folian
