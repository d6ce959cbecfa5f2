// A scripted backend for tests: no display, a plain event loop on the thread
// that calls run(), and windows and web views that record what is asked of them.
// Tests feed scheme requests and script messages in and read the evaluated
// scripts out.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace folian::platform {

class HeadlessWebView;
class HeadlessWindow;

class HeadlessPlatform final : public Platform {
 public:
  HeadlessPlatform();
  ~HeadlessPlatform() override;

  void set_hooks(PlatformHooks hooks) override;
  void run() override;
  void quit() override;
  bool on_main_thread() const override;
  void post(std::function<void()> fn) override;

  void register_scheme(const std::string& scheme, SchemeHandler handler) override;
  void add_user_script(UserScript script) override;
  void set_injection_origins(std::vector<std::string> origins) override;

  // The pointer stays owned by the platform and is valid until the window is destroyed by a queued
  // close.
  Result<Window*> create_window(const WindowSettings& settings) override;
  Window* window(std::string_view label) override;
  std::vector<Window*> windows() override;

  void set_menu(const Menu& menu) override;
  std::optional<Menu> menu() const override;

  void show_message_dialog(const MessageDialog& dialog, MessageDialogDone done) override;
  void show_file_dialog(const FileDialog& dialog, FileDialogDone done) override;
  std::vector<Monitor> monitors() const override;
  Clock& clock() override { return *clock_; }

  // ---- test controls ----
  // The clock that time-outs use from now on (a ManualClock, say); it must
  // outlive this platform's users.
  void use_clock(Clock& clock) { clock_ = &clock; }
  // Claims the calling thread as the main thread (run() does it too).
  void adopt_current_thread();
  // Runs posted work until the queue is empty (on the main thread).
  void drain();
  // Delivers a scheme request as the web view would; the response arrives
  // through the callback. The asking web view's creation URL is filled in, as
  // a real web view's is, unless the request carries one.
  void feed_scheme_request(const std::string& scheme, SchemeRequest request, SchemeResponder responder);
  void feed_message(ScriptMessage message);
  void choose_menu_item(const std::string& id);
  void request_exit();
  // Answers of the next dialogs (FIFO); without one a message dialog is confirmed
  // and a file dialog cancelled.
  void queue_message_answer(bool confirmed);
  void queue_file_answer(std::optional<std::vector<std::string>> paths);

  const std::vector<UserScript>& user_scripts() const { return scripts_; }
  const std::vector<std::string>& injection_origins() const { return origins_; }
  const std::vector<MessageDialog>& shown_message_dialogs() const { return message_dialogs_; }
  const std::vector<FileDialog>& shown_file_dialogs() const { return file_dialogs_; }
  const std::vector<WindowSettings>& created_windows() const { return created_; }
  // Null when no open window has the label; otherwise the view is part of its window and dies with
  // it.
  HeadlessWebView* webview(std::string_view label);
  bool has_scheme(const std::string& scheme) const { return schemes_.count(scheme) != 0; }

 private:
  friend class HeadlessWindow;
  friend class HeadlessWebView;
  void destroy_window(const std::string& label);

  PlatformHooks hooks_;
  Clock* clock_ = &system_clock();
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::thread::id main_thread_;

  std::map<std::string, SchemeHandler> schemes_;
  std::vector<UserScript> scripts_;
  std::vector<std::string> origins_;
  // Holds pointers, so growing the list does not move the windows and the Window* handed out stay
  // valid.
  std::vector<std::unique_ptr<HeadlessWindow>> windows_;
  // Keeps the settings of each window ever created, including those since destroyed.
  std::vector<WindowSettings> created_;
  // Empty until set_menu() is first called, which lets a test tell no menu from an empty one.
  std::optional<Menu> menu_;
  std::vector<MessageDialog> message_dialogs_;
  std::vector<FileDialog> file_dialogs_;
  std::deque<bool> message_answers_;
  std::deque<std::optional<std::vector<std::string>>> file_answers_;
};

class HeadlessWebView final : public WebView {
 public:
  HeadlessWebView(HeadlessPlatform& owner, std::string label, std::string url)
      : owner_(owner), label_(std::move(label)), creation_url_(url), url_(std::move(url)) {}
  const std::string& label() const override { return label_; }
  // A load or a reload replaces the document as soon as posted work runs.
  void load_url(const std::string& url) override;
  std::string url() const override;
  Result<void> evaluate(const std::string& script) override;
  // The page runs a script as soon as posted work runs, unless it is held.
  Result<void> evaluate(const std::string& script, std::function<void()> ran) override;
  Result<void> reload() override;
  Result<bool> inspector_open() const override { return inspector_; }
  void open_inspector() override { inspector_ = true; }
  void close_inspector() override { inspector_ = false; }

  const std::string& creation_url() const { return creation_url_; }

  // ---- test controls ----
  std::vector<std::string> evaluated() const;
  void clear_evaluated();
  int reloads() const { return reloads_; }
  void fail_evaluations(bool fail) { fail_eval_ = fail; }
  // A busy page: the scripts handed over meanwhile are recorded but not run
  // until it is let go (then they run in order as posted work). A document
  // replaced while it is busy never runs them.
  void hold_evaluations(bool hold);

 private:
  void replace_document();
  void run_later(std::function<void()> ran);

  HeadlessPlatform& owner_;
  std::string label_;
  std::string creation_url_;
  mutable std::mutex mutex_;
  std::string url_;
  std::vector<std::string> evaluated_;
  bool hold_ = false;
  std::vector<std::function<void()>> held_;
  int reloads_ = 0;
  bool inspector_ = false;
  bool fail_eval_ = false;
};

// State setters simply store the value, and the getters return it at once. Moving, resizing and
// closing are the operations that lead to window events.
class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(HeadlessPlatform& owner, const WindowSettings& s);
  const std::string& label() const override { return label_; }
  WebView& webview() override { return view_; }
  HeadlessWebView& headless_view() { return view_; }
  std::string title() const override { return title_; }
  void set_title(const std::string& t) override { title_ = t; }
  Position outer_position() const override { return pos_; }
  Size inner_size() const override { return size_; }
  // There is no frame, so the outer size is the inner size.
  Size outer_size() const override { return size_; }
  void set_position(Position p) override;
  void set_inner_size(Size s) override;
  std::optional<Monitor> current_monitor() const override;
  bool is_visible() const override { return visible_; }
  bool is_minimized() const override { return minimized_; }
  bool is_maximized() const override { return maximized_; }
  bool is_fullscreen() const override { return fullscreen_; }
  bool is_focused() const override { return focused_; }
  bool is_decorated() const override { return decorated_; }
  void set_visible(bool v) override { visible_ = v; }
  void set_minimized(bool v) override { minimized_ = v; }
  void set_maximized(bool v) override { maximized_ = v; }
  void set_fullscreen(bool v) override { fullscreen_ = v; }
  void set_decorated(bool v) override { decorated_ = v; }
  // The counter tells repeated requests apart, since focused_ stays true after the first one.
  void focus() override { focused_ = true; ++focus_requests_; }
  void close() override;

  int focus_requests() const { return focus_requests_; }

 private:
  // A plain reference: the platform owns its windows and has to outlive them.
  HeadlessPlatform& owner_;
  std::string label_;
  HeadlessWebView view_;
  std::string title_;
  Position pos_{0, 0};
  // Taken from the requested inner size in the constructor, whereas pos_ stays at 0,0 unless the
  // settings give a position.
  Size size_;
  bool visible_ = true, minimized_ = false, maximized_ = false, fullscreen_ = false, focused_ = false,
       decorated_ = true;
  int focus_requests_ = 0;
};

}  // namespace folian::platform
