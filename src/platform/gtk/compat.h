// Every quirk of GTK 3 and WebKitGTK 4.1 that the backend works around lives
// here, each with why it is needed and when it can go. Only the GTK backend
// includes this header.
#pragma once

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

namespace folian::platform::gtk_compat {

// gtk_init() calls setlocale(LC_ALL, "") and so changes how printf-style code
// in the whole process writes and reads numbers (a German desktop writes
// "1,5"). JSON, RFC 3339 dates and the window-state file must not depend on
// the desktop's locale, so the process keeps the C locale. Translations of
// GTK's own dialog buttons are lost with it, which is acceptable for an
// application whose texts are all its own. Call before gtk_init_check().
inline void keep_c_locale() { gtk_disable_setlocale(); }

// The environment variables WebKit reads before its first web process starts.
// Set only when not already chosen by whoever started us.
//
// * Sandbox. WebKitGTK starts its web processes inside bubblewrap. Running as
//   root (CI containers, Xvfb under root) user namespaces are often not
//   available; bubblewrap then fails and WebKit cannot start a web process.
//   So only when running as root, and only when bubblewrap cannot create a
//   user namespace here, the sandbox is turned off with WebKit's own switch.
//   Where bubblewrap works (as on the CI machines today) the sandbox stays on.
//   Remove once WebKit falls back by itself.
inline bool bubblewrap_works() {
  gchar* argv[] = {const_cast<gchar*>("bwrap"), const_cast<gchar*>("--ro-bind"), const_cast<gchar*>("/"),
                   const_cast<gchar*>("/"),     const_cast<gchar*>("--unshare-user"),
                   const_cast<gchar*>("--unshare-pid"), const_cast<gchar*>("true"), nullptr};
  gint status = -1;
  gboolean ran = g_spawn_sync(nullptr, argv, nullptr,
                              static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                       G_SPAWN_STDERR_TO_DEV_NULL),
                              nullptr, nullptr, nullptr, nullptr, &status, nullptr);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

inline void prepare_webkit_environment() {
  if (geteuid() == 0 && !std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS") && !bubblewrap_works())
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
}

// Compositing. Under Xvfb there is no GPU, and WebKit's accelerated
// compositing runs on Mesa's software GL. It draws, but measured with the
// bench harness it costs about a quarter more resident memory (about 490 MiB
// against 370 MiB for a bare window) for nothing, so on such a display the web
// view uses the non-composited path. Xvfb is recognised by its one RANDR
// output, which it names "screen"; real outputs carry the monitor's model.
inline bool software_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || gdk_display_get_n_monitors(display) != 1) return false;
  GdkMonitor* monitor = gdk_display_get_monitor(display, 0);
  const char* model = monitor ? gdk_monitor_get_model(monitor) : nullptr;
  return model && std::string(model) == "screen";
}

inline WebKitHardwareAccelerationPolicy hardware_acceleration_policy() {
  return software_display() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                            : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
}

// "script-message-received" hands a WebKitJavascriptResult in the 4.1 API and
// a JSCValue in the 6.0 API. The backend is written for 4.1; this is the one
// place to change when moving to 6.0.
using ScriptMessageArg = WebKitJavascriptResult*;
inline JSCValue* script_message_value(ScriptMessageArg arg) { return webkit_javascript_result_get_js_value(arg); }

// A pop-up must be related to its opener (same web process) for
// window.opener to work. Its page then posts script messages to the opener's
// user content manager, even when the pop-up was built with a manager of its
// own, so a foreign page in a pop-up (the sign-in page) could post messages
// that look like the opener's. WebKit tells nobody which document posted. So
// the message handler is registered in an isolated script world (see
// kScriptWorld) that no page script can reach, and only the host's own script,
// injected into documents of the injection origins, forwards the page's texts
// into it. A pop-up therefore shares the opener's manager as WebKit intends.
inline GtkWidget* related_web_view(WebKitWebView* opener) { return webkit_web_view_new_with_related_view(opener); }

// The scheme request's body is a GInputStream, or NULL when the request had
// none (GET, or a POST with an empty body). WebKit has the whole body in memory
// already, so reading it synchronously on the main thread does not block.
inline GInputStream* request_body(WebKitURISchemeRequest* request) {
  return webkit_uri_scheme_request_get_http_body(request);
}

}  // namespace folian::platform::gtk_compat
