// Windows and their web views.
#include "platform/gtk/gtk_internal.h"

namespace folian::platform::gtk {

// ---- web view ----

GtkWebView::GtkWebView(GtkBackend& owner, std::string label, NewWindowPolicy policy)
    : owner_(owner), label_(std::move(label)), policy_(std::move(policy)) {}

// Handlers are connected with a raw this, so they must be cut before the object dies; others may
// still hold references to the manager. A pop-up's view creates no manager, hence the test.
GtkWebView::~GtkWebView() {
  detach();
  if (manager_) {
    g_signal_handlers_disconnect_by_data(manager_, this);
    g_object_unref(manager_);
  }
}

void GtkWebView::create(const std::string& user_agent, WebKitWebView* opener, const std::string& creation_url) {
  // One content manager per top-level web view: WebKit names no sender of a
  // script message, so the manager that received it is what tells the views
  // apart. A pop-up shares its opener's (see gtk_compat::related_web_view).
  if (!opener) {
    manager_ = webkit_user_content_manager_new();
    owner_.prepare_content_manager(manager_);
    g_signal_connect(manager_, (std::string("script-message-received::") + kMessageHandlerName).c_str(),
                     G_CALLBACK(&GtkWebView::on_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(manager_, kMessageHandlerName,
                                                                         kScriptWorld);
  }

  if (opener) {
    view_ = WEBKIT_WEB_VIEW(gtk_compat::related_web_view(opener));
  } else {
    WebKitSettings* settings = webkit_settings_new();
    if (!user_agent.empty()) webkit_settings_set_user_agent(settings, user_agent.c_str());
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_hardware_acceleration_policy(settings, gtk_compat::hardware_acceleration_policy());
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", owner_.context(), "settings", settings,
                                         "user-content-manager", manager_, nullptr));
    g_object_unref(settings);
  }
  g_object_set_data_full(G_OBJECT(view_), "folian-label", g_strdup(label_.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(view_), "folian-creation-url", g_strdup(creation_url.c_str()), g_free);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebView::on_load_changed), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWebView::on_create), this);
  g_signal_connect(view_, "destroy", G_CALLBACK(&GtkWebView::on_destroy), this);
  g_signal_connect(webkit_web_view_get_inspector(view_), "closed", G_CALLBACK(&GtkWebView::on_inspector_closed), this);
}

// Runs on the widget's destroy signal or from the destructor, whichever comes first; a second call
// finds view_ null and returns. From then on the other methods do nothing or report an error
// instead of touching a dead widget.
void GtkWebView::detach() {
  if (!view_) return;
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(view_), this);
  view_ = nullptr;
}

void GtkWebView::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  self->detach();
  if (self->owner_.hooks().on_page_gone) self->owner_.hooks().on_page_gone(self->label_, true);
}

void GtkWebView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<GtkWebView*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  self->committed_url_ = uri ? uri : "";
  // From here on the web view shows another document: what the framework
  // kept for the previous one is no longer wanted by anyone.
  if (self->owner_.hooks().on_page_gone) self->owner_.hooks().on_page_gone(self->label_, false);
}

void GtkWebView::on_message(WebKitUserContentManager*, gtk_compat::ScriptMessageArg arg, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  // Only documents of the injection origins may talk to the host; the posting
  // document is taken to be the top document as of its last committed load.
  if (!self->owner_.is_injection_origin(self->committed_url_)) return;
  JSCValue* value = gtk_compat::script_message_value(arg);
  // The message body must be a string; any other JavaScript value is dropped without a reply.
  if (!value || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  // The text is copied into the message before the GLib string is freed.
  ScriptMessage message{text ? text : "", self->committed_url_, self->label_};
  g_free(text);
  if (self->owner_.hooks().on_message) self->owner_.hooks().on_message(std::move(message));
}

// WebKit expects a new view related to the opener, or null to refuse the window. Without a policy
// each request is refused; a missing request or URI reaches the policy as an empty string.
GtkWidget* GtkWebView::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string url = uri ? uri : "";
  if (!self->policy_ || self->policy_(url) != NewWindowDecision::allow) return nullptr;
  return self->owner_.open_popup(view, url);
}

// Keeps the flag right when the user closes the inspector by hand, not through close_inspector().
// Returning FALSE lets WebKit's own handling of the signal continue.
gboolean GtkWebView::on_inspector_closed(WebKitWebInspector*, gpointer self) {
  static_cast<GtkWebView*>(self)->inspector_shown_ = false;
  return FALSE;
}

// Unlike evaluate() and reload(), a load on a view that is gone is dropped silently.
void GtkWebView::load_url(const std::string& url) {
  if (view_) webkit_web_view_load_uri(view_, url.c_str());
}

Result<void> GtkWebView::evaluate(const std::string& script) {
  if (!view_) return error("the web view is gone");
  // Evaluations are handed to the web process in the order they are issued.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  // Success means only that the script was handed over. No completion callback is passed, so
  // neither its result nor an exception thrown in the page is reported.
  return success();
}

namespace {

// Completion of an evaluation that wants to know when the page ran it. The
// value is not wanted; finishing releases it (and the error of a script that
// threw, which still counts as run).
void evaluation_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void()>> ran(static_cast<std::function<void()>*>(data));
  GError* failure = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &failure);
  if (value) g_object_unref(value);
  if (failure) g_error_free(failure);
  if (*ran) (*ran)();
}

}  // namespace

Result<void> GtkWebView::evaluate(const std::string& script, std::function<void()> ran) {
  if (!view_) return error("the web view is gone");
  auto* done = new std::function<void()>(std::move(ran));
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, &evaluation_finished, done);
  return success();
}

Result<void> GtkWebView::reload() {
  if (!view_) return error("the web view is gone");
  webkit_web_view_reload(view_);
  return success();
}

Result<bool> GtkWebView::inspector_open() const {
  if (!view_) return error("the web view is gone");
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  // The flag covers the time between the show request and the inspector getting its view. The
  // second test catches an inspector opened from the page's context menu, which never goes through
  // open_inspector().
  return inspector_shown_ || webkit_web_inspector_get_web_view(inspector) != nullptr;
}

void GtkWebView::open_inspector() {
  if (!view_) return;
  inspector_shown_ = true;
  webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
}

void GtkWebView::close_inspector() {
  if (!view_) return;
  inspector_shown_ = false;
  webkit_web_inspector_close(webkit_web_view_get_inspector(view_));
}

// ---- window ----

GtkHostWindow::GtkHostWindow(GtkBackend& owner, const WindowSettings& s) : owner_(owner), label_(s.label) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), s.inner_size.width, s.inner_size.height);
  if (s.position) gtk_window_move(GTK_WINDOW(window_), s.position->x, s.position->y);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);

  view_ = std::make_unique<GtkWebView>(owner_, s.label, s.new_window_policy);
  view_->create(s.user_agent, nullptr, s.url);
  // WebKitGTK delivers drops to the page as HTML drag-and-drop events through
  // its own default handlers, which is what a window without native drop
  // handling wants; blocking them would hide the drop from the page too.
  // The interface reports no native drops, so drag_drop needs nothing here.
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_->native()), TRUE, TRUE, 0);

  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkHostWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkHostWindow::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkHostWindow::on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkHostWindow::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkHostWindow::on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkHostWindow::on_state), this);

  if (!s.url.empty()) view_->load_url(s.url);
  gtk_widget_show_all(box_);
  if (s.visible) {
    // Mapped from the loop, not here: what the caller sets up right after
    // creating the window (a restored place, size and maximized state) is then
    // the window's initial geometry, which the window manager honours, instead
    // of requests that race the map and the maximize.
    show_pending_ = true;
    owner_.post([owner = &owner_, label = label_] {
      if (auto* w = dynamic_cast<GtkHostWindow*>(owner->window(label))) w->show_if_pending();
    });
  }
  gtk_widget_grab_focus(GTK_WIDGET(view_->native()));
}

void GtkHostWindow::show_if_pending() {
  if (!show_pending_) return;
  show_pending_ = false;
  gtk_widget_show(window_);
}

GtkHostWindow::~GtkHostWindow() {
  if (closing_) return;  // GTK destroyed the widgets already
  disconnect();
  gtk_widget_destroy(window_);
}

void GtkHostWindow::disconnect() {
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  if (geometry_report_ != 0) {
    g_source_remove(geometry_report_);
    geometry_report_ = 0;
  }
}

void GtkHostWindow::emit(WindowEventKind kind) {
  if (owner_.hooks().on_window_event) owner_.hooks().on_window_event({kind, label_});
}

void GtkHostWindow::install_menu(const Menu& menu) {
  if (menubar_) {
    gtk_widget_destroy(menubar_);
    menubar_ = nullptr;
  }
  if (accel_) {
    gtk_window_remove_accel_group(GTK_WINDOW(window_), accel_);
    g_object_unref(accel_);
  }
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);
  menubar_ = build_menu_bar(owner_, menu, accel_);
  gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), menubar_, 0);
  gtk_widget_show_all(menubar_);
}

gboolean GtkHostWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkHostWindow*>(self)->emit(WindowEventKind::close_requested);
  return FALSE;  // go on and destroy the window
}

void GtkHostWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkHostWindow*>(data);
  self->closing_ = true;
  self->disconnect();
  if (self->accel_) {
    g_object_unref(self->accel_);
    self->accel_ = nullptr;
  }
  self->owner_.window_destroyed(self);  // may release self later, never now
}

gboolean GtkHostWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  // Reported once the X events that are already here have been handled: a
  // window manager sends the new geometry of a maximize before the state
  // change that explains it, and a listener asking "is it maximized?" at the
  // geometry would get the old answer.
  auto* self = static_cast<GtkHostWindow*>(data);
  if (self->geometry_report_ == 0)
    self->geometry_report_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &GtkHostWindow::report_geometry, self, nullptr);
  return FALSE;
}

gboolean GtkHostWindow::report_geometry(gpointer data) {
  auto* self = static_cast<GtkHostWindow*>(data);
  self->geometry_report_ = 0;
  Position p = self->outer_position();
  Size s = self->inner_size();
  if (p.x != self->last_position_.x || p.y != self->last_position_.y) {
    self->last_position_ = p;
    self->emit(WindowEventKind::moved);
  }
  if (s.width != self->last_size_.width || s.height != self->last_size_.height) {
    self->last_size_ = s;
    self->emit(WindowEventKind::resized);
  }
  return G_SOURCE_REMOVE;
}

gboolean GtkHostWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
  static_cast<GtkHostWindow*>(self)->emit(WindowEventKind::focused);
  return FALSE;
}

gboolean GtkHostWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
  static_cast<GtkHostWindow*>(self)->emit(WindowEventKind::unfocused);
  return FALSE;
}

gboolean GtkHostWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkHostWindow*>(data);
  self->state_ = event->new_window_state;
  constexpr int watched = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
  if (event->changed_mask & watched) self->emit(WindowEventKind::state_changed);
  return FALSE;
}

std::string GtkHostWindow::title() const {
  const char* t = gtk_window_get_title(GTK_WINDOW(window_));
  return t ? t : "";
}
void GtkHostWindow::set_title(const std::string& title) { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

Position GtkHostWindow::outer_position() const {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return {frame.x, frame.y};
  }
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return {x, y};
}

Size GtkHostWindow::inner_size() const {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return {w, h};
}

Size GtkHostWindow::outer_size() const {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return inner_size();
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  return {frame.width, frame.height};
}

void GtkHostWindow::set_position(Position p) { gtk_window_move(GTK_WINDOW(window_), p.x, p.y); }
void GtkHostWindow::set_inner_size(Size s) { gtk_window_resize(GTK_WINDOW(window_), s.width, s.height); }

std::optional<Monitor> GtkHostWindow::current_monitor() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  const char* model = gdk_monitor_get_model(m);
  return Monitor{model ? model : "monitor", {g.x, g.y}, {g.width, g.height},
                 static_cast<double>(gdk_monitor_get_scale_factor(m))};
}

bool GtkHostWindow::is_visible() const { return show_pending_ || gtk_widget_get_visible(window_); }
bool GtkHostWindow::is_minimized() const { return state_ & GDK_WINDOW_STATE_ICONIFIED; }
bool GtkHostWindow::is_maximized() const { return gtk_window_is_maximized(GTK_WINDOW(window_)); }
bool GtkHostWindow::is_fullscreen() const { return state_ & GDK_WINDOW_STATE_FULLSCREEN; }
bool GtkHostWindow::is_focused() const { return gtk_window_is_active(GTK_WINDOW(window_)); }
bool GtkHostWindow::is_decorated() const { return gtk_window_get_decorated(GTK_WINDOW(window_)); }

void GtkHostWindow::set_visible(bool visible) {
  show_pending_ = false;
  if (visible)
    gtk_widget_show(window_);
  else
    gtk_widget_hide(window_);
}
void GtkHostWindow::set_minimized(bool minimized) {
  if (minimized)
    gtk_window_iconify(GTK_WINDOW(window_));
  else
    gtk_window_deiconify(GTK_WINDOW(window_));
}
void GtkHostWindow::set_maximized(bool maximized) {
  if (maximized)
    gtk_window_maximize(GTK_WINDOW(window_));
  else
    gtk_window_unmaximize(GTK_WINDOW(window_));
}
void GtkHostWindow::set_fullscreen(bool fullscreen) {
  if (fullscreen)
    gtk_window_fullscreen(GTK_WINDOW(window_));
  else
    gtk_window_unfullscreen(GTK_WINDOW(window_));
}
void GtkHostWindow::set_decorated(bool decorated) { gtk_window_set_decorated(GTK_WINDOW(window_), decorated); }

void GtkHostWindow::focus() {
  gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
  gtk_widget_grab_focus(GTK_WIDGET(view_->native()));
}

void GtkHostWindow::close() {
  // Destroy from the loop, not from inside whatever called us.
  std::string label = label_;
  GtkBackend* owner = &owner_;
  owner_.post([owner, label] {
    if (auto* w = dynamic_cast<GtkHostWindow*>(owner->window(label))) gtk_widget_destroy(GTK_WIDGET(w->native()));
  });
}

}  // namespace folian::platform::gtk
