/*
 * Answers questions about a window from one table of named queries, and registers the built-in
 * namespaces with the builder. commands() turns each row of the table into a command whose handler
 * finds the window through window_of and answers with what the query returns. The maximize toggle
 * is added by hand, since it changes the window instead of describing it. All these commands are
 * marked for the main thread.
 */
#include "services/framework_ns/window_ns.h"

#include <functional>
#include <map>

#include "framework/app.h"
#include "framework/args.h"
#include "services/framework_ns/namespaces.h"
#include "services/framework_ns/resources_ns.h"
#include "services/framework_ns/unavailable_ns.h"

namespace folian {

namespace {

Json position_json(platform::Position p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(platform::Size s) { return Json{{"width", s.width}, {"height", s.height}}; }

Json monitor_json(const platform::Monitor& m) {
  return Json{{"name", m.name},
              {"position", position_json(m.position)},
              {"size", size_json(m.size)},
              {"scaleFactor", m.scale}};
}

using Query = std::function<Json(App&, platform::Window&)>;

// The table is static because the command handlers keep references to its queries; it must stay
// unchanged once built. Some rows, such as "is_resizable" and "theme", answer a fixed value
// without asking the window.
const std::map<std::string, Query, std::less<>>& queries() {
  static const std::map<std::string, Query, std::less<>> table = {
      {"is_maximized", [](App&, platform::Window& w) { return Json(w.is_maximized()); }},
      {"is_minimized", [](App&, platform::Window& w) { return Json(w.is_minimized()); }},
      {"is_fullscreen", [](App&, platform::Window& w) { return Json(w.is_fullscreen()); }},
      {"is_focused", [](App&, platform::Window& w) { return Json(w.is_focused()); }},
      {"is_visible", [](App&, platform::Window& w) { return Json(w.is_visible()); }},
      {"is_decorated", [](App&, platform::Window& w) { return Json(w.is_decorated()); }},
      {"is_resizable", [](App&, platform::Window&) { return Json(true); }},
      {"is_maximizable", [](App&, platform::Window&) { return Json(true); }},
      {"is_minimizable", [](App&, platform::Window&) { return Json(true); }},
      {"is_closable", [](App&, platform::Window&) { return Json(true); }},
      {"is_enabled", [](App&, platform::Window&) { return Json(true); }},
      {"is_always_on_top", [](App&, platform::Window&) { return Json(false); }},
      {"title", [](App&, platform::Window& w) { return Json(w.title()); }},
      {"theme", [](App&, platform::Window&) { return Json(nullptr); }},
      {"inner_size", [](App&, platform::Window& w) { return size_json(w.inner_size()); }},
      {"outer_size", [](App&, platform::Window& w) { return size_json(w.outer_size()); }},
      {"outer_position", [](App&, platform::Window& w) { return position_json(w.outer_position()); }},
      {"inner_position", [](App&, platform::Window& w) { return position_json(w.outer_position()); }},
      {"scale_factor",
       [](App&, platform::Window& w) {
         auto m = w.current_monitor();
         // A window that is on no known monitor counts as unscaled, so the page gets a usable
         // number and not null.
         return Json(m ? m->scale : 1.0);
       }},
      {"current_monitor",
       [](App&, platform::Window& w) {
         auto m = w.current_monitor();
         return m ? monitor_json(*m) : Json(nullptr);
       }},
      {"primary_monitor",
       [](App& app, platform::Window&) {
         auto all = app.platform().monitors();
         // The first monitor in the platform's list is taken as the primary one; an empty list
         // answers null.
         return all.empty() ? Json(nullptr) : monitor_json(all.front());
       }},
      {"available_monitors",
       [](App& app, platform::Window&) {
         // Starting from an explicit array makes an empty list answer [] where a default Json
         // would answer null.
         Json out = Json::array();
         for (const auto& m : app.platform().monitors()) out.push_back(monitor_json(m));
         return out;
       }},
      {"get_all_windows",
       [](App& app, platform::Window&) {
         Json out = Json::array();
         // Only the labels are listed. The window argument is unused, yet window_of must still
         // have found one before this runs.
         for (auto* w : app.platform().windows()) out.push_back(w->label());
         return out;
       }},
  };
  return table;
}

}  // namespace

namespace {

// The window named by "label", else the calling one; answers the call when
// there is none.
platform::Window* window_of(App& app, Invocation& call) {
  auto label = args::optional<std::string>(call, "label");
  // The comma expression answers the call and then yields nullptr. Whenever this function returns
  // nullptr the call has been answered, so a caller must not reply again.
  if (!label.ok()) return call.reply.fail(label.error()), nullptr;
  std::string name = label.value().value_or(call.window_label);
  platform::Window* window = app.window(name);
  if (!window) call.reply.fail("window not found");
  return window;
}

}  // namespace

const CommandTable* WindowNamespace::commands() const {
  static const CommandTable kCommands = [] {
    std::vector<CommandSpec> specs;
    for (const auto& [name, query] : queries()) {
      // The capture refers to the query inside the static table, not to a loop variable, so it
      // stays valid after the loop has ended.
      specs.push_back({name, CommandThread::main, [&query = query](App& app, Invocation& call) {
                         if (platform::Window* window = window_of(app, call)) call.reply.ok(query(app, *window));
                       }});
    }
    specs.push_back({"internal_toggle_maximize", CommandThread::main, [](App& app, Invocation& call) {
                       if (platform::Window* window = window_of(app, call)) {
                         // The new state is the opposite of the one read just now: a maximized
                         // window is restored, any other is maximized.
                         window->set_maximized(!window->is_maximized());
                         call.reply.ok(nullptr);
                       }
                     }});
    return CommandTable(std::move(specs));
  }();
  return &kCommands;
}

// The builder takes over each namespace through its unique_ptr. A new built-in namespace needs a
// line here before the page can reach it.
void add_framework_namespaces(Builder& builder) {
  builder.add_builtin(std::make_unique<AppNamespace>());
  builder.add_builtin(std::make_unique<PathNamespace>());
  builder.add_builtin(std::make_unique<WindowNamespace>());
  builder.add_builtin(std::make_unique<ResourcesNamespace>());
  builder.add_builtin(make_menu_namespace());
  builder.add_builtin(make_webview_namespace());
  builder.add_builtin(make_image_namespace());
}

}  // namespace folian
