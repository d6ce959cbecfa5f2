/*
 * Turns plain lists of command names into namespaces in which every command fails with the same
 * message. Each make function pairs a namespace name with its list, and the constructor builds the
 * table from the two.
 */
#include "services/framework_ns/unavailable_ns.h"

namespace folian {

namespace {

// The commands of each namespace, as the permission catalogue names them.
const std::vector<std::string_view> kMenuCommands = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
    "set_enabled", "set_icon", "set_text", "text",
};
const std::vector<std::string_view> kWebviewCommands = {
    "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
    "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
    "webview_hide", "webview_position", "webview_show", "webview_size",
};
const std::vector<std::string_view> kImageCommands = {"from_bytes", "from_path", "new", "rgba", "size"};

}  // namespace

std::string unavailable_message(std::string_view key) {
  return "Command " + std::string(key) + " is not available in this host";
}

// The object keeps only a view of the name, so that text must outlive it, as the literals passed
// below do. The list itself is read only while the table is built.
UnavailableNamespace::UnavailableNamespace(std::string_view name, const std::vector<std::string_view>& commands)
    : name_(name), table_([&] {
        std::vector<CommandSpec> specs;
        // The handler captures nothing and takes the key from the call, so the same code serves
        // every name.
        for (std::string_view command : commands)
          specs.push_back({command, CommandThread::main,
                           [](App&, Invocation& call) { call.reply.fail(unavailable_message(call.key)); }});
        return CommandTable(std::move(specs));
      }()) {}

// The list is filled during static initialisation, so this must not be called from another
// source's static initialiser, which might run first.
std::unique_ptr<PageService> make_menu_namespace() {
  return std::make_unique<UnavailableNamespace>("menu", kMenuCommands);
}
std::unique_ptr<PageService> make_webview_namespace() {
  return std::make_unique<UnavailableNamespace>("webview", kWebviewCommands);
}
std::unique_ptr<PageService> make_image_namespace() {
  return std::make_unique<UnavailableNamespace>("image", kImageCommands);
}

}  // namespace folian
