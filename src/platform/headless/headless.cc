/*
 * Keeps windows, dialogs and web views purely in memory, so that a program can run without a
 * display and its caller can play the user and the page. Work from any thread goes through one
 * mutex-guarded queue, which run() or drain() empties in order. The feed_, choose_ and request_
 * calls pass straight to the registered scheme handlers and hooks on the calling thread, while
 * closing a window, replacing a document and reporting an evaluation go through the queue. These
 * therefore take effect only once the queue is run. Requests such as created windows, dialogs and
 * evaluated scripts are recorded for later inspection.
 */
#include "platform/headless/headless.h"

#include <algorithm>

namespace folian::platform {

// The constructing thread counts as the main thread until run() or adopt_current_thread() names
// another.
HeadlessPlatform::HeadlessPlatform() : main_thread_(std::this_thread::get_id()) {}
HeadlessPlatform::~HeadlessPlatform() = default;

void HeadlessPlatform::set_hooks(PlatformHooks hooks) { hooks_ = std::move(hooks); }

void HeadlessPlatform::adopt_current_thread() { main_thread_ = std::this_thread::get_id(); }

// Blocks until quit() has been called and the queue is empty: work queued before or after the quit
// still runs first. A quit() issued before run() is remembered, so run() then only works off the
// queue and returns.
void HeadlessPlatform::run() {
  adopt_current_thread();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) break;  // quit with nothing left to run
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called with the mutex released, because the function may itself call post() or quit(), which
    // lock it.
    fn();
    std::lock_guard lock(mutex_);
    if (quit_ && queue_.empty()) break;
  }
  std::lock_guard lock(mutex_);
  // Cleared so that a later run() waits for work again instead of ending at once.
  quit_ = false;
}

void HeadlessPlatform::quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  cv_.notify_all();
}

bool HeadlessPlatform::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void HeadlessPlatform::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  cv_.notify_all();
}

// Runs queued work on the calling thread without waiting and without looking at quit_. Work posted
// by that work runs too, so a function that keeps reposting itself would keep this from returning.
void HeadlessPlatform::drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void HeadlessPlatform::register_scheme(const std::string& scheme, SchemeHandler handler) {
  schemes_[scheme] = std::move(handler);
}
void HeadlessPlatform::add_user_script(UserScript script) { scripts_.push_back(std::move(script)); }
void HeadlessPlatform::set_injection_origins(std::vector<std::string> origins) { origins_ = std::move(origins); }

Result<Window*> HeadlessPlatform::create_window(const WindowSettings& settings) {
  if (window(settings.label)) return error("a window with the label `" + settings.label + "` already exists");
  // Recorded only after the duplicate check, so refused requests leave no trace here.
  created_.push_back(settings);
  windows_.push_back(std::make_unique<HeadlessWindow>(*this, settings));
  // The window is held by unique_ptr, so this pointer survives growth of windows_ and stays valid
  // until destroy_window() removes the window.
  return static_cast<Window*>(windows_.back().get());
}

Window* HeadlessPlatform::window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

std::vector<Window*> HeadlessPlatform::windows() {
  std::vector<Window*> out;
  for (auto& w : windows_) out.push_back(w.get());
  return out;
}

HeadlessWebView* HeadlessPlatform::webview(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return &w->headless_view();
  return nullptr;
}

// An unknown label is ignored, so closing a window twice before the queue runs reports its
// destruction once.
void HeadlessPlatform::destroy_window(const std::string& label) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& w) { return w->label() == label; });
  if (it == windows_.end()) return;
  // Taken out of the list before the hooks run, so they no longer find the window by label, yet
  // the object lives until this function returns.
  auto doomed = std::move(*it);
  windows_.erase(it);
  if (hooks_.on_page_gone) hooks_.on_page_gone(label, true);
  if (hooks_.on_window_event) hooks_.on_window_event({WindowEventKind::destroyed, label});
  // Tested after the destroyed event: if that hook opens a new window, the list is not empty and
  // no exit is requested.
  if (windows_.empty() && hooks_.on_exit_requested) hooks_.on_exit_requested();
}

void HeadlessPlatform::set_menu(const Menu& menu) { menu_ = menu; }
std::optional<Menu> HeadlessPlatform::menu() const { return menu_; }

void HeadlessPlatform::show_message_dialog(const MessageDialog& dialog, MessageDialogDone done) {
  message_dialogs_.push_back(dialog);
  // Without a queued answer the dialog is confirmed. With only false queued, the first dialog gets
  // false and the second true.
  bool answer = true;
  if (!message_answers_.empty()) {
    answer = message_answers_.front();
    message_answers_.pop_front();
  }
  if (done) done(answer);
}

void HeadlessPlatform::show_file_dialog(const FileDialog& dialog, FileDialogDone done) {
  file_dialogs_.push_back(dialog);
  // Stays nullopt when nothing is queued, which the callback cannot tell from a queued nullopt.
  std::optional<std::vector<std::string>> answer;
  if (!file_answers_.empty()) {
    answer = file_answers_.front();
    file_answers_.pop_front();
  }
  if (done) done(answer);
}

std::vector<Monitor> HeadlessPlatform::monitors() const { return {Monitor{"headless", {0, 0}, {1920, 1200}, 1.0}}; }

void HeadlessPlatform::feed_scheme_request(const std::string& scheme, SchemeRequest request,
                                           SchemeResponder responder) {
  auto it = schemes_.find(scheme);
  if (it == schemes_.end()) {
    responder(SchemeResponse{404, {}, {}});
    return;
  }
  // A creation URL supplied by the caller is kept; an empty one is filled in from the labelled
  // view, if there is one.
  if (request.webview_creation_url.empty())
    if (HeadlessWebView* view = webview(request.webview_label)) request.webview_creation_url = view->creation_url();
  it->second(std::move(request), std::move(responder));
}

void HeadlessPlatform::feed_message(ScriptMessage message) {
  if (hooks_.on_message) hooks_.on_message(std::move(message));
}

void HeadlessPlatform::choose_menu_item(const std::string& id) {
  if (hooks_.on_menu_item) hooks_.on_menu_item(id);
}

void HeadlessPlatform::request_exit() {
  if (hooks_.on_exit_requested) hooks_.on_exit_requested();
}

void HeadlessPlatform::queue_message_answer(bool confirmed) { message_answers_.push_back(confirmed); }
void HeadlessPlatform::queue_file_answer(std::optional<std::vector<std::string>> paths) {
  file_answers_.push_back(std::move(paths));
}

// ---- web view ----

void HeadlessWebView::load_url(const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    url_ = url;
  }
  // Called after the block above has released the mutex, since it locks the same one.
  replace_document();
}

// Callbacks still held for the old document are dropped and never run; those already posted still
// do. The hook is posted, so it follows work queued earlier.
void HeadlessWebView::replace_document() {
  {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  owner_.post([owner = &owner_, label = label_] {
    if (owner->hooks_.on_page_gone) owner->hooks_.on_page_gone(label, false);
  });
}
std::string HeadlessWebView::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}
Result<void> HeadlessWebView::evaluate(const std::string& script) {
  std::lock_guard lock(mutex_);
  if (fail_eval_) return error("the web view is gone");
  evaluated_.push_back(script);
  return success();
}
Result<void> HeadlessWebView::evaluate(const std::string& script, std::function<void()> ran) {
  std::lock_guard lock(mutex_);
  // On failure the script is not recorded and ran is never called.
  if (fail_eval_) return error("the web view is gone");
  evaluated_.push_back(script);
  // While holding, completion waits for hold_evaluations(false); otherwise it is posted, never
  // called from here, so ran may use this view without meeting the lock held now.
  if (hold_) held_.push_back(std::move(ran));
  else run_later(std::move(ran));
  return success();
}

// Posted work may run after this view is gone: it holds nothing of it.
void HeadlessWebView::run_later(std::function<void()> ran) {
  // Takes the platform's mutex while callers hold the view's; taking the two in the opposite order
  // elsewhere could deadlock.
  owner_.post([ran = std::move(ran)] {
    if (ran) ran();
  });
}

void HeadlessWebView::hold_evaluations(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
  if (hold) return;
  // Released in the order of evaluation, under the lock, so a concurrent evaluate() cannot get its
  // callback in ahead of them.
  for (auto& ran : held_) run_later(std::move(ran));
  held_.clear();
}

Result<void> HeadlessWebView::reload() {
  ++reloads_;
  replace_document();
  return success();
}
std::vector<std::string> HeadlessWebView::evaluated() const {
  std::lock_guard lock(mutex_);
  return evaluated_;
}
void HeadlessWebView::clear_evaluated() {
  std::lock_guard lock(mutex_);
  evaluated_.clear();
}

// ---- window ----

HeadlessWindow::HeadlessWindow(HeadlessPlatform& owner, const WindowSettings& s)
    : owner_(owner), label_(s.label), view_(owner, s.label, s.url), title_(s.title), size_(s.inner_size),
      visible_(s.visible) {
  if (s.position) pos_ = *s.position;
}

// Reports at once, on the calling thread, even if the position is unchanged. The constructor sets
// pos_ directly and so reports nothing.
void HeadlessWindow::set_position(Position p) {
  pos_ = p;
  if (owner_.hooks_.on_window_event) owner_.hooks_.on_window_event({WindowEventKind::moved, label_});
}
void HeadlessWindow::set_inner_size(Size s) {
  size_ = s;
  if (owner_.hooks_.on_window_event) owner_.hooks_.on_window_event({WindowEventKind::resized, label_});
}
// The front element is copied into the result before the temporary vector goes away; monitors()
// always has one entry.
std::optional<Monitor> HeadlessWindow::current_monitor() const { return owner_.monitors().front(); }
void HeadlessWindow::close() {
  std::string label = label_;
  // Posted so that the window is not destroyed while one of its own methods is running; the label
  // is looked up again by then.
  owner_.post([owner = &owner_, label] { owner->destroy_window(label); });
}

}  // namespace folian::platform
