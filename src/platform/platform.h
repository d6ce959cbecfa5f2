// The one interface to the windowing layer. Services and the framework talk to
// windows, web views, menus and dialogs only through these types; the GTK
// backend (src/platform/gtk/) implements them for real and the headless backend
// (src/platform/headless/) records and scripts them for tests.
//
// Threads: every call here is made on the main thread, except post() and the
// responders handed to scheme handlers and dialogs, which may be used from any
// thread (the backend hops to the main thread itself).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "support/result.h"

namespace folian::platform {

using Bytes = std::vector<std::uint8_t>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ---- custom URL schemes --------------------------------------------------

// The part of a request's body that the web view still holds, not copied
// into the host yet: a command that writes what it is sent (a file of a
// gigabyte) reads it from here as it goes, beside the web view's own copy and
// never in a second one. Read in order, by one thread at a time (any thread);
// let go of on any thread.
class BodyRest {
 public:
  virtual ~BodyRest() = default;
  // Up to `size` bytes into `into`: how many, 0 at the end of the body.
  virtual Result<std::size_t> read(std::uint8_t* into, std::size_t size) = 0;
};

// Appends the rest to `body`: read in pieces and then moved into one buffer
// made for the whole, so the host holds the body about once, not a buffer and
// its larger successor.
Result<void> read_rest(Bytes& body, BodyRest& rest);

struct SchemeRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  Bytes body;                      // the body, or its start when `rest` is set
  std::shared_ptr<BodyRest> rest;  // what follows `body`, still to be read; null: `body` is all
  std::string webview_label;       // the web view that asked
  // The URL that web view was created on (empty when the backend cannot tell):
  // a web view's origin is fixed by it, wherever the page navigates later.
  std::string webview_creation_url;
};

struct SchemeResponse {
  int status = 200;
  HeaderList headers;  // sent in this order
  Bytes body;
};

// Answers one request exactly once, from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// ---- page messages and scripts ------------------------------------------

struct ScriptMessage {
  std::string text;
  std::string page_url;  // the top document's URL as of its last committed load
  std::string webview_label;
};
using MessageHandler = std::function<void(ScriptMessage)>;

// A script run at document start in the top frame of every page load whose
// origin is one of the injection origins (see Platform::set_injection_origins).
struct UserScript {
  std::string source;
};

// ---- windows and web views ----------------------------------------------

enum class NewWindowDecision { allow, deny };
using NewWindowPolicy = std::function<NewWindowDecision(std::string_view url)>;

struct Position {
  int x = 0;
  int y = 0;
};
struct Size {
  int width = 0;
  int height = 0;
};

struct Monitor {
  std::string name;
  Position position;  // logical pixels
  Size size;
  double scale = 1.0;
};

struct WindowSettings {
  std::string label;
  std::string url;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Position> position;  // none: the backend places it
  std::string user_agent;            // empty: the web view's default
  bool drag_drop = true;             // native drag-and-drop handling of the web view
  bool visible = true;
  NewWindowPolicy new_window_policy;  // empty: deny every new window
};

enum class WindowEventKind { moved, resized, focused, unfocused, close_requested, destroyed, state_changed };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual const std::string& label() const = 0;
  virtual void load_url(const std::string& url) = 0;
  // The URL of the top document's last committed load.
  virtual std::string url() const = 0;
  // Runs the script in the top document; scripts run in the order they are issued.
  // A script that cannot be handed over is a failure.
  virtual Result<void> evaluate(const std::string& script) = 0;
  // The same, and `ran` is called once, on the main thread, when the page has
  // run the script: a page that is busy runs it only when it gets to it. When
  // the document or the web view goes away first, `ran` may never be called
  // (PlatformHooks::on_page_gone tells of that); after a failed hand-over it
  // is not called.
  virtual Result<void> evaluate(const std::string& script, std::function<void()> ran) = 0;
  virtual Result<void> reload() = 0;
  // Whether the inspector is open; an error when the web view cannot tell.
  virtual Result<bool> inspector_open() const = 0;
  virtual void open_inspector() = 0;
  virtual void close_inspector() = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual WebView& webview() = 0;

  virtual std::string title() const = 0;
  virtual void set_title(const std::string& title) = 0;

  // Geometry in logical pixels. The outer position is the frame's top-left corner.
  virtual Position outer_position() const = 0;
  virtual Size inner_size() const = 0;
  virtual Size outer_size() const = 0;
  virtual void set_position(Position p) = 0;
  virtual void set_inner_size(Size s) = 0;
  virtual std::optional<Monitor> current_monitor() const = 0;

  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_decorated() const = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void set_minimized(bool minimized) = 0;
  virtual void set_maximized(bool maximized) = 0;
  virtual void set_fullscreen(bool fullscreen) = 0;
  virtual void set_decorated(bool decorated) = 0;
  // Brings the window to the front and gives it the keyboard focus.
  virtual void focus() = 0;
  virtual void close() = 0;
};

// ---- menus ---------------------------------------------------------------

// The platform's own items, carried out by the backend (or reported to the
// framework where the application must act: quit, close window).
enum class StandardItem {
  none,
  about,
  services,
  hide,
  hide_others,
  quit,
  close_window,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  fullscreen,
  minimize,
  maximize,
};

struct MenuItem {
  enum class Kind { item, separator, submenu, standard };
  Kind kind = Kind::item;
  std::string id;
  std::string label;
  std::string accelerator;  // "CmdOrControl+R", "F12"; empty: none
  bool enabled = true;
  StandardItem standard = StandardItem::none;
  std::vector<MenuItem> items;  // submenu children

  bool is_submenu() const { return kind == Kind::submenu; }
};

struct Menu {
  std::vector<MenuItem> items;  // the menu bar's top-level entries
};

// ---- dialogs -------------------------------------------------------------

enum class MessageLevel { info, warning, error };
enum class MessageButtons { ok, ok_cancel, yes_no, ok_custom, ok_cancel_custom };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageLevel level = MessageLevel::info;
  MessageButtons buttons = MessageButtons::ok;
  std::string ok_label;      // custom labels (empty: the platform's)
  std::string cancel_label;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialog {
  enum class Mode { open_file, open_files, open_folder, open_folders, save_file };
  Mode mode = Mode::open_file;
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
  bool can_create_folders = true;
};

// true: the user confirmed (OK / Yes); false: cancelled or closed.
using MessageDialogDone = std::function<void(bool)>;
// The chosen paths, or none when cancelled.
using FileDialogDone = std::function<void(std::optional<std::vector<std::string>>)>;

// ---- the platform --------------------------------------------------------

struct PlatformHooks {
  MessageHandler on_message;
  std::function<void(const std::string& item_id)> on_menu_item;
  std::function<void(const WindowEvent&)> on_window_event;
  // The document that a web view showed is gone: another one has been
  // committed in its place (a reload, a navigation), or the web view itself
  // has been destroyed (view_closed). Main thread.
  std::function<void(const std::string& webview_label, bool view_closed)> on_page_gone;
  // The last window closed, Quit chosen, or SIGTERM/SIGINT: the application
  // should end the loop.
  std::function<void()> on_exit_requested;
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual void set_hooks(PlatformHooks hooks) = 0;

  // Event loop on the main thread. run() returns when quit() was called.
  virtual void run() = 0;
  virtual void quit() = 0;
  virtual bool on_main_thread() const = 0;
  // Runs fn on the main thread as soon as the loop gets to it; any thread.
  virtual void post(std::function<void()> fn) = 0;

  // Web-view set-up, before the first window.
  virtual void register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
  virtual void add_user_script(UserScript script) = 0;
  // Documents of these origins (serialized, e.g. "http://localhost:1420") get
  // the user scripts and may reach the message handler; others get nothing.
  virtual void set_injection_origins(std::vector<std::string> origins) = 0;

  virtual Result<Window*> create_window(const WindowSettings& settings) = 0;
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;

  virtual void set_menu(const Menu& menu) = 0;
  virtual std::optional<Menu> menu() const = 0;

  virtual void show_message_dialog(const MessageDialog& dialog, MessageDialogDone done) = 0;
  virtual void show_file_dialog(const FileDialog& dialog, FileDialogDone done) = 0;

  virtual std::vector<Monitor> monitors() const = 0;

  // What time-outs are measured and waited with: the machine's steady clock
  // unless a backend is given another (the headless one takes a test's).
  virtual Clock& clock() { return system_clock(); }

  // The product name and version that the About item shows. Backends without
  // an About dialog of their own ignore it.
  virtual void set_about(const std::string& /*name*/, const std::string& /*version*/) {}
};

}  // namespace folian::platform
