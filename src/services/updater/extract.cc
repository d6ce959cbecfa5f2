#include "services/updater/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folian::updater {
namespace {

constexpr std::size_t kReadBuffer = 32 * 1024;
// Size of the buffer for file contents, which the first regular file allocates and later ones
// reuse.
constexpr std::size_t kWriteBuffer = 1024 * 1024;

struct EntryPath {
  bool skip = false;  // ".." or nothing left to name
  bool root = false;  // names the archive's top folder itself
  std::vector<std::string> components;
};

// Splits the way a path library splits into components: a leading "/" and a
// leading "." are components of their own, other "." and empty parts vanish.
EntryPath entry_path(std::string_view path) {
  std::vector<std::string_view> comps;
  if (!path.empty() && path.front() == '/') comps.emplace_back("/");
  std::size_t start = 0;
  // The bound includes path.size(), where substr gives an empty part that is ignored; the step to
  // end + 1 then ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == ".") {
      if (comps.empty()) comps.push_back(part);
    } else if (!part.empty()) {
      comps.push_back(part);
    }
    start = end + 1;
  }
  EntryPath out;
  if (comps.empty()) {
    out.skip = true;
    return out;
  }
  // Drops the top folder's name. "App/bin/tool" becomes bin, tool; "./App/x" becomes App, x,
  // because the leading "." counts as the first component. "App/../x" is skipped by the loop
  // below.
  comps.erase(comps.begin());
  for (std::string_view c : comps) {
    if (c == "..") {
      out.skip = true;
      return out;
    }
    out.components.emplace_back(c);
  }
  // "App" or "App/" leaves no components and so stands for the extraction folder.
  out.root = out.components.empty();
  return out;
}

// Owns one descriptor and closes it through FileOps; -1 means that it holds none.
class Fd {
 public:
  Fd(FileOps& ops, int fd) : ops_(&ops), fd_(fd) {}
  Fd(Fd&& o) noexcept : ops_(o.ops_), fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      ops_ = o.ops_;
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int close() {
    int fd = fd_;
    // Given up before the close, so the destructor does not close the same number again. Unlike
    // the destructor, this passes the close error on to the caller.
    fd_ = -1;
    return fd >= 0 ? ops_->close_fd(fd) : 0;
  }

 private:
  void reset() {
    if (fd_ >= 0) ops_->close_fd(fd_);
    fd_ = -1;
  }
  FileOps* ops_;
  int fd_;
};

// The outcome of walking to a folder: its descriptor, or "skip" when the walk
// would pass through a symbolic link (or, when not creating, a missing folder).
struct Walk {
  std::optional<Fd> fd;
  bool skip = false;
};

class Extractor {
 public:
  Extractor(FileOps& ops, int root) : ops_(ops), root_(root) {}

  // Opens the folder named by comps[0, count) below the root.
  Result<Walk> open_folder(const std::vector<std::string>& comps, std::size_t count, bool create) {
    Walk w;
    Fd cur(ops_, -1);
    int at = root_;
    for (std::size_t i = 0; i < count; ++i) {
      const char* name = comps[i].c_str();
      if (create) {
        int rc = ops_.mkdir_at(at, name, 0777);
        // EEXIST is the usual case for a folder made by an earlier entry. It also comes up when
        // the name is a file or link, which the open below then sorts out.
        if (rc != 0 && rc != EEXIST) return error(os_error_text(rc));
      }
      int fd = -1;
      int rc = ops_.open_dir_at(at, name, fd);
      if (rc != 0) {
        struct stat st;
        int src = ops_.stat_at(at, name, st);
        // After a failed open the kind of the name decides: a symbolic link skips the entry, and
        // so does a missing folder when not creating. Anything else, such as a file in the way,
        // reports the error of the open.
        if ((src == 0 && S_ISLNK(st.st_mode)) || (!create && src == ENOENT)) {
          w.skip = true;
          return w;
        }
        return error(os_error_text(rc));
      }
      // The assignment closes the parent only now, after the child was opened relative to it. For
      // a/b, the descriptor of a is closed once b is open; the root is never held by `cur` and
      // stays open.
      cur = Fd(ops_, fd);
      at = fd;
    }
    if (count == 0) {
      // The root itself: hand out a descriptor the caller may close.
      int fd = -1;
      int rc = ops_.open_dir_at(root_, ".", fd);
      if (rc != 0) return error(os_error_text(rc));
      cur = Fd(ops_, fd);
    }
    w.fd = std::move(cur);
    return w;
  }

  // Clears the place of a new non-folder entry; an existing folder stays and
  // makes the entry fail.
  Result<void> clear(int dirfd, const char* name) {
    // Removing the old name first means that a link there is replaced rather than followed, and
    // that a file's other hard links keep their contents.
    int rc = ops_.unlink_at(dirfd, name, 0);
    if (rc != 0 && rc != ENOENT) return error(os_error_text(rc));
    return success();
  }

  Result<void> entry(archive* a, archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    if (!raw) raw = archive_entry_pathname_utf8(e);
    if (!raw) return success();
    EntryPath path = entry_path(raw);
    if (path.skip) return success();
    mode_t mode = archive_entry_perm(e) & 01777;  // never setuid or setgid
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    if (archive_entry_mtime_is_set(e)) {
      times[1].tv_sec = archive_entry_mtime(e);
      times[1].tv_nsec = archive_entry_mtime_nsec(e);
    } else {
      times[1].tv_sec = 0;
      times[1].tv_nsec = UTIME_NOW;
    }
    const char* hardlink = archive_entry_hardlink(e);
    mode_t type = archive_entry_filetype(e);

    if (path.root) {
      // The top folder is the extraction folder itself; only its mode and time
      // are taken.
      if (!hardlink && type == AE_IFDIR) folders_.push_back({{}, mode, times[1]});
      return success();
    }

    const auto& comps = path.components;
    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return success();

    FOLIAN_TRY(Walk parent, open_folder(comps, comps.size() - 1, true));
    if (parent.skip) return success();
    int dirfd = parent.fd->get();
    const char* name = comps.back().c_str();

    if (hardlink) {
      EntryPath target = entry_path(hardlink);
      if (target.skip || target.root) return success();
      FOLIAN_TRY(Walk tparent, open_folder(target.components, target.components.size() - 1, false));
      if (tparent.skip) return success();
      struct stat st;
      int rc = ops_.stat_at(tparent.fd->get(), target.components.back().c_str(), st);
      if (rc != 0) return error(os_error_text(rc));
      if (S_ISDIR(st.st_mode)) return success();
      FOLIAN_TRY_VOID(clear(dirfd, name));
      rc = ops_.link_at(tparent.fd->get(), target.components.back().c_str(), dirfd, name);
      if (rc != 0) return error(os_error_text(rc));
      return success();
    }

    if (type == AE_IFDIR) {
      int rc = ops_.mkdir_at(dirfd, name, 0700);
      if (rc == EEXIST) {
        struct stat st;
        rc = ops_.stat_at(dirfd, name, st);
        if (rc != 0) return error(os_error_text(rc));
        if (!S_ISDIR(st.st_mode)) {
          FOLIAN_TRY_VOID(clear(dirfd, name));
          rc = ops_.mkdir_at(dirfd, name, 0700);
        }
      }
      if (rc != 0) return error(os_error_text(rc));
      folders_.push_back({comps, mode, times[1]});
      return success();
    }

    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target) target = "";
      FOLIAN_TRY_VOID(clear(dirfd, name));
      int rc = ops_.symlink_at(target, dirfd, name);
      if (rc != 0) return error(os_error_text(rc));
      ops_.set_link_times_at(dirfd, name, times);  // best effort, as for any link
      return success();
    }

    // A regular file.
    FOLIAN_TRY_VOID(clear(dirfd, name));
    int fd = -1;
    int rc = ops_.create_file_at(dirfd, name, fd);
    if (rc != 0) return error(os_error_text(rc));
    Fd file(ops_, fd);
    // The data comes in blocks at their offsets; the gaps between them (a
    // sparse member's holes) are never written, so they stay holes, and the
    // length is the recorded size, which a trailing hole (or a member that is
    // all hole) only reaches this way.
    // Contiguous blocks are gathered into one buffer, so that the file is
    // written in large pieces.
    if (buffer_.capacity() == 0) buffer_.reserve(kWriteBuffer);
    buffer_.clear();
    off_t buffered_at = 0;
    auto flush = [&]() -> int {
      if (buffer_.empty()) return 0;
      int frc = ops_.write_at(file.get(), buffer_.data(), buffer_.size(), buffered_at);
      buffered_at += static_cast<off_t>(buffer_.size());
      buffer_.clear();
      return frc;
    };
    while (true) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return error(archive_text(a));
      if (size == 0) continue;
      auto at = static_cast<off_t>(offset);
      if (at != buffered_at + static_cast<off_t>(buffer_.size()) || buffer_.size() + size > kWriteBuffer) {
        rc = flush();
        if (rc != 0) return error(os_error_text(rc));
        buffered_at = at;
      }
      if (size >= kWriteBuffer) {
        rc = ops_.write_at(file.get(), block, size, at);
        if (rc != 0) return error(os_error_text(rc));
        buffered_at = at + static_cast<off_t>(size);
        continue;
      }
      const char* bytes = static_cast<const char*>(block);
      buffer_.insert(buffer_.end(), bytes, bytes + size);
    }
    rc = flush();
    if (rc != 0) return error(os_error_text(rc));
    if (archive_entry_size_is_set(e)) {
      rc = ops_.set_size(file.get(), static_cast<off_t>(archive_entry_size(e)));
      if (rc != 0) return error(os_error_text(rc));
    }
    rc = ops_.set_mode(file.get(), mode);
    if (rc != 0) return error(os_error_text(rc));
    rc = ops_.set_times(file.get(), times);
    if (rc != 0) return error(os_error_text(rc));
    rc = file.close();
    if (rc != 0) return error(os_error_text(rc));
    return success();
  }

  // Folders get their modes and times last, deepest first, so that neither a
  // read-only folder nor the later entries inside it get in the way.
  Result<void> finish_folders() {
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      // Reopened from the root by path, so that a large archive does not need a descriptor held
      // for each folder.
      FOLIAN_TRY(Walk w, open_folder(it->components, it->components.size(), false));
      if (w.skip) continue;
      int rc = ops_.set_mode(w.fd->get(), it->mode);
      if (rc != 0) return error(os_error_text(rc));
      rc = ops_.set_times(w.fd->get(), it->times);
      if (rc != 0) return error(os_error_text(rc));
    }
    return success();
  }

  bool has_root_entry() const {
    for (const auto& f : folders_) {
      // Only the entry for the top folder is stored without components.
      if (f.components.empty()) return true;
    }
    return false;
  }

  static std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    // The library gives null when it has recorded no error text.
    return s ? s : "the archive could not be read";
  }

 private:
  struct Folder {
    std::vector<std::string> components;
    mode_t mode;
    struct timespec times[2];
    Folder(std::vector<std::string> c, mode_t m, struct timespec t) : components(std::move(c)), mode(m) {
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_NOW;
      times[1] = t;
    }
  };

  FileOps& ops_;
  int root_;
  std::vector<Folder> folders_;
  std::vector<char> buffer_;
};

}  // namespace

Result<void> extract_update_archive(std::span<const std::uint8_t> bytes, const std::filesystem::path& into,
                                    FileOps& ops) {
  // The size is tested first, so that both header bytes exist when they are read.
  if (bytes.size() < 2 || bytes[0] != 0x1f || bytes[1] != 0x8b) return error("invalid gzip header");
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  if (!a) return error("the archive reader could not start");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // The reader works directly on `bytes`, in blocks of 32 KiB, so the span must stay valid until
  // the loop ends.
  if (archive_read_open_memory2(a.get(), bytes.data(), bytes.size(), kReadBuffer) != ARCHIVE_OK) {
    return error(Extractor::archive_text(a.get()));
  }

  int root = -1;
  int rc = ops.open_dir_at(AT_FDCWD, into.c_str(), root);
  if (rc != 0) return error(os_error_text(rc));
  // Declared before the extractor and therefore destroyed after it, so the borrowed descriptor
  // outlives its user.
  Fd root_fd(ops, root);

  Extractor x(ops, root);
  bool first = true;
  while (true) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry; other results end the unpacking.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return error(Extractor::archive_text(a.get()));
    // The filter is known once the first header is read. This catches data that starts with the
    // two gzip bytes but that the reader did not take as gzip.
    if (first && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return error("invalid gzip header");
    first = false;
    FOLIAN_TRY_VOID(x.entry(a.get(), e));
  }
  // Without an entry for the top folder there is no recorded mode, so the folder gets 0755. An
  // archive with no entries also comes through here and succeeds.
  if (!x.has_root_entry()) {
    rc = ops.set_mode(root, 0755);
    if (rc != 0) return error(os_error_text(rc));
  }
  FOLIAN_TRY_VOID(x.finish_folders());
  rc = root_fd.close();
  if (rc != 0) return error(os_error_text(rc));
  return success();
}

}  // namespace folian::updater
