#include "services/fs/fs_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstring>
#include <memory>
#include <optional>

#include "config/access/authority.h"
#include "framework/app.h"
#include "framework/args.h"
#include "services/framework_ns/base_dirs.h"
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
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string out = real;
      std::free(real);
      return out;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++hops > kMaxHops) return std::nullopt;
      char buf[PATH_MAX];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
      if (n <= 0) return std::nullopt;
      std::string target(buf, static_cast<std::size_t>(n));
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
    if (name == "..") return parent->substr(0, std::max<std::size_t>(1, parent->rfind('/')));
    return (*parent == "/" ? "" : *parent) + "/" + name;
  }
}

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
  auto ms = [](const timespec& t) { return Json(static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000); };
  Json j = Json::object();
  j["isFile"] = S_ISREG(st.st_mode) != 0;
  j["isDirectory"] = S_ISDIR(st.st_mode) != 0;
  j["isSymlink"] = is_symlink;
  j["size"] = static_cast<std::uint64_t>(st.st_size);
  j["mtime"] = ms(st.st_mtim);
  j["atime"] = ms(st.st_atim);
  j["birthtime"] = nullptr;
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

Result<void> remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return os_error(errno);
    return success();
  }
  DIR* d = ::opendir(path.c_str());
  if (!d) return os_error(errno);
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    auto r = remove_tree(path + "/" + n);
    if (!r.ok()) {
      ::closedir(d);
      return r;
    }
  }
  ::closedir(d);
  if (::rmdir(path.c_str()) != 0) return os_error(errno);
  return success();
}

std::uint64_t tree_size(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  std::uint64_t total = 0;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") total += tree_size(path + "/" + n);
    }
    ::closedir(d);
  }
  return total;
}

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

Result<Bytes> read_all(int fd) {
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

struct OpenFlags {
  bool read = false, write = false, append = false, truncate = false, create = false, create_new = false;
  std::optional<std::uint32_t> mode;
};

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

Result<std::string> FsService::resolve_path(const Json& path, std::optional<int> base_dir,
                                            const std::string& identifier) {
  if (!path.is_string()) return error("invalid type: " + args::describe(path) + ", expected a string");
  std::string text = path.get<std::string>();
  std::string resolved;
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

Result<void> FsService::check(App& app, const Invocation& call, const std::string& path) {
  FsScope scope;
  if (provider_) {
    FOLIAN_TRY(scope, provider_(app, call));
  } else if (app.context().access) {
    const std::string& id = app.config().identifier;
    auto convert = [&](const access::ScopeValue& v) -> Result<FsScopeEntry> { return make_fs_scope_entry(v, id); };
    FOLIAN_TRY(auto global, app.context().access->global_scope_for<FsScopeEntry>("fs", convert));
    FOLIAN_TRY(auto command, app.context().access->command_scope_for<FsScopeEntry>(call.grants, convert));
    scope.allow = global->allow;
    scope.allow.insert(scope.allow.end(), command.allow.begin(), command.allow.end());
    scope.deny = global->deny;
    scope.deny.insert(scope.deny.end(), command.deny.begin(), command.deny.end());
  }

  // A path is judged by where it leads: symbolic links followed, canonically.
  auto judged = fs_judged_path(path);
  if (!judged) return error("forbidden path: " + path);
  const std::string target = std::move(*judged);

  auto any = [&](const std::vector<FsScopeEntry>& entries) {
    for (const auto& e : entries)
      if (e.pattern && e.pattern->matches(target)) return true;
    return false;
  };
  if (any(scope.deny)) return error("forbidden path: " + path);
  if (any(scope.allow)) return success();
  if (picked_->allows(target)) return success();
  return error("forbidden path: " + path);
}

namespace {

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

  // A path argument resolved and checked against the scope.
  Result<std::string> checked_path(const char* key, const char* base_key = "baseDir") {
    FOLIAN_TRY(Json arg, args::get<Json>(c, key));
    if (!options_r.ok()) return error(options_r.error());
    FOLIAN_TRY(auto base_dir, base_dir_of(c, options, base_key));
    auto resolved = FsService::resolve_path(arg, base_dir, id);
    if (!resolved.ok()) return resolved;
    FOLIAN_TRY_VOID(fs.check(app, c, resolved.value()));
    return resolved;
  }

  Result<std::shared_ptr<FsFile>> file_of() {
    FOLIAN_TRY(ResourceId rid, args::get<ResourceId>(c, "rid"));
    auto f = resources.get<FsFile>(rid);
    if (!f) return error("resource id " + std::to_string(rid) + " is invalid");
    return f;
  }

  void fail(const std::string& m) { c.reply.fail(m); }

  FsService& fs;
  App& app;
  Invocation& c;
  const std::string& id;
  ResourceTable& resources;
  Result<Json> options_r;
  const Json& options;
};

void write_file(FsCall& x) {
  Invocation& c = x.c;
  Bytes data;
  if (c.has_bytes()) {
    data = std::get<Bytes>(c.body);
  } else {
    const Json& body = *c.json();
    bool ok = body.is_array();
    if (ok) {
      data.reserve(body.size());
      for (const auto& b : body) {
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
          ok = false;
          break;
        }
        data.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
      }
    }
    if (!ok) return x.fail("unexpected invoke body");
  }
  auto header = find_header(c.headers, "path");
  if (!header) return x.fail("missing file path");
  std::string decoded = percent_decode(*header);
  // A NUL would cut the path short at the system call.
  if (decoded.find('\0') != std::string::npos || !is_well_formed_utf8(decoded))
    return x.fail("path is not a valid UTF-8");
  WriteOptions opts = write_options(c.headers);
  auto resolved = FsService::resolve_path(Json(decoded), opts.base_dir, x.id);
  if (!resolved.ok()) return x.fail(resolved.error());
  const std::string& path = resolved.value();
  if (auto r = x.fs.check(x.app, c, path); !r.ok()) return x.fail(r.error());
  OpenFlags f;
  f.write = true;
  f.create = opts.create;
  f.append = opts.append;
  f.truncate = !f.append;
  f.create_new = opts.create_new;
  int fd = ::open(path.c_str(), to_posix(f), opts.mode);
  if (fd < 0) return x.fail("failed to open file at path: " + path + " with error: " + os_error_text(errno));
  auto w = write_all(fd, data.data(), data.size());
  ::close(fd);
  if (!w.ok()) return x.fail("failed to write bytes to file at path: " + path + " with error: " + w.error());
  return c.reply.ok(nullptr);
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
    ssize_t n;
    do n = ::read(fd, out.data(), room); while (n < 0 && errno == EINTR);
    if (n < 0) return x.fail("failed to read file with error: " + os_error_text(errno));
    out.resize(static_cast<std::size_t>(n));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(std::uint64_t(n) >> shift));
    return x.c.reply.ok_bytes(std::move(out));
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
    return x.c.reply.ok(static_cast<std::uint64_t>(pos));
  });
}

void fstat(FsCall& x) {
  with_file(x, [&](int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return x.fail("failed to get metadata of file with error: " + os_error_text(errno));
    return x.c.reply.ok(file_info(st, false));
  });
}

void ftruncate(FsCall& x) {
  with_file(x, [&](int fd) {
    auto len = args::optional<std::uint64_t>(x.c, "len");
    if (!len.ok()) return x.fail(len.error());
    if (!fits_off_t(len.value()) || ::ftruncate(fd, static_cast<off_t>(len.value().value_or(0))) != 0)
      return x.fail("failed to truncate file with error: " + os_error_text(errno));
    return x.c.reply.ok(nullptr);
  });
}

// The data as a byte array.
void write(FsCall& x) {
  with_file(x, [&](int fd) {
    auto data = args::get<std::vector<std::uint8_t>>(x.c, "data");
    if (!data.ok()) return x.fail(data.error());
    auto w = write_all(fd, data.value().data(), data.value().size());
    if (!w.ok()) return x.fail("failed to write bytes to file with error: " + w.error());
    return x.c.reply.ok(data.value().size());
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
      return x.c.reply.ok_bytes(std::move(out));
    }
    if (lines->eof) return x.c.reply.ok_bytes(Bytes{1});
    lines->scanned = buffer.size();
    if (lines->start > 0) {
      buffer.erase(0, lines->start);
      lines->scanned -= lines->start;
      lines->start = 0;
    }
    char buf[65536];
    ssize_t n = ::read(lines->file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return x.fail("failed to read file with error: " + os_error_text(errno));
    if (n == 0) lines->eof = true;
    else buffer.append(buf, static_cast<std::size_t>(n));
  }
}

void rename(FsCall& x) {
  auto from = x.checked_path("oldPath", "oldPathBaseDir");
  if (!from.ok()) return x.fail(from.error());
  auto to = x.checked_path("newPath", "newPathBaseDir");
  if (!to.ok()) return x.fail(to.error());
  if (::rename(from.value().c_str(), to.value().c_str()) != 0)
    return x.fail("failed to rename old path: " + from.value() + " to new path: " + to.value() +
                  " with error: " + os_error_text(errno));
  return x.c.reply.ok(nullptr);
}

void copy_file(FsCall& x) {
  auto from = x.checked_path("fromPath", "fromPathBaseDir");
  if (!from.ok()) return x.fail(from.error());
  auto to = x.checked_path("toPath", "toPathBaseDir");
  if (!to.ok()) return x.fail(to.error());
  int in = ::open(from.value().c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return x.fail("failed to open file at path: " + from.value() + " with error: " + os_error_text(errno));
  auto data = read_all(in);
  struct stat st;
  mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0644;
  ::close(in);
  if (!data.ok()) return x.fail("failed to copy file from path: " + from.value() + " with error: " + data.error());
  int out = ::open(to.value().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) return x.fail("failed to open file at path: " + to.value() + " with error: " + os_error_text(errno));
  auto w = write_all(out, data.value().data(), data.value().size());
  ::close(out);
  if (!w.ok()) return x.fail("failed to copy file to path: " + to.value() + " with error: " + w.error());
  return x.c.reply.ok(nullptr);
}

// The commands on the one path argument "path", resolved and checked first.
template <class Handler>
void with_path(FsCall& x, Handler handler) {
  auto path = x.checked_path("path");
  if (!path.ok()) return x.fail(path.error());
  handler(path.value());
}

void exists(FsCall& x) {
  with_path(x, [&](const std::string& path) {
    struct stat st;
    return x.c.reply.ok(::lstat(path.c_str(), &st) == 0);
  });
}

void open_with(FsCall& x, const std::string& path, const OpenFlags& f, bool lines) {
  int fd = ::open(path.c_str(), to_posix(f), f.mode.value_or(0666));
  if (fd < 0) return x.fail("failed to open file at path: " + path + " with error: " + os_error_text(errno));
  ResourceId rid = lines ? x.resources.add(std::make_shared<FsLines>(fd)) : x.resources.add(std::make_shared<FsFile>(fd));
  return x.c.reply.ok(rid);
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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return x.fail("failed to open file at path: " + path + " with error: " + os_error_text(errno));
    auto data = read_all(fd);
    ::close(fd);
    if (!data.ok()) return x.fail("failed to read file at path: " + path + " with error: " + data.error());
    return x.c.reply.ok_bytes(std::move(data).value());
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
    auto make = [&](const std::string& p) { return ::mkdir(p.c_str(), mode) == 0 || (recursive && errno == EEXIST); };
    if (recursive) {
      for (std::size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/' && !make(path.substr(0, i)))
          return x.fail("failed to create directory at path: " + path + " with error: " + os_error_text(errno));
    }
    if (!make(path))
      return x.fail("failed to create directory at path: " + path + " with error: " + os_error_text(errno));
    return x.c.reply.ok(nullptr);
  });
}

void read_dir(FsCall& x) {
  with_path(x, [&](const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return x.fail("failed to read directory at path: " + path + " with error: " + os_error_text(errno));
    Json entries = Json::array();
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      bool have = ::lstat((path + "/" + n).c_str(), &st) == 0;
      entries.push_back(Json{{"name", n},
                             {"isDirectory", have && S_ISDIR(st.st_mode)},
                             {"isFile", have && S_ISREG(st.st_mode)},
                             {"isSymlink", have && S_ISLNK(st.st_mode)}});
    }
    ::closedir(d);
    return x.c.reply.ok(entries);
  });
}

void remove(FsCall& x) {
  with_path(x, [&](const std::string& path) {
    auto recursive = option<bool>(x.c, x.options, "recursive");
    if (!recursive.ok()) return x.fail(recursive.error());
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
      return x.fail("failed to get metadata of path: " + path + " with error: " + os_error_text(errno));
    Result<void> r = success();
    if (S_ISDIR(st.st_mode)) {
      if (recursive.value().value_or(false)) r = remove_tree(path);
      else if (::rmdir(path.c_str()) != 0) r = os_error(errno);
    } else if (::unlink(path.c_str()) != 0) {
      r = os_error(errno);
    }
    if (!r.ok()) return x.fail("failed to remove path: " + path + " with error: " + r.error());
    return x.c.reply.ok(nullptr);
  });
}

// stat follows a final symbolic link, lstat reports the link itself.
void stat_path(FsCall& x, bool follow) {
  with_path(x, [&](const std::string& path) {
    struct stat st;
    struct stat lst;
    bool link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return x.fail("failed to get metadata of path: " + path + " with error: " + os_error_text(errno));
    return x.c.reply.ok(file_info(st, !follow && link));
  });
}

void truncate(FsCall& x) {
  with_path(x, [&](const std::string& path) {
    auto len = args::optional<std::uint64_t>(x.c, "len");
    if (!len.ok()) return x.fail(len.error());
    if (!fits_off_t(len.value()) || ::truncate(path.c_str(), static_cast<off_t>(len.value().value_or(0))) != 0)
      return x.fail("failed to truncate file at path: " + path + " with error: " + os_error_text(errno));
    return x.c.reply.ok(nullptr);
  });
}

void size(FsCall& x) {
  with_path(x, [&](const std::string& path) { return x.c.reply.ok(tree_size(path)); });
}

}  // namespace

CommandTable FsService::make_commands() {
  // Every command touches the disk, so all run on the blocking pool.
  auto blocking = [this](std::string_view name, void (*handler)(FsCall&)) {
    return CommandSpec{name, CommandThread::blocking, [this, handler](App& app, Invocation& call) {
                         FsCall x(*this, app, call);
                         handler(x);
                       }};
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
      blocking("write_file", write_file),
      blocking("write_text_file", write_file),
      blocking("exists", exists),
      blocking("size", size),
  };
}

}  // namespace folian
