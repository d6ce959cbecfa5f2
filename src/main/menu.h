// The host's extension of the default menu and the listeners of its items.
#pragma once

#include <string>
#include <vector>

#include "framework/app.h"

namespace folian {

// The help pages on the help host.
inline constexpr std::string_view kFaqPath = "/p/f8c0f71c-fe5f-4025-af57-f9f65c53fed7/";
inline constexpr std::string_view kGettingStartedPath = "/p/bf87944f-b0fe-4f08-a461-f75ab8aded6a/";

// Extends the application's menu and registers the five listeners.
Result<void> extend_menu(App& app);

// The first top-level submenu labelled exactly "View".
platform::MenuItem* find_view_submenu(std::vector<platform::MenuItem>& items);

void handle_help_items(App& app, const std::string& id);
void handle_update_item(App& app, const std::string& id);
void handle_reload_item(App& app, const std::string& id);
void handle_history_items(App& app, const std::string& id);
void handle_inspector_item(App& app, const std::string& id);

// Starts the update check for the menu item; set by the update delivery.
void set_update_check_starter(std::function<void(App&)> starter);

}  // namespace folian
