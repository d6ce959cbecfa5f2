// The desktop entry of an installed copy: it declares the program to the
// desktop as an application and as the handler of the application's URL
// schemes, so that a link opened anywhere in the system starts the host (or
// reaches the running one) with the link as its argument. The install step
// writes it from the built-in configuration, the same text the host embeds, so
// the scheme, the identifier and the product name have one source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.h"
#include "support/result.h"

namespace folian {

struct DesktopEntry {
  std::string name;        // Name: the product name
  std::string comment;     // Comment: the package description (left out when empty)
  std::string executable;  // Exec: the installed executable's absolute path, then %u
  std::vector<std::string> schemes;  // MimeType: x-scheme-handler/<scheme>; for each
  std::string icon;          // Icon: an icon name of the hicolor theme (the identifier)
  std::string window_class;  // StartupWMClass: the class of the host's windows
  std::string categories = "Office;Viewer;";
};

// The class that GTK gives the windows of a program that sets none itself: the
// executable's file name with its first letter in upper case.
std::string default_window_class(std::string_view executable);

// The entry of the configuration's product, for the installed executable.
// Fails when the "deep-link" settings are malformed.
Result<DesktopEntry> desktop_entry_for(const ApplicationContext& context, const std::string& executable);

std::string desktop_entry_text(const DesktopEntry& entry);

// Writes the text whole to `path` (temporary file in the same folder, then
// rename). Registering it with the desktop's databases is left to the installer.
Result<void> write_desktop_entry(const std::string& path, const DesktopEntry& entry);

}  // namespace folian
