// The origin of pages shown from the web view's built-in asset scheme.
//
// The bridge's header of role-named literals will own this text, so that the
// injected scripts and the host cannot drift apart; it lives here until then.
#pragma once

#include <string_view>

namespace folian::access {

inline constexpr std::string_view BuiltInAssetOrigin = "folian://localhost";

}  // namespace folian::access
