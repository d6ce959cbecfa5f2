// Base folders by the numbers the page-side library uses, and the base-folder
// variables of scopes ("$APPDATA", "$DOWNLOAD", ...): the platform's one
// resolver, under the names the path namespace and the file service use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/system.h"
#include "support/result.h"

namespace folian {

using platform::BaseDirectory;
using platform::base_directory_variable;
using platform::valid_base_directory;

// The folder for the number; "unknown path" when this system has none.
inline Result<std::string> resolve_base_directory(BaseDirectory dir, const std::string& identifier) {
  return platform::base_directory(dir, identifier);
}

}  // namespace folian
