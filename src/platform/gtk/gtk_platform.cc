// The GTK backend: event loop, custom schemes, user scripts, dialogs and the
// pieces shared by windows and web views.
#include <glib-unix.h>
#include <sys/mman.h>
#include <unistd.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <csignal>

#include "platform/gtk/gtk_internal.h"
#include "support/js_quote.h"

namespace folian::platform {

namespace gtk {

namespace {

// Lowers ASCII letters only, whatever the locale; other bytes pass unchanged, so UTF-8 text stays
// intact.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return s;
}

// The page-side end of the fallback message channel: a frozen `ipc` object,
// defined before every other script, whose postMessage hands the text over a
// DOM event to the bridge script of the isolated world.
std::string ipc_script() {
  return std::string("(function () { var E = window.CustomEvent, d = EventTarget.prototype.dispatchEvent, S = String; "
                     "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: function (message) { "
                     "d.call(window, new E(") +
         js_quote(kBridgeEvent) +
         ", { detail: S(message) })); } }), writable: false, enumerable: false, configurable: false }); })();";
}

// The isolated world's half: the only code that can reach the message handler.
std::string bridge_script() {
  return std::string("(function () { var h = window.webkit.messageHandlers[") + js_quote(kMessageHandlerName) +
         "]; window.addEventListener(" + js_quote(kBridgeEvent) +
         ", function (e) { if (typeof e.detail === 'string') h.postMessage(e.detail); }, true); })();";
}

// The thread that runs the loop; WebKit objects are touched there only.
std::thread::id main_thread_id;

// The one way from another thread to the main thread, first in first out:
// scripts handed over by workers and answers to scheme requests go through the
// same queue, so a page sees them in the order they were given. It outlives
// the backend, since a scheme responder may be let go after it.
class MainQueue {
 public:
  void push(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(fn));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain_source, this, nullptr);
    }
  }

  // Runs what is queued now; what those calls queue waits for the next turn.
  void drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queued_);
      scheduled_ = false;
    }
    for (auto& fn : batch) fn();
  }

  // The backend is going: what is still queued refers to it and never runs.
  void discard() {
    g_idle_remove_by_data(this);
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(queued_);
      scheduled_ = false;
    }
    // Destroyed outside the lock: a dropped responder queues its release.
    dropped.clear();
  }

 private:
  static gboolean drain_source(gpointer self) {
    static_cast<MainQueue*>(self)->drain();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> queued_;
  bool scheduled_ = false;
};

MainQueue& main_queue() {
  static MainQueue* queue = new MainQueue;  // never destroyed: responders may outlive static destruction
  return *queue;
}

// Runs fn on the main thread: now when already there, else in its turn.
void on_main(std::function<void()> fn) {
  if (std::this_thread::get_id() == main_thread_id) {
    fn();
    return;
  }
  main_queue().push(std::move(fn));
}

// Everything needed to answer one scheme request once, from any thread.
struct PendingRequest {
  WebKitURISchemeRequest* request;
  // Whoever first exchanges this to true has the right to answer. It is atomic because the
  // responder may be called on one thread while the last reference is dropped on another.
  std::atomic<bool> answered{false};
  // Takes its own reference, so the WebKit object stays alive after on_scheme_request has
  // returned.
  explicit PendingRequest(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  // A responder dropped without an answer would leave the page's request
  // hanging for ever: fail it instead, and let go of WebKit's object on the
  // main thread, where it belongs.
  ~PendingRequest() {
    // The raw pointer is copied out because the lambda may run after this object is gone; the
    // reference taken in the constructor keeps the request alive until the unref inside the
    // lambda.
    WebKitURISchemeRequest* r = request;
    bool unanswered = !answered.exchange(true);
    on_main([r, unanswered] {
      if (unanswered) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request was not answered");
        webkit_uri_scheme_request_finish_error(r, err);
        g_error_free(err);
      }
      g_object_unref(r);
    });
  }
};

// A large reply body handed to WebKit as it reads it. WebKit copies what it
// reads into buffers of its own; the pages of ours that it has read are given
// back to the system at once, so a reply of a gigabyte is held about once,
// not here and there until WebKit lets go of the stream.
struct ReleasingStream {
  GInputStream parent;
  Bytes* bytes;
  gsize at;                  // what has been read
  std::uintptr_t kept_from;  // the first page not given back yet
};
struct ReleasingStreamClass {
  GInputStreamClass parent_class;
};
G_DEFINE_TYPE(ReleasingStream, releasing_stream, G_TYPE_INPUT_STREAM)

// Bodies this large live in a mapping of their own (the allocator maps every
// block above 32 MiB), so their pages can be given back without touching
// anything else, the mapping's own header page excepted.
constexpr std::size_t kReleasedBodyMin = std::size_t{64} << 20;
constexpr std::size_t kReleaseStep = std::size_t{8} << 20;

gssize releasing_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  auto* self = reinterpret_cast<ReleasingStream*>(stream);
  gsize n = std::min<gsize>(count, self->bytes->size() - self->at);
  std::memcpy(buffer, self->bytes->data() + self->at, n);
  self->at += n;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::uintptr_t read_to = (reinterpret_cast<std::uintptr_t>(self->bytes->data()) + self->at) / page * page;
  if (read_to >= self->kept_from + kReleaseStep || self->at == self->bytes->size()) {
    if (read_to > self->kept_from)
      ::madvise(reinterpret_cast<void*>(self->kept_from), read_to - self->kept_from, MADV_DONTNEED);
    self->kept_from = std::max(self->kept_from, read_to);
  }
  return static_cast<gssize>(n);
}

gboolean releasing_stream_close(GInputStream*, GCancellable*, GError**) { return TRUE; }

void releasing_stream_finalize(GObject* object) {
  delete reinterpret_cast<ReleasingStream*>(object)->bytes;
  G_OBJECT_CLASS(releasing_stream_parent_class)->finalize(object);
}

void releasing_stream_class_init(ReleasingStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = releasing_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = releasing_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = releasing_stream_close;
}

void releasing_stream_init(ReleasingStream* self) {
  self->bytes = nullptr;
  self->at = 0;
  self->kept_from = 0;
}

GInputStream* body_stream(Bytes body) {
  if (body.size() < kReleasedBodyMin) {
    auto* holder = new Bytes(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                               [](gpointer p) { delete static_cast<Bytes*>(p); }, holder);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    return stream;
  }
  auto* self = static_cast<ReleasingStream*>(g_object_new(releasing_stream_get_type(), nullptr));
  self->bytes = new Bytes(std::move(body));
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The page that holds the start also holds the allocator's header: kept.
  self->kept_from = (reinterpret_cast<std::uintptr_t>(self->bytes->data()) + page - 1) / page * page;
  return G_INPUT_STREAM(self);
}

void finish_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  gsize length = response.body.size();
  GInputStream* stream = body_stream(std::move(response.body));
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // WebKit takes the MIME type from its own field, not from the header list.
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0)
      webkit_uri_scheme_response_set_content_type(reply, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
}

// The rest of a request's body, read from WebKit's stream where the command
// needs it. The stream goes back to WebKit's thread when let go of.
class StreamRest final : public BodyRest {
 public:
  explicit StreamRest(GInputStream* stream) : stream_(stream) {}
  StreamRest(const StreamRest&) = delete;
  StreamRest& operator=(const StreamRest&) = delete;
  ~StreamRest() override {
    GInputStream* stream = stream_;
    on_main([stream] { g_object_unref(stream); });
  }
  Result<std::size_t> read(std::uint8_t* into, std::size_t size) override {
    GError* err = nullptr;
    gssize n = g_input_stream_read(stream_, into, size, nullptr, &err);
    if (n >= 0) return static_cast<std::size_t>(n);
    std::string message = err ? err->message : "the request's body could not be read";
    if (err) g_error_free(err);
    return error(message);
  }

 private:
  GInputStream* stream_;
};

// Reads a body's start; a body longer than that is left in WebKit's stream
// for the command to take as it goes (WebKit keeps the whole body in memory
// until the request is answered, so a copy here would be a second one).
void read_body(WebKitURISchemeRequest* request, SchemeRequest& into) {
  constexpr std::size_t kStart = 256 * 1024;
  GInputStream* stream = gtk_compat::request_body(request);
  if (!stream) return;
  bool ended = false;
  guint8 buffer[64 * 1024];
  while (into.body.size() < kStart) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) {
      ended = true;
      break;
    }
    into.body.insert(into.body.end(), buffer, buffer + n);
  }
  if (ended) {
    g_object_unref(stream);
    return;
  }
  into.rest = std::make_shared<StreamRest>(stream);
}

// WebKit's allow-list patterns name scheme, host and path but no port: the
// pattern of "http://localhost:1420" is "http://localhost/*", which any port
// of that host matches.
std::string pattern_of(const std::string& origin) {
  auto authority = origin.find("://");
  auto colon = origin.rfind(':');
  if (authority != std::string::npos && colon > authority + 2) return origin.substr(0, colon) + "/*";
  return origin + "/*";
}

}  // namespace

}  // namespace gtk

std::string gtk_origin_of(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_SCHEME_NORMALIZE | G_URI_FLAGS_ENCODED),
                          nullptr);
  if (!uri) return {};
  std::string out;
  const char* host = g_uri_get_host(uri);
  if (host && *host) {
    std::string h = gtk::lower(host);
    // GLib returns an IPv6 host without its brackets, and a colon can occur in no other kind of
    // host.
    if (h.find(':') != std::string::npos) h = "[" + h + "]";  // IPv6, as location.origin writes it
    std::string scheme = gtk::lower(g_uri_get_scheme(uri));
    out = scheme + "://" + h;
    // GLib's scheme normalisation fills in the default port of http and
    // https, which location.origin leaves out.
    int port = g_uri_get_port(uri);
    // ws and wss are listed too, so a default port is left out whether GLib filled it in or the
    // URL spelled it out.
    bool default_port = ((scheme == "http" || scheme == "ws") && port == 80) ||
                        ((scheme == "https" || scheme == "wss") && port == 443);
    if (port != -1 && !default_port) out += ":" + std::to_string(port);
  }
  g_uri_unref(uri);
  return out;
}

namespace gtk {

// ---- construction and the loop ----

GtkBackend::GtkBackend() : main_thread_(std::this_thread::get_id()) {
  // on_main is a free function and can't see the member, so the thread is also kept in the
  // file-level variable. run() sets both again in case the loop runs on another thread than the
  // constructor.
  main_thread_id = main_thread_;
  context_ = webkit_web_context_get_default();
  // These sources deliver the signals through the main loop, so on_signal runs as ordinary code
  // and may call hooks and GTK, which a real signal handler may not.
  signal_sources_[0] = g_unix_signal_add(SIGTERM, &GtkBackend::on_signal, this);
  signal_sources_[1] = g_unix_signal_add(SIGINT, &GtkBackend::on_signal, this);
}

GtkBackend::~GtkBackend() {
  for (guint id : signal_sources_)
    if (id) g_source_remove(id);
  for (auto& p : popups_) {
    g_signal_handlers_disconnect_by_data(p->window, p.get());
    gtk_widget_destroy(p->window);
  }
  popups_.clear();
  windows_.clear();
  main_queue().discard();
}

gboolean GtkBackend::on_signal(gpointer self) {
  static_cast<GtkBackend*>(self)->request_exit();
  // Keeps the source installed, so a second signal is handled too and the ids held in
  // signal_sources_ stay valid for the destructor.
  return G_SOURCE_CONTINUE;
}

void GtkBackend::request_exit() {
  // With a hook set, the decision is the hook's alone: nothing here stops the loop, so the hook
  // has to see to it that quit() is called.
  if (hooks_.on_exit_requested)
    hooks_.on_exit_requested();
  else
    quit();
}

namespace {

// The loop can end with window events still unread: a signal's source may run
// before the display's, and the window manager's last change (an un-maximize
// with its new size, a move) would then be missing from what is saved at exit.
// A round trip to the display brings in every event it sent before; those of
// geometry and state are handled, the rest dropped (the loop is over: a close
// or a key would find no one to act on it).
void take_in_window_events() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  gdk_display_sync(display);
  while (GdkEvent* event = gdk_display_get_event(display)) {
    if (event->type == GDK_CONFIGURE || event->type == GDK_WINDOW_STATE) gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

}  // namespace

void GtkBackend::run() {
  main_thread_ = std::this_thread::get_id();
  main_thread_id = main_thread_;
  if (quit_requested_) {
    main_queue().drain();
  } else {
    gtk_main();
  }
  quit_requested_ = false;
  take_in_window_events();
}

void GtkBackend::quit() {
  // gtk_main_quit and the loop level belong to the main thread, so a call from elsewhere is posted
  // there and repeated.
  if (!on_main_thread()) {
    post([this] { quit(); });
    return;
  }
  // Outside a running loop there is nothing to stop, so the wish is remembered for run().
  if (gtk_main_level() > 0)
    gtk_main_quit();
  else
    quit_requested_ = true;
}

void GtkBackend::post(std::function<void()> fn) { main_queue().push(std::move(fn)); }

// ---- schemes and scripts ----

void GtkBackend::register_scheme(const std::string& scheme, SchemeHandler handler) {
  auto it = schemes_.find(scheme);
  if (it != schemes_.end()) {
    // WebKit keeps the pointer to the entry from the first registration, so a second call for the
    // same scheme only swaps the handler inside it.
    it->second->handler = std::move(handler);
    return;
  }
  // Held by pointer so that its address stays the same when schemes_ changes; WebKit passes that
  // address to on_scheme_request as data.
  auto entry = std::make_unique<SchemeEntry>(SchemeEntry{this, scheme, std::move(handler)});
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkBackend::on_scheme_request, entry.get(),
                                         nullptr);
  // The page at http://localhost:<port> calls these schemes with fetch():
  // that needs them secure (no mixed-content block) and CORS-enabled.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  schemes_.emplace(scheme, std::move(entry));
}

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.url = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers.emplace_back(name, value);
  }
  read_body(request, req);
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "folian-label")))
      req.webview_label = label;
    if (auto* url = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "folian-creation-url")))
      req.webview_creation_url = url;
  }
  if (!entry->handler) {
    finish_request(request, SchemeResponse{404, {}, {}});
    return;
  }
  auto pending = std::make_shared<PendingRequest>(request);
  SchemeResponder responder = [pending](SchemeResponse response) {
    if (pending->answered.exchange(true)) return;  // answered once only
    auto shared = std::make_shared<SchemeResponse>(std::move(response));
    on_main([pending, shared] { finish_request(pending->request, std::move(*shared)); });
  };
  entry->handler(std::move(req), std::move(responder));
}

void GtkBackend::add_user_script(UserScript script) {
  scripts_.push_back(std::move(script));
  refresh_scripts();
}

void GtkBackend::set_injection_origins(std::vector<std::string> origins) {
  origins_.clear();
  for (auto& o : origins) {
    // Stored in the same normal form that is_injection_origin gives its argument, so the two
    // compare as strings. Entries without a usable origin are dropped.
    std::string normal = gtk_origin_of(o);
    if (!normal.empty()) origins_.push_back(normal);
  }
  refresh_scripts();
}

bool GtkBackend::is_injection_origin(const std::string& url) const {
  std::string origin = gtk_origin_of(url);
  // A URL without an origin is refused outright, whatever the list holds.
  return !origin.empty() && std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

void GtkBackend::prepare_content_manager(WebKitUserContentManager* manager) {
  webkit_user_content_manager_remove_all_scripts(manager);
  if (origins_.empty()) return;  // no origin may have the scripts
  // WebKit matches these patterns itself, so a foreign document (a pop-up on
  // another host, a navigation away) never receives the host's scripts.
  std::vector<std::string> patterns;
  for (auto& o : origins_) patterns.push_back(pattern_of(o));
  std::vector<const gchar*> allow;
  for (auto& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  // Since the patterns cannot tell ports apart, every script also checks the
  // document's exact origin before anything of it runs. The check comes first
  // in the document, before any script of the page could change what it
  // reads. The script runs inside the block: top-level let, const and class
  // stay local to it (globals are defined on window), and function
  // declarations are not made at all in a foreign document.
  std::string guard = "if ([";
  for (std::size_t i = 0; i < origins_.size(); ++i) guard += (i ? ", " : "") + js_quote(origins_[i]);
  guard += "].indexOf(window.location.origin) !== -1) {\n";
  auto add = [&](const std::string& body, const char* world) {
    std::string source = guard + body + "\n}";
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow.data(),
                                                 nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  };
  add(bridge_script(), kScriptWorld);
  add(ipc_script(), nullptr);
  for (auto& s : scripts_) add(s.source, nullptr);
}

void GtkBackend::refresh_scripts() {
  // The scripts are injected at document start, so a change takes effect with the next document a
  // view loads. Popups need no pass of their own, as they share their opener's content manager.
  for (auto& w : windows_) prepare_content_manager(w->gtk_view().content_manager());
}

// ---- windows ----

Result<Window*> GtkBackend::create_window(const WindowSettings& settings) {
  if (settings.label.empty()) return error("a window needs a label");
  if (window(settings.label)) return error("a window with the label `" + settings.label + "` already exists");
  windows_.push_back(std::make_unique<GtkHostWindow>(*this, settings));
  GtkHostWindow* win = windows_.back().get();
  if (settings.label == "main" && menu_) win->install_menu(*menu_);
  return static_cast<Window*>(win);
}

// Returns null when no window has the label. Popups are kept in a separate list and are not found
// here.
Window* GtkBackend::window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

std::vector<Window*> GtkBackend::windows() {
  std::vector<Window*> out;
  for (auto& w : windows_) out.push_back(w.get());
  return out;
}

GtkHostWindow* GtkBackend::main_window() {
  for (auto& w : windows_)
    if (w->label() == "main") return w.get();
  return nullptr;
}

void GtkBackend::window_destroyed(GtkHostWindow* win) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& w) { return w.get() == win; });
  if (it == windows_.end()) return;
  std::shared_ptr<GtkHostWindow> doomed(std::move(*it));
  windows_.erase(it);
  std::string label = doomed->label();
  // The C++ object goes once GTK has finished destroying the widgets.
  post([doomed] {});
  if (hooks_.on_window_event) hooks_.on_window_event({WindowEventKind::destroyed, label});
  if (label == "main" || windows_.empty()) request_exit();
}

GtkWidget* GtkBackend::open_popup(WebKitWebView* opener, const std::string& url) {
  auto popup = std::make_unique<Popup>();
  std::string label = "popup-" + std::to_string(++popup_counter_);
  popup->view = std::make_unique<GtkWebView>(*this, label, NewWindowPolicy{});
  popup->view->create({}, opener, url);  // shares the opener's settings and content manager
  popup->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(popup->window), url.c_str());
  gtk_container_add(GTK_CONTAINER(popup->window), GTK_WIDGET(popup->view->native()));
  Popup* raw = popup.get();
  // WebKit has the page's window features only once it asks to show the window.
  g_signal_connect(popup->view->native(), "ready-to-show", G_CALLBACK((+[](WebKitWebView* view, gpointer data) {
                     auto* p = static_cast<Popup*>(data);
                     GdkRectangle geometry{0, 0, 0, 0};
                     webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
                     int width = geometry.width > 0 ? geometry.width : 800;
                     int height = geometry.height > 0 ? geometry.height : 600;
                     gtk_window_set_default_size(GTK_WINDOW(p->window), width, height);
                     if (geometry.x != 0 || geometry.y != 0) gtk_window_move(GTK_WINDOW(p->window), geometry.x, geometry.y);
                     gtk_widget_show_all(p->window);
                   })),
                   raw);
  // window.close() in the pop-up.
  g_signal_connect(popup->view->native(), "close", G_CALLBACK((+[](WebKitWebView*, gpointer data) {
                     gtk_widget_destroy(static_cast<Popup*>(data)->window);
                   })),
                   raw);
  g_signal_connect(popup->window, "destroy", G_CALLBACK((+[](GtkWidget*, gpointer data) {
                     auto* p = static_cast<Popup*>(data);
                     // find the owner through the view's label data
                     auto* backend = static_cast<GtkBackend*>(g_object_get_data(G_OBJECT(p->window), "folian-backend"));
                     if (!backend) return;
                     auto& list = backend->popups_;
                     auto it = std::find_if(list.begin(), list.end(), [&](auto& q) { return q.get() == p; });
                     if (it == list.end()) return;
                     std::shared_ptr<Popup> doomed(std::move(*it));
                     list.erase(it);
                     backend->post([doomed] {});
                   })),
                   raw);
  g_object_set_data(G_OBJECT(popup->window), "folian-backend", this);
  GtkWidget* out = GTK_WIDGET(popup->view->native());
  popups_.push_back(std::move(popup));
  return out;
}

// ---- menus ----

void GtkBackend::set_menu(const Menu& menu) {
  menu_ = menu;
  if (GtkHostWindow* main = main_window()) main->install_menu(menu);
}

void GtkBackend::set_about(const std::string& name, const std::string& version) {
  about_name_ = name;
  about_version_ = version;
}

void GtkBackend::report_menu_item(const std::string& id) {
  if (hooks_.on_menu_item) hooks_.on_menu_item(id);
}

void GtkBackend::show_about() {
  GtkHostWindow* main = main_window();
  GtkWidget* dialog = gtk_about_dialog_new();
  if (main) gtk_window_set_transient_for(GTK_WINDOW(dialog), main->native());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (!about_name_.empty()) gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), about_name_.c_str());
  if (!about_version_.empty()) gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), about_version_.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void GtkBackend::run_standard_item(StandardItem item) {
  GtkHostWindow* focused = nullptr;
  for (auto& w : windows_)
    if (w->is_focused()) focused = w.get();
  if (!focused) focused = main_window();
  auto edit = [&](const char* command) {
    if (focused) webkit_web_view_execute_editing_command(focused->gtk_view().native(), command);
  };
  switch (item) {
    case StandardItem::about: show_about(); break;
    case StandardItem::quit: request_exit(); break;
    case StandardItem::close_window:
      if (focused) gtk_window_close(focused->native());
      break;
    case StandardItem::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardItem::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardItem::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardItem::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardItem::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardItem::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case StandardItem::fullscreen:
      if (focused) focused->set_fullscreen(!focused->is_fullscreen());
      break;
    case StandardItem::minimize:
      if (focused) focused->set_minimized(true);
      break;
    case StandardItem::maximize:
      if (focused) focused->set_maximized(!focused->is_maximized());
      break;
    case StandardItem::none:
    case StandardItem::services:
    case StandardItem::hide:
    case StandardItem::hide_others: break;
  }
}

// ---- dialogs ----

void GtkBackend::show_message_dialog(const MessageDialog& d, MessageDialogDone done) {
  GtkHostWindow* main = main_window();
  GtkMessageType type = d.level == MessageLevel::error     ? GTK_MESSAGE_ERROR
                        : d.level == MessageLevel::warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
  GtkButtonsType buttons = GTK_BUTTONS_NONE;
  switch (d.buttons) {
    case MessageButtons::ok: buttons = GTK_BUTTONS_OK; break;
    case MessageButtons::ok_cancel: buttons = GTK_BUTTONS_OK_CANCEL; break;
    case MessageButtons::yes_no: buttons = GTK_BUTTONS_YES_NO; break;
    case MessageButtons::ok_custom:
    case MessageButtons::ok_cancel_custom: buttons = GTK_BUTTONS_NONE; break;
  }
  // The message is data, never a format string.
  GtkWidget* dialog = gtk_message_dialog_new(main ? main->native() : nullptr,
                                             main ? GTK_DIALOG_MODAL : static_cast<GtkDialogFlags>(0), type,
                                             buttons, "%s", d.message.c_str());
  if (!d.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  if (d.buttons == MessageButtons::ok_cancel_custom)
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label.empty() ? "Cancel" : d.cancel_label.c_str(),
                          GTK_RESPONSE_CANCEL);
  if (d.buttons == MessageButtons::ok_custom || d.buttons == MessageButtons::ok_cancel_custom)
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.empty() ? "OK" : d.ok_label.c_str(), GTK_RESPONSE_OK);
  // Return confirms, as on the platform the dialogs come from.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                  d.buttons == MessageButtons::yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
  auto* callback = new MessageDialogDone(std::move(done));
  g_signal_connect_data(dialog, "response", G_CALLBACK((+[](GtkDialog* dlg, gint response, gpointer data) {
                          auto* cb = static_cast<MessageDialogDone*>(data);
                          MessageDialogDone fn = std::move(*cb);
                          *cb = nullptr;
                          gtk_widget_destroy(GTK_WIDGET(dlg));
                          if (fn) fn(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ||
                                     response == GTK_RESPONSE_ACCEPT);
                        })),
                        callback, +[](gpointer data, GClosure*) { delete static_cast<MessageDialogDone*>(data); },
                        static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

void GtkBackend::show_file_dialog(const FileDialog& d, FileDialogDone done) {
  GtkHostWindow* main = main_window();
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  bool multiple = false;
  switch (d.mode) {
    case FileDialog::Mode::open_file: break;
    case FileDialog::Mode::open_files: multiple = true; break;
    case FileDialog::Mode::open_folder: action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER; break;
    case FileDialog::Mode::open_folders:
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      multiple = true;
      break;
    case FileDialog::Mode::save_file: action = GTK_FILE_CHOOSER_ACTION_SAVE; break;
  }
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(d.title.c_str(), main ? main->native() : nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, d.can_create_folders);
  }
  if (!d.default_path.empty()) {
    const char* path = d.default_path.c_str();
    if (g_file_test(path, G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path);
    } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gchar* dir = g_path_get_dirname(path);
      gchar* base = g_path_get_basename(path);
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else if (g_file_test(path, G_FILE_TEST_EXISTS)) {
      gtk_file_chooser_set_filename(chooser, path);
    }
  }
  for (auto& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (auto& ext : f.extensions) {
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      // GTK 3 patterns are case-sensitive: accept both spellings.
      gtk_file_filter_add_pattern(filter, ("*." + lower(ext)).c_str());
      gchar* upper = g_ascii_strup(ext.c_str(), -1);
      gtk_file_filter_add_pattern(filter, (std::string("*.") + upper).c_str());
      g_free(upper);
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
  auto* callback = new FileDialogDone(std::move(done));
  g_signal_connect_data(native, "response", G_CALLBACK((+[](GtkNativeDialog* dlg, gint response, gpointer data) {
                          auto* cb = static_cast<FileDialogDone*>(data);
                          FileDialogDone fn = std::move(*cb);
                          *cb = nullptr;
                          std::optional<std::vector<std::string>> paths;
                          if (response == GTK_RESPONSE_ACCEPT) {
                            paths.emplace();
                            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
                            for (GSList* n = names; n; n = n->next) {
                              paths->emplace_back(static_cast<char*>(n->data));
                              g_free(n->data);
                            }
                            g_slist_free(names);
                          }
                          g_object_unref(dlg);
                          if (fn) fn(std::move(paths));
                        })),
                        callback, +[](gpointer data, GClosure*) { delete static_cast<FileDialogDone*>(data); },
                        static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// ---- monitors ----

std::vector<Monitor> GtkBackend::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  // Without a display the list is simply empty.
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const char* model = gdk_monitor_get_model(m);
    // Position and size are in GDK's logical pixels; multiply by the scale factor for device
    // pixels. A monitor without a model name is called after its index, for example "monitor-0".
    out.push_back(Monitor{model ? model : "monitor-" + std::to_string(i), {g.x, g.y}, {g.width, g.height},
                          static_cast<double>(gdk_monitor_get_scale_factor(m))});
  }
  return out;
}

}  // namespace gtk

std::unique_ptr<Platform> make_gtk_platform() {
  // Both preparations must come before gtk_init_check, which starts GTK, and before the backend's
  // constructor, which fetches WebKit's default context.
  gtk_compat::keep_c_locale();
  gtk_compat::prepare_webkit_environment();
  // Unlike gtk_init, this reports a failure, such as a missing display, and doesn't end the
  // process; the caller then gets null.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<gtk::GtkBackend>();
}

std::vector<MenuBarEntry> gtk_menu_bar_entries(Platform& p, std::string_view window_label) {
  std::vector<MenuBarEntry> out;
  auto* backend = dynamic_cast<gtk::GtkBackend*>(&p);
  if (!backend) return out;
  auto* win = dynamic_cast<gtk::GtkHostWindow*>(backend->window(window_label));
  if (!win || !win->menu_bar()) return out;
  auto label_of = [](GtkWidget* item) -> std::string {
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "-";
    const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    return l ? l : "";
  };
  GList* top = gtk_container_get_children(GTK_CONTAINER(win->menu_bar()));
  for (GList* t = top; t; t = t->next) {
    MenuBarEntry entry{label_of(GTK_WIDGET(t->data)), {}};
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data))) {
      GList* items = gtk_container_get_children(GTK_CONTAINER(sub));
      for (GList* i = items; i; i = i->next) entry.items.push_back(label_of(GTK_WIDGET(i->data)));
      g_list_free(items);
    }
    out.push_back(std::move(entry));
  }
  g_list_free(top);
  return out;
}

}  // namespace folian::platform
