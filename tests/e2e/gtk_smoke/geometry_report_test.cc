// The GTK backend's moved/resized reports on a real loop, with this test in the
// window manager's place (the display runs none). A window manager that
// maximizes a window sends the new geometry (ConfigureNotify) first and the
// state that explains it (_NET_WM_STATE) straight after; a listener that asks
// "is it maximized?" at the geometry report must already get yes, or the
// window-state keeper takes the maximized size for the size to come back to.
// Both X events are in the client's queue before the loop sees either, so the
// order the backend reports in is fixed, not a matter of timing. Needs a
// display (run under run-under-xvfb.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/gtk_platform.h"
#include "watchdog.h"

// After the rest: Xlib's macros (None, Bool, Status) would clash with them.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using folian::platform::Platform;
using folian::platform::PlatformHooks;
using folian::platform::Size;
using folian::platform::WindowEvent;
using folian::platform::WindowEventKind;
using folian::platform::WindowSettings;
using folian_e2e::Watchdog;

constexpr const char* kTitle = "Geometry Report";

GtkWidget* toplevel_titled(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t != nullptr && std::string(t) == title) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

// What a window manager does to maximize a window, in its order: the new
// geometry, then the state. XSync waits for the server to have done both, and
// reads the events they caused into the client's queue on the way.
void maximize_as_a_window_manager_would(GtkWidget* toplevel, Size size) {
  GdkWindow* gdk = gtk_widget_get_window(toplevel);
  Display* display = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk));
  ::Window xid = gdk_x11_window_get_xid(gdk);
  XMoveResizeWindow(display, xid, 0, 0, static_cast<unsigned>(size.width), static_cast<unsigned>(size.height));
  Atom state[] = {XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False),
                  XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False)};
  XChangeProperty(display, xid, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(state), 2);
  XSync(display, False);
}

struct Seen {
  WindowEventKind kind;
  bool maximized;
  Size size;
};

TEST(GeometryReport, AMaximizeSentStraightAfterItsGeometryIsKnownAtTheReport) {
  auto platform = folian::platform::make_gtk_platform();
  ASSERT_NE(platform, nullptr) << "no display: run under run-under-xvfb.sh";
  Platform& p = *platform;
  const Size maximized{1600, 1000};

  std::vector<Seen> after;  // the events from the maximize on
  bool mapped = false, sent = false;
  PlatformHooks hooks;
  hooks.on_window_event = [&](const WindowEvent& e) {
    folian::platform::Window* w = p.window("main");
    if (!sent || w == nullptr || e.label != "main") return;
    if (e.kind != WindowEventKind::moved && e.kind != WindowEventKind::resized &&
        e.kind != WindowEventKind::state_changed)
      return;
    after.push_back({e.kind, w->is_maximized(), w->inner_size()});
    auto seen = [&](WindowEventKind kind) {
      return std::any_of(after.begin(), after.end(), [kind](const Seen& s) { return s.kind == kind; });
    };
    if (seen(WindowEventKind::state_changed) && seen(WindowEventKind::resized)) p.quit();
  };
  p.set_hooks(std::move(hooks));

  WindowSettings s;
  s.label = "main";
  s.title = kTitle;
  s.inner_size = {800, 600};
  ASSERT_TRUE(p.create_window(s).ok());
  GtkWidget* toplevel = toplevel_titled(kTitle);
  ASSERT_NE(toplevel, nullptr);
  // Once the window is on the screen, as a window manager would be asked to.
  struct Trigger {
    Platform& p;
    GtkWidget* toplevel;
    Size size;
    bool& mapped;
    bool& sent;
  } trigger{p, toplevel, maximized, mapped, sent};
  g_signal_connect(toplevel, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* t = static_cast<Trigger*>(data);
                     if (t->mapped) return FALSE;
                     t->mapped = true;
                     t->p.post([t] {
                       t->sent = true;
                       maximize_as_a_window_manager_would(t->toplevel, t->size);
                     });
                     return FALSE;
                   }),
                   &trigger);
  {
    Watchdog watchdog([&] { p.quit(); });
    p.run();
    ASSERT_FALSE(watchdog.fired()) << "mapped " << mapped << ", maximize sent " << sent << ", " << after.size()
                                   << " events after it";
  }

  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().kind, WindowEventKind::state_changed) << "the geometry was reported before the state";
  for (const Seen& seen : after) {
    if (seen.kind == WindowEventKind::state_changed) continue;
    EXPECT_TRUE(seen.maximized) << (seen.kind == WindowEventKind::moved ? "moved" : "resized")
                                << " was reported while the window still counted as not maximized";
    EXPECT_EQ(seen.size.width, maximized.width);
    EXPECT_EQ(seen.size.height, maximized.height);
  }
}

}  // namespace
