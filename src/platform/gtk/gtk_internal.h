// The classes of the GTK backend, shared by its source files. Nothing outside
// src/platform/gtk/ includes this header.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/compat.h"
#include "platform/gtk/gtk_platform.h"

namespace folian::platform::gtk {

class GtkBackend;

// The message handler name under which the page's fallback channel posts.
inline constexpr const char* kMessageHandlerName = "folianIpc";
// The isolated script world in which that handler lives: only the host's own
// script, injected into documents of the injection origins, runs there.
inline constexpr const char* kScriptWorld = "folian-bridge";
// The DOM event by which the page world's `ipc` object hands a text to it.
inline constexpr const char* kBridgeEvent = "folian-ipc-message";

class GtkWebView final : public WebView {
 public:
  GtkWebView(GtkBackend& owner, std::string label, NewWindowPolicy policy);
  ~GtkWebView() override;
  GtkWebView(const GtkWebView&) = delete;
  GtkWebView& operator=(const GtkWebView&) = delete;

  // Creates the WebKit view: a top-level one with its own settings, or a pop-up
  // related to `opener` (sharing its web process and settings). creation_url
  // is the URL it is created on, which its scheme requests carry.
  void create(const std::string& user_agent, WebKitWebView* opener, const std::string& creation_url);
  WebKitWebView* native() const { return view_; }
  // Null for a pop-up, which uses its opener's.
  WebKitUserContentManager* content_manager() const { return manager_; }

  const std::string& label() const override { return label_; }
  void load_url(const std::string& url) override;
  std::string url() const override { return committed_url_; }
  Result<void> evaluate(const std::string& script) override;
  Result<void> evaluate(const std::string& script, std::function<void()> ran) override;
  Result<void> reload() override;
  Result<bool> inspector_open() const override;
  void open_inspector() override;
  void close_inspector() override;

 private:
  void detach();
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_message(WebKitUserContentManager* manager, gtk_compat::ScriptMessageArg arg, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_inspector_closed(WebKitWebInspector* inspector, gpointer self);

  GtkBackend& owner_;
  std::string label_;
  NewWindowPolicy policy_;
  WebKitWebView* view_ = nullptr;             // owned by its GTK container
  WebKitUserContentManager* manager_ = nullptr;  // our reference
  std::string committed_url_;
  bool inspector_shown_ = false;
};

class GtkHostWindow final : public Window {
 public:
  GtkHostWindow(GtkBackend& owner, const WindowSettings& settings);
  ~GtkHostWindow() override;
  GtkHostWindow(const GtkHostWindow&) = delete;
  GtkHostWindow& operator=(const GtkHostWindow&) = delete;

  GtkWindow* native() const { return GTK_WINDOW(window_); }
  void install_menu(const Menu& menu);

  const std::string& label() const override { return label_; }
  WebView& webview() override { return *view_; }
  GtkWebView& gtk_view() { return *view_; }
  std::string title() const override;
  void set_title(const std::string& title) override;
  Position outer_position() const override;
  Size inner_size() const override;
  Size outer_size() const override;
  void set_position(Position p) override;
  void set_inner_size(Size s) override;
  std::optional<Monitor> current_monitor() const override;
  bool is_visible() const override;
  bool is_minimized() const override;
  bool is_maximized() const override;
  bool is_fullscreen() const override;
  bool is_focused() const override;
  bool is_decorated() const override;
  void set_visible(bool visible) override;
  void set_minimized(bool minimized) override;
  void set_maximized(bool maximized) override;
  void set_fullscreen(bool fullscreen) override;
  void set_decorated(bool decorated) override;
  void focus() override;
  void close() override;

  GtkWidget* menu_bar() const { return menubar_; }

 private:
  void emit(WindowEventKind kind);
  void disconnect();
  void show_if_pending();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean report_geometry(gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);

  GtkBackend& owner_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  std::unique_ptr<GtkWebView> view_;
  GdkWindowState state_ = static_cast<GdkWindowState>(0);
  Position last_position_{-1, -1};
  Size last_size_{-1, -1};
  bool closing_ = false;
  bool show_pending_ = false;  // created visible, mapped on the loop's next turn
  guint geometry_report_ = 0;  // idle source of the pending moved/resized report
};

// A window opened by the page itself (window.open of an allowed URL). The host
// does not manage it: it is no Window of the interface and closes by itself.
struct Popup {
  GtkWidget* window = nullptr;
  std::unique_ptr<GtkWebView> view;
};

class GtkBackend final : public Platform {
 public:
  GtkBackend();
  ~GtkBackend() override;

  void set_hooks(PlatformHooks hooks) override { hooks_ = std::move(hooks); }
  void run() override;
  void quit() override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void post(std::function<void()> fn) override;

  void register_scheme(const std::string& scheme, SchemeHandler handler) override;
  void add_user_script(UserScript script) override;
  void set_injection_origins(std::vector<std::string> origins) override;

  Result<Window*> create_window(const WindowSettings& settings) override;
  Window* window(std::string_view label) override;
  std::vector<Window*> windows() override;

  void set_menu(const Menu& menu) override;
  std::optional<Menu> menu() const override { return menu_; }

  void show_message_dialog(const MessageDialog& dialog, MessageDialogDone done) override;
  void show_file_dialog(const FileDialog& dialog, FileDialogDone done) override;
  std::vector<Monitor> monitors() const override;
  void set_about(const std::string& name, const std::string& version) override;

  // ---- for the backend's own classes ----
  const PlatformHooks& hooks() const { return hooks_; }
  WebKitWebContext* context() const { return context_; }
  void request_exit();
  // Fills a fresh content manager with the scripts and the message handler.
  void prepare_content_manager(WebKitUserContentManager* manager);
  bool is_injection_origin(const std::string& url) const;
  // A new-window request that the policy allowed: returns the related view.
  GtkWidget* open_popup(WebKitWebView* opener, const std::string& url);
  void window_destroyed(GtkHostWindow* win);
  void run_standard_item(StandardItem item);
  void report_menu_item(const std::string& id);
  const std::string& about_name() const { return about_name_; }
  GtkHostWindow* main_window();

 private:
  static gboolean on_signal(gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer entry);
  void refresh_scripts();
  void show_about();

  PlatformHooks hooks_;
  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;

  bool quit_requested_ = false;
  guint signal_sources_[2] = {0, 0};

  struct SchemeEntry {
    GtkBackend* owner;
    std::string scheme;
    SchemeHandler handler;
  };
  std::map<std::string, std::unique_ptr<SchemeEntry>> schemes_;
  std::vector<UserScript> scripts_;
  std::vector<std::string> origins_;

  std::vector<std::unique_ptr<GtkHostWindow>> windows_;
  std::vector<std::unique_ptr<Popup>> popups_;
  int popup_counter_ = 0;

  std::optional<Menu> menu_;
  std::string about_name_;
  std::string about_version_;
};

// Builds the GTK menu bar of a menu; item actions go to the backend.
GtkWidget* build_menu_bar(GtkBackend& backend, const Menu& menu, GtkAccelGroup* accel);

}  // namespace folian::platform::gtk
