// Base folders by the numbers the page-side library uses, and the base-folder
// variables of scopes ("$APPDATA", "$DOWNLOAD", ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace folian {

enum class BaseDirectory : int {
  audio = 1, cache, config, data, local_data, document, download, picture, public_share, video, resource, temp,
  app_config, app_data, app_local_data, app_cache, app_log, desktop, executable, font, home, runtime, template_
};

inline bool valid_base_directory(int n) { return n >= 1 && n <= 23; }

// The folder for the number; "unknown path" when this system has none.
Result<std::string> resolve_base_directory(BaseDirectory dir, const std::string& identifier);

// "$APPDATA" -> the application data folder; none for an unknown variable.
std::optional<BaseDirectory> base_directory_variable(std::string_view name);

}  // namespace folian
