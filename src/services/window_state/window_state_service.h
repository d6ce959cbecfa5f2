// The window-state keeper "window-state": remembers every window's geometry and
// display state across runs in ".window-state.json" in the application
// configuration folder, puts each window back when it is created, follows its
// moves and resizes, and writes the file at exit.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "framework/json.h"
#include "framework/service.h"
#include "platform/platform.h"

namespace folian {

// What is captured and applied.
enum WindowStateFlags : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

inline constexpr std::string_view kDefaultWindowStateFile = ".window-state.json";

// One window's entry. Geometry is in the platform's window coordinates.
struct SavedWindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  friend bool operator==(const SavedWindowState&, const SavedWindowState&) = default;
  // The default entry counts as nothing saved.
  bool is_default() const { return *this == SavedWindowState{}; }
};

// Window label -> entry, behind one mutex.
struct WindowStateTable {
  std::mutex mutex;
  std::map<std::string, SavedWindowState> entries;
  // Labels of the live windows that have been restored and are tracked, so a
  // window is restored once however many times it is announced.
  std::set<std::string> ready;
};

// Held for the whole of a restore; the move and resize handlers only look at
// `held` and drop their event while a restore runs (they may run on the thread
// that restores, so they never lock the mutex themselves).
struct RestoreGuard {
  std::mutex mutex;
  std::atomic<bool> held{false};
};

struct WindowStateSettings {
  std::uint32_t flags = kStateAll;
  std::string filename = std::string(kDefaultWindowStateFile);
};

// The file's text: pretty-printed with a two-space indent, the ten keys in
// their order, no newline at the end; an empty table is "{}".
std::string serialize_window_states(const std::map<std::string, SavedWindowState>& entries);
// Strict: one JSON object of entries, each with all ten keys of the right type
// and width, none repeated; other keys are ignored.
Result<std::map<std::string, SavedWindowState>> parse_window_states(std::string_view text);

// The path of the file in the application configuration folder.
Result<std::string> window_state_path(App& app, const std::string& filename);

// Whether a saved rectangle has a corner on one of the monitors.
bool touches_a_monitor(const SavedWindowState& s, const std::vector<platform::Monitor>& monitors);

class WindowStateService final : public PageService {
 public:
  explicit WindowStateService(WindowStateSettings settings = {}) : settings_(std::move(settings)) {}
  WindowStateService(const WindowStateService&) = delete;
  WindowStateService& operator=(const WindowStateService&) = delete;

  std::string_view name() const override { return "window-state"; }
  // Reads the file (any failure: an empty table) and registers the table, the
  // guard and the settings with the state manager.
  Result<void> setup(App& app, const Json& settings) override;
  const CommandTable* commands() const override { return &commands_; }
  // On the ready event (right after the set-up hook has created the window
  // "main") every window that exists is restored and tracked.
  void on_run_event(App& app, const RunEvent& event) override;
  void on_window_event(App& app, const platform::WindowEvent& event) override;
  // Writes the file; a failure is silent and leaves the previous content.
  void exit(App& app) override;

 private:
  CommandTable make_commands();

  WindowStateSettings settings_;
  CommandTable commands_ = make_commands();
};

// Hooks run on the main thread.
// When a window has been created: restores it with the registered flags (a
// failure is ignored) and makes sure the table has an entry for it, so that its
// events are tracked from then on. Runs once per live window: a second call for
// the same label does nothing until the window has been destroyed. The keeper
// calls it itself on the ready event for the windows that exist then; windows
// created later need the caller.
void on_window_ready(App& app, platform::Window& window);
// Every window event: moves and resizes update the entry, a close request
// captures the window, destruction ends the tracking of its label (the entry
// stays and is written as it is).
void on_window_event(App& app, const platform::WindowEvent& event);
// Captures every live window with the flags (on the calling thread, which owns
// the windows) and writes the file whole, on the blocking pool while the loop
// runs (the window stays responsive), in place at exit; `done` gets the outcome
// where the write ran.
enum class SaveWrite { on_blocking_pool, here };
void save_state(App& app, std::uint32_t flags, std::function<void(Result<void>)> done,
                SaveWrite where = SaveWrite::on_blocking_pool);

// Where save_state hands a write that does not run in place: the blocking pool
// unless set. A test sets one that holds the writes, to run them in an order of
// its choosing.
using WindowStateWriteHandOff = std::function<void(std::function<void()> write)>;
void set_window_state_write_hand_off(App& app, WindowStateWriteHandOff hand_off);

// The restore step for one window with explicit flags.
Result<void> restore_window(App& app, platform::Window& window, std::uint32_t flags);

// Reads one window's current state into the entry with the flags.
Result<void> capture_window(platform::Window& window, std::uint32_t flags, SavedWindowState& entry);

// The keeper as the host registers it: every flag, the default file name.
std::unique_ptr<PageService> make_window_state_service(WindowStateSettings settings = {});

}  // namespace folian
