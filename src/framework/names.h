// Role-named literals: globals, fields, headers, commands, an origin and menu
// ids whose text is ours to choose. They are defined once here; the injected
// scripts are generated from these values, so C++ and JavaScript cannot drift.
#pragma once

#include <string_view>

namespace folian {

// The built-in application scheme and its origin (pages loaded from the asset
// table without the local server).
inline constexpr std::string_view kBuiltInAssetScheme = "folian";
inline constexpr std::string_view kBuiltInAssetOrigin = "folian://localhost";

// Menu ids of the default menu's Window and Help submenus.
inline constexpr std::string_view kWindowMenuId = "__folian_window_menu";
inline constexpr std::string_view kHelpMenuId = "__folian_help_menu";

// The command of the "app" namespace that answers the framework's version.
inline constexpr std::string_view kFrameworkVersionCommand = "runtime_version";

}  // namespace folian
