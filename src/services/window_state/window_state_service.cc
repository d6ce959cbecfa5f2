#include "services/window_state/window_state_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>

#include "framework/app.h"
#include "framework/args.h"
#include "support/file_write.h"

namespace folian {

namespace {

Result<void> make_folders(const std::string& path) {
  if (path.empty()) return success();
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return os_error(ec.value());
  // Catches a path that exists but is something other than a folder.
  if (!std::filesystem::is_directory(path, ec)) return os_error(ENOTDIR);
  return success();
}

// Saves are captured in order on the main thread and written on the blocking
// pool; a write that finds a later capture already on disk leaves it there.
struct WindowStateWriter {
  std::mutex mutex;
  std::uint64_t captured = 0;  // main thread only
  std::uint64_t written = 0;   // under mutex
  WindowStateWriteHandOff hand_off;  // empty: the blocking pool
};

std::string flags_error(std::uint32_t flags) { return "Invalid state flags bits: " + std::to_string(flags); }
// Refuses bits outside kStateAll: 64 leaves 64 after the mask and fails, while 63 and 0 both pass.
bool valid_flags(std::uint32_t flags) { return (flags & ~static_cast<std::uint32_t>(kStateAll)) == 0; }

std::uint32_t clamp_u32(int v) { return v < 0 ? 0u : static_cast<std::uint32_t>(v); }

// Drops tracked events while a restore runs, so the moves and resizes that the
// restore itself causes are not recorded. Never waits for the restore.
bool restore_running(App& app) {
  auto* guard = app.states().try_get<RestoreGuard>();
  return guard != nullptr && guard->held.load();
}

}  // namespace

// Only builds the path; the folder may not exist yet, and save_state creates it.
Result<std::string> window_state_path(App& app, const std::string& filename) {
  FOLIAN_TRY(auto folders, app.folders());
  return folders.config + "/" + filename;
}

Result<void> WindowStateService::setup(App& app, const Json& /*settings*/) {
  auto table = std::make_shared<WindowStateTable>();
  // Any failure to find, read or parse the file starts the run with an empty
  // table; the next save writes a fresh file.
  if (auto path = window_state_path(app, settings_.filename); path.ok()) {
    std::ifstream in(path.value(), std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad())
        if (auto parsed = parse_window_states(text); parsed.ok()) table->entries = std::move(parsed).value();
    }
  }
  app.states().manage<WindowStateTable>(std::move(table));
  app.states().manage<RestoreGuard>(std::make_shared<RestoreGuard>());
  app.states().manage<WindowStateSettings>(std::make_shared<WindowStateSettings>(settings_));
  app.states().manage<WindowStateWriter>(std::make_shared<WindowStateWriter>());
  return success();
}

// Overwrites only the fields chosen by `flags` and leaves the others as the caller passed them, so
// the entry should already hold the previous state.
Result<void> capture_window(platform::Window& window, std::uint32_t flags, SavedWindowState& entry) {
  bool maximized = false, minimized = false;
  // The maximized state is also queried for size and position, since neither is recorded while it
  // holds. With flags = 1 on a maximized window, the entry keeps its old width and height and its
  // `maximized` field is not touched.
  if (flags & (kStateSize | kStatePosition | kStateMaximized)) maximized = window.is_maximized();
  if (flags & (kStateSize | kStatePosition)) minimized = window.is_minimized();
  if (flags & kStateMaximized) entry.maximized = maximized;
  if (flags & kStateFullscreen) entry.fullscreen = window.is_fullscreen();
  if (flags & kStateDecorations) entry.decorated = window.is_decorated();
  if (flags & kStateVisible) entry.visible = window.is_visible();
  if ((flags & kStateSize) && !maximized && !minimized) {
    platform::Size size = window.inner_size();
    // An empty size is ignored, so the last usable one stays.
    if (size.width > 0 && size.height > 0) {
      entry.width = clamp_u32(size.width);
      entry.height = clamp_u32(size.height);
    }
  }
  if ((flags & kStatePosition) && !maximized && !minimized) {
    platform::Position pos = window.outer_position();
    entry.x = pos.x;
    entry.y = pos.y;
  }
  return success();
}

Result<void> restore_window(App& app, platform::Window& window, std::uint32_t flags) {
  auto* guard = app.states().try_get<RestoreGuard>();
  auto* table = app.states().try_get<WindowStateTable>();
  if (guard == nullptr || table == nullptr) return error("the window-state keeper is not set up");
  std::lock_guard restoring(guard->mutex);
  guard->held = true;
  struct Release {
    RestoreGuard& g;
    ~Release() { g.held = false; }
  } release{*guard};

  // The table is locked only to read the entry and to store a fresh one: the
  // window calls in between may run the keeper's own event handlers.
  std::optional<SavedWindowState> saved;
  {
    std::lock_guard lock(table->mutex);
    auto found = table->entries.find(window.label());
    if (found != table->entries.end() && !found->second.is_default()) saved = found->second;
  }
  if (saved) {
    const SavedWindowState& s = *saved;
    if (flags & kStateDecorations) window.set_decorated(s.decorated);
    if ((flags & kStatePosition) && touches_a_monitor(s, app.platform().monitors()))
      window.set_position(s.maximized ? platform::Position{s.prev_x, s.prev_y} : platform::Position{s.x, s.y});
    if (flags & kStateSize)
      window.set_inner_size(platform::Size{static_cast<int>(std::min<std::uint32_t>(s.width, INT32_MAX)),
                                           static_cast<int>(std::min<std::uint32_t>(s.height, INT32_MAX))});
    if ((flags & kStateMaximized) && s.maximized) window.set_maximized(true);
    if (flags & kStateFullscreen) window.set_fullscreen(s.fullscreen);
    if ((flags & kStateVisible) && s.visible) {
      window.set_visible(true);
      window.focus();
    }
    return success();
  }

  // Nothing saved: remember where the window is now.
  SavedWindowState fresh;
  if (flags & kStateSize) {
    platform::Size size = window.inner_size();
    fresh.width = clamp_u32(size.width);
    fresh.height = clamp_u32(size.height);
  }
  if (flags & kStatePosition) {
    platform::Position pos = window.outer_position();
    fresh.x = pos.x;
    fresh.y = pos.y;
  }
  if (flags & kStateMaximized) fresh.maximized = window.is_maximized();
  fresh.visible = (flags & kStateVisible) ? window.is_visible() : true;
  fresh.decorated = (flags & kStateDecorations) ? window.is_decorated() : true;
  fresh.fullscreen = (flags & kStateFullscreen) ? window.is_fullscreen() : false;
  {
    std::lock_guard lock(table->mutex);
    table->entries[window.label()] = fresh;
  }
  if (flags & kStateVisible) {
    window.set_visible(true);
    window.focus();
  }
  return success();
}

void on_window_ready(App& app, platform::Window& window) {
  auto* settings = app.states().try_get<WindowStateSettings>();
  auto* table = app.states().try_get<WindowStateTable>();
  if (settings == nullptr || table == nullptr) return;
  {
    std::lock_guard lock(table->mutex);
    // Testing and inserting under one lock lets only the first caller through. The lock must end
    // before restore_window, which takes the same non-recursive mutex.
    if (!table->ready.insert(window.label()).second) return;
  }
  (void)restore_window(app, window, settings->flags);  // a failed restore leaves what it applied
  std::lock_guard lock(table->mutex);
  // Leaves an existing entry alone and adds a default one if the restore made none; the event
  // handlers update existing entries and never create them.
  table->entries.try_emplace(window.label());
}

void on_window_event(App& app, const platform::WindowEvent& event) {
  auto* settings = app.states().try_get<WindowStateSettings>();
  auto* table = app.states().try_get<WindowStateTable>();
  if (settings == nullptr || table == nullptr) return;
  if (event.kind == platform::WindowEventKind::destroyed) {
    std::lock_guard lock(table->mutex);
    table->ready.erase(event.label);
    return;
  }
  platform::Window* window = app.window(event.label);
  if (window == nullptr) return;
  const std::uint32_t flags = settings->flags;

  switch (event.kind) {
    case platform::WindowEventKind::resized: {
      if (!(flags & kStateSize) || restore_running(app) || window->is_minimized()) return;
      // A maximized window's size is not the one to come back to. (The
      // interface has no resizable query: every window here is resizable.)
      if (window->is_decorated() && window->is_maximized()) return;
      platform::Size size = window->inner_size();
      std::lock_guard lock(table->mutex);
      auto it = table->entries.find(event.label);
      if (it == table->entries.end()) return;
      it->second.width = clamp_u32(size.width);
      it->second.height = clamp_u32(size.height);
      return;
    }
    case platform::WindowEventKind::moved: {
      if (!(flags & kStatePosition) || restore_running(app) || window->is_minimized()) return;
      platform::Position pos = window->outer_position();
      std::lock_guard lock(table->mutex);
      auto it = table->entries.find(event.label);
      if (it == table->entries.end()) return;
      // The first report of a restored window, or any report of the place it
      // already has, is no move: recording it would push the real previous
      // position out of prev_x/prev_y.
      if (pos.x == it->second.x && pos.y == it->second.y) return;
      it->second.prev_x = it->second.x;
      it->second.prev_y = it->second.y;
      it->second.x = pos.x;
      it->second.y = pos.y;
      return;
    }
    case platform::WindowEventKind::close_requested: {
      SavedWindowState captured;
      {
        std::lock_guard lock(table->mutex);
        auto it = table->entries.find(event.label);
        if (it == table->entries.end()) return;
        captured = it->second;
      }
      if (!capture_window(*window, flags, captured).ok()) return;
      std::lock_guard lock(table->mutex);
      if (auto it = table->entries.find(event.label); it != table->entries.end()) it->second = captured;
      return;
    }
    default:
      return;
  }
}

void save_state(App& app, std::uint32_t flags, std::function<void(Result<void>)> done, SaveWrite where) {
  auto* settings = app.states().try_get<WindowStateSettings>();
  auto* table = app.states().try_get<WindowStateTable>();
  auto* writer = app.states().try_get<WindowStateWriter>();
  if (settings == nullptr || table == nullptr || writer == nullptr)
    return done(error("the window-state keeper is not set up"));
  auto path = window_state_path(app, settings->filename);
  if (!path.ok()) return done(error(path.error()));

  // Capture into a copy, with the windows queried outside the table's lock: a
  // failing capture writes nothing and leaves the table as it was.
  std::map<std::string, SavedWindowState> snapshot;
  {
    std::lock_guard lock(table->mutex);
    snapshot = table->entries;
  }
  for (auto& [label, entry] : snapshot)
    if (platform::Window* window = app.window(label))
      if (auto captured = capture_window(*window, flags, entry); !captured.ok()) return done(captured);
  {
    std::lock_guard lock(table->mutex);
    for (const auto& [label, entry] : snapshot) table->entries[label] = entry;
  }

  const std::uint64_t seq = ++writer->captured;
  auto write = [writer, seq, path = std::move(path).value(), text = serialize_window_states(snapshot),
                done = std::move(done)] {
    std::lock_guard lock(writer->mutex);
    if (seq < writer->written) return done(success());
    auto slash = path.rfind('/');
    Result<void> r = make_folders(slash == std::string::npos ? std::string() : path.substr(0, slash));
    if (r.ok()) r = write_file_atomically(path, path + ".tmp-", text);
    if (r.ok()) writer->written = seq;
    done(std::move(r));
  };
  if (where == SaveWrite::here)
    write();
  else if (writer->hand_off)
    writer->hand_off(std::move(write));
  else
    app.runtime().spawn_blocking(std::move(write));
}

void set_window_state_write_hand_off(App& app, WindowStateWriteHandOff hand_off) {
  if (auto* writer = app.states().try_get<WindowStateWriter>()) writer->hand_off = std::move(hand_off);
}

namespace {

// save_window_state, or restore_state of one window.
void schedule_state(App& app, Invocation& call, bool restore) {
  // The arguments are decoded first (as declared: "label", then "flags"), then
  // the flag bits are tested, then the window is looked up.
  std::optional<std::string> label;
  std::string failure;
  if (restore) {
    auto l = args::get<std::string>(call, "label");
    if (!l.ok()) failure = l.error();
    else label = l.value();
  }
  auto flags = args::get<std::uint32_t>(call, "flags");
  if (failure.empty() && !flags.ok()) failure = flags.error();
  if (failure.empty() && !valid_flags(flags.value())) failure = flags_error(flags.value());
  auto reply = std::make_shared<Responder>(std::move(call.reply));
  if (!failure.empty()) {
    app.runtime().spawn([reply, failure] { reply->fail(failure); });
    return;
  }
  // Windows are the main thread's: the task hands the work over to it.
  app.runtime().spawn([&app, reply, flags = flags.value(), label] {
    app.run_on_main([&app, reply, flags, label] {
      if (!label) return save_state(app, flags, [reply](Result<void> r) { reply->from(std::move(r)); });
      platform::Window* window = app.window(*label);
      if (window == nullptr) return reply->fail("Couldn't find window with label: " + *label);
      reply->from(restore_window(app, *window, flags));
    });
  });
}

}  // namespace

CommandTable WindowStateService::make_commands() {
  return CommandTable{
      {"filename", CommandThread::main, [this](App&, Invocation& call) { call.reply.ok(settings_.filename); }},
      // Both answer from a task: windows are the main thread's, so the work is
      // handed over to it.
      {"restore_state", CommandThread::own, [](App& app, Invocation& call) { schedule_state(app, call, true); }},
      {"save_window_state", CommandThread::own,
       [](App& app, Invocation& call) { schedule_state(app, call, false); }},
  };
}

void WindowStateService::on_run_event(App& app, const RunEvent& event) {
  if (event.kind != RunEventKind::ready) return;
  // Windows already restored are passed over by on_window_ready's label check.
  for (platform::Window* window : app.platform().windows()) on_window_ready(app, *window);
}

void WindowStateService::exit(App& app) {
  auto* settings = app.states().try_get<WindowStateSettings>();
  if (settings == nullptr) return;
  // Written here: the loop is over, so nothing waits for the main thread, and
  // the blocking pool may be full of work that never ends (a child that runs
  // on, a dialog nobody dismisses). A failure is silent: the file keeps its
  // content.
  save_state(app, settings->flags, [](Result<void>) {}, SaveWrite::here);
}

std::unique_ptr<PageService> make_window_state_service(WindowStateSettings settings) {
  return std::make_unique<WindowStateService>(std::move(settings));
}

void WindowStateService::on_window_event(App& app, const platform::WindowEvent& event) {
  // The qualifier is needed: the bare name would find this member first and call itself without
  // end.
  folian::on_window_event(app, event);
}

}  // namespace folian
