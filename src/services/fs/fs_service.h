// The file service "fs": files and folders confined to the "fs" scope of the
// access authority and to the paths the user picked in dialogs or dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/json.h"
#include "framework/service.h"
#include "services/fs/fs_writes.h"
#include "support/path_glob.h"

namespace folian {

// One scope entry with its base-folder variable expanded; without a path
// (unknown variable, folder not found) it matches nothing.
struct FsScopeEntry {
  std::optional<PathGlob> pattern;
};

struct FsScope {
  std::vector<FsScopeEntry> allow;
  std::vector<FsScopeEntry> deny;
};

// Where a path leads, as the file service judges it: symbolic links followed,
// canonically, also for a file still to be made. Nothing when it cannot be told.
std::optional<std::string> fs_judged_path(const std::string& path);

// How many bytes a read of up to `wanted` bytes from fd needs room for: what
// a regular file has left after the current offset, and at most a fixed chunk
// of anything else (a pipe, a device), whose length cannot be known. The count
// is the page's and only an upper bound.
inline constexpr std::size_t kFsUnsizedReadChunk = 1 << 20;
std::size_t fs_read_room(int fd, std::uint32_t wanted);

// Expands "$APPDATA/**"-style values (a string or {"path": ...}).
FsScopeEntry make_fs_scope_entry(const Json& value, const std::string& identifier);

// The paths picked in file dialogs or dropped onto a window, allowed for the
// run: state the file service shares by type, so the dialog service reaches it
// through the application's state without knowing the file service.
class FsPickedPaths {
 public:
  void allow(const std::string& path, bool recursive);
  bool allows(const std::string& target) const;

 private:
  mutable std::mutex mutex_;
  std::vector<PathGlob> globs_;
};

class FsService final : public PageService {
 public:
  // The call's scope: the global "fs" entries and the matched grants' command
  // scopes. By default taken from the application's access authority.
  using ScopeProvider = std::function<Result<FsScope>(App&, const Invocation&)>;

  // How long the exit lets the file writes under way go on before it ends
  // them (they then leave the files they were to replace as they were).
  static constexpr std::chrono::seconds kExitWriteBound{10};

  FsService() = default;
  explicit FsService(ScopeProvider provider) : provider_(std::move(provider)) {}
  FsService(const FsService&) = delete;
  FsService& operator=(const FsService&) = delete;

  std::string_view name() const override { return "fs"; }
  // Shares the picked paths by type.
  Result<void> setup(App& app, const Json& settings) override;
  const CommandTable* commands() const override { return &commands_; }
  // Lets the writes under way finish, within kExitWriteBound.
  void exit(App& app) override;

  // Paths picked in file dialogs or dropped onto a window, allowed for the run.
  void allow_path(const std::string& path, bool recursive) { picked_->allow(path, recursive); }

  // Resolves a path argument with an optional base directory.
  static Result<std::string> resolve_path(const Json& path, std::optional<int> base_dir,
                                          const std::string& identifier);

  // Refuses with "forbidden path: <path>" unless the scope or the run-time set allows it.
  Result<void> check(App& app, const Invocation& call, const std::string& path);
  // The same judgement, giving the judged path (fs_judged_path) that the
  // command must then act on.
  Result<std::string> judge(App& app, const Invocation& call, const std::string& path);
  // Whether the call may use `target`, a judged path; the refusal names `shown`.
  Result<void> allows(App& app, const Invocation& call, const std::string& target, const std::string& shown);

  FsWrites& writes() { return writes_; }

  // Moments inside a command where a test changes the disk or holds the call:
  // after a path was judged, before it is acted on (with the judged path); and
  // after a whole write filled its temporary, before it replaces the file.
  struct Seams {
    std::function<void(const std::string& judged)> judged;
    std::function<void()> written;
  };
  void set_seams(Seams seams) { seams_ = std::move(seams); }
  void after_judgement(const std::string& judged) const {
    if (seams_.judged) seams_.judged(judged);
  }
  void after_write() const {
    if (seams_.written) seams_.written();
  }

 private:
  CommandTable make_commands();

  ScopeProvider provider_;
  Seams seams_;
  FsWrites writes_;
  CommandTable commands_ = make_commands();
  std::shared_ptr<FsPickedPaths> picked_ = std::make_shared<FsPickedPaths>();
};

}  // namespace folian
