// The set-up hook, the main window and its new-window policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace folian {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Pagemoth Folian";

// Runs once when the loop starts, before any window exists.
Result<void> setup_app(App& app);

// "FolianDesktop/" version " " os-type " " os-version " " platform "_" arch.
std::string compose_user_agent(const std::optional<std::string>& version, std::string_view os_type,
                               std::string_view os_version, std::string_view platform, std::string_view arch);

// Allows a new window only for the sign-in host, compared byte for byte with
// the parsed (lower-cased) host of the requested URL.
platform::NewWindowDecision new_window_policy(std::string_view requested_url, std::string_view sign_in_host);

// The staged update archive: the cache folder + "pending-update.tar.gz".
Result<std::string> pending_update_path(const App& app);

}  // namespace folian
