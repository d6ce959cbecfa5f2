// The GTK 3 + WebKitGTK 4.1 backend of the platform interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace folian::platform {

// Opens the display and sets up GTK and WebKit; call on the thread that will
// run the loop. Returns null when no display can be opened.
std::unique_ptr<Platform> make_gtk_platform();

// The labels of the menu bar that the window shows, as drawn: top-level
// entries, each followed by its items ("-" for a separator), for tests and
// diagnostics. Empty when the window has no menu bar or p is not the GTK backend.
struct MenuBarEntry {
  std::string label;
  std::vector<std::string> items;
};
std::vector<MenuBarEntry> gtk_menu_bar_entries(Platform& p, std::string_view window_label);

// The origin by which the backend compares a document with the injection
// origins: "scheme://host[:port]" as location.origin writes it (scheme and
// host lower case, IPv6 hosts in brackets, default ports left out); empty for
// a URL without a host (about:blank, data:).
std::string gtk_origin_of(const std::string& url);

}  // namespace folian::platform
