/*
 * Adds the host's items to the platform's menu and acts on them when chosen. extend_menu edits a
 * local menu, registers a listener beside each group of items and hands the result back with
 * set_menu at the end. Item ids tie the two halves together: a handler returns at once for an id
 * it does not know, so an id must be changed in both places.
 */
#include "main/menu.h"

#include "framework/fatal.h"
#include "framework/names.h"
#include "main/setup.h"

namespace folian {

namespace {

using platform::MenuItem;

MenuItem item(std::string id, std::string label, std::string accelerator = {}) {
  MenuItem m;
  m.kind = MenuItem::Kind::item;
  m.id = std::move(id);
  m.label = std::move(label);
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem submenu(std::string label, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = MenuItem::Kind::submenu;
  // Copied before the next line moves the label away. The id equals the label unless the caller
  // replaces it, as the Help menu does.
  m.id = label;
  m.label = std::move(label);
  m.items = std::move(items);
  return m;
}

[[noreturn]] void none_value() { fatal("called `Option::unwrap()` on a `None` value"); }

platform::Window& main_window(App& app) {
  auto* w = app.window(kMainWindowLabel);
  if (!w) none_value();
  return *w;
}

// Holds an empty function until set_update_check_starter runs; until then the update item does
// nothing.
std::function<void(App&)>& update_check_starter() {
  static std::function<void(App&)> starter;
  return starter;
}

}  // namespace

void set_update_check_starter(std::function<void(App&)> starter) { update_check_starter() = std::move(starter); }

// Looks at top-level entries only. The result points into the vector, so use it before anything is
// appended there.
MenuItem* find_view_submenu(std::vector<MenuItem>& items) {
  for (auto& m : items) {
    if (!m.is_submenu()) continue;
    if (m.label == "View") return &m;
  }
  return nullptr;
}

Result<void> extend_menu(App& app) {
  platform::Menu menu = app.platform().menu().value_or(platform::Menu{});

  // Help pair
  MenuItem* help = nullptr;
  for (auto& m : menu.items)
    if (m.id == kHelpMenuId) help = &m;
  if (!help) {
    MenuItem h = submenu("Help", {});
    h.id = std::string(kHelpMenuId);
    menu.items.push_back(std::move(h));
    // Taken after push_back, which may move the elements.
    help = &menu.items.back();
  } else if (!help->is_submenu()) {
    fatal("not a submenu");
  }
  help->items.push_back(item("Getting Started", "Getting Started"));
  help->items.push_back(item("FAQ", "Frequently Asked Questions"));
  app.add_menu_listener(handle_help_items);

  // Check for Updates, right after About
  if (menu.items.empty() || !menu.items.front().is_submenu()) none_value();
  auto& first = menu.items.front().items;
  // With [About, Quit] the index is min(1, 2) = 1, between the two; in an empty submenu it is 0,
  // which keeps the iterator in range.
  first.insert(first.begin() + std::min<std::size_t>(1, first.size()), item("check_for_updates", "Check for Updates"));
  app.add_menu_listener(handle_update_item);

  // Reload, first in View
  MenuItem* view = find_view_submenu(menu.items);
  if (!view) fatal("View menu not found");
  view->items.insert(view->items.begin(), item("reload", "Reload", "CmdOrControl+R"));
  app.add_menu_listener(handle_reload_item);

  // Appending can invalidate help, first and view, so it comes after their last use.
  menu.items.push_back(submenu("Navigation", {item("go_back", "Back", "CmdOrControl+["),
                                              item("go_forward", "Forward", "CmdOrControl+]")}));
  app.add_menu_listener(handle_history_items);

  menu.items.push_back(submenu("Developer", {item("open_web_inspector", "Open Web Inspector", "F12")}));
  app.add_menu_listener(handle_inspector_item);

  app.platform().set_menu(menu);
  return success();
}

void handle_help_items(App& app, const std::string& id) {
  std::string_view path;
  if (id == "FAQ") path = kFaqPath;
  else if (id == "Getting Started") path = kGettingStartedPath;
  else return;
  // Host and path are joined without a separator, so the path constant has to bring its own
  // leading slash.
  std::string address = "https://" + app.config().help_host + std::string(path);
  auto started = platform::spawn_detached(app.config().opener_program, {platform::opener_argument(address)});
  if (!started.ok()) fatal("Couldn't open link: " + started.error());
}

void handle_update_item(App& app, const std::string& id) {
  if (id != "check_for_updates") return;
  if (auto& starter = update_check_starter()) starter(app);
}

void handle_reload_item(App& app, const std::string& id) {
  if (id != "reload") return;
  (void)main_window(app).webview().reload();
}

void handle_history_items(App& app, const std::string& id) {
  const char* script = nullptr;
  if (id == "go_back") script = "history.back()";
  else if (id == "go_forward") script = "history.forward()";
  else return;
  auto r = main_window(app).webview().evaluate(script);
  if (!r.ok()) fatal(r.error());
}

void handle_inspector_item(App& app, const std::string& id) {
  if (id != "open_web_inspector") return;
  auto& view = main_window(app).webview();
  // Toggles the inspector. A failed query counts as closed and leads to opening it.
  auto open = view.inspector_open();
  if (open.ok() && open.value()) view.close_inspector();
  else view.open_inspector();
}

}  // namespace folian
