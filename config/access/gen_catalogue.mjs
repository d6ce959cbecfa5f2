// Writes catalogue.json, the permission catalogue compiled into the host, from
// the command lists below by the generation rule: every command X gets the
// entries "allow-X'" and "deny-X'" (X' = X with "_" turned into "-"), plus the
// namespaces' default groups and the file service's directory scheme.
//   node config/access/gen_catalogue.mjs config/access/catalogue.json
import { writeFileSync } from "node:fs";

// The command that answers the shell framework's version.
const FRAMEWORK_VERSION_COMMAND = "runtime_version";

const dash = (x) => x.replaceAll("_", "-");

const namespaces = {
  "core": { commands: [], default: ["core:path:default", "core:event:default", "core:window:default",
    "core:webview:default", "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
    "core:tray:default"] },
  "core:app": { commands: ["app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
    "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
    "set_dock_visibility", "version", FRAMEWORK_VERSION_COMMAND],
    default: ["allow-version", "allow-name", `allow-${dash(FRAMEWORK_VERSION_COMMAND)}`, "allow-identifier",
      "allow-bundle-type", "allow-register-listener", "allow-remove-listener"] },
  "core:event": { commands: ["emit", "emit_to", "listen", "unlisten"],
    default: ["allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"] },
  "core:image": { commands: ["from_bytes", "from_path", "new", "rgba", "size"],
    default: ["allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"] },
  "core:menu": { commands: ["append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"],
    default: ["allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
      "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
      "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
      "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
      "allow-is-checked", "allow-set-checked", "allow-set-icon"] },
  "core:path": { commands: ["basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
    "resolve_directory"],
    default: ["allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
      "allow-extname", "allow-basename", "allow-is-absolute"] },
  "core:resources": { commands: ["close"], default: ["allow-close"] },
  "core:tray": { commands: ["get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"],
    default: ["allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
      "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
      "allow-set-icon-as-template", "allow-set-show-menu-on-left-click"] },
  "core:webview": { commands: ["clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
    "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
    "webview_hide", "webview_position", "webview_show", "webview_size"],
    default: ["allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
      "allow-internal-toggle-devtools"] },
  "core:window": { commands: ["available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
    "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
    "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
    "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention", "scale_factor",
    "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
    "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
    "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
    "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
    "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
    "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
    "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme",
    "title", "toggle_maximize", "unmaximize", "unminimize"],
    default: ["allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
      "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
      "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
      "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
      "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position",
      "allow-theme", "allow-is-always-on-top", "allow-internal-toggle-maximize"] },
  "deep-link": { commands: ["get_current", "is_registered", "register", "unregister"], default: ["allow-get-current"] },
  "dialog": { commands: ["ask", "confirm", "message", "open", "save"],
    default: ["allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"] },
  "fs": { commands: ["copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
    "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename",
    "seek", "size", "stat", "truncate", "unwatch", "watch", "write", "write_file", "write_text_file"],
    default: ["create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"] },
  "log": { commands: ["log"], default: ["allow-log"] },
  "opener": { commands: ["open_path", "open_url", "reveal_item_in_dir"],
    default: ["allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"] },
  "os": { commands: ["arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"],
    default: ["allow-arch", "allow-exe-extension", "allow-family", "allow-locale", "allow-os-type", "allow-platform",
      "allow-version"] },
  "process": { commands: ["exit", "restart"], default: ["allow-exit", "allow-restart"] },
  "shell": { commands: ["execute", "kill", "open", "spawn", "stdin_write"], default: ["allow-open"] },
  "sql": { commands: ["close", "execute", "load", "select"], default: ["allow-close", "allow-load", "allow-select"] },
  "updater": { commands: ["check", "download", "download_and_install", "install"],
    default: ["allow-check", "allow-download", "allow-install", "allow-download-and-install"] },
  "window-state": { commands: ["filename", "restore_state", "save_window_state"],
    default: ["allow-filename", "allow-restore-state", "allow-save-window-state"] },
};

const entry = (allow, deny, extra = {}) => ({ allow, deny, ...extra });
const group = (members) => ({ description: "", members });

const out = {};
for (const [key, ns] of Object.entries(namespaces)) {
  const entries = {};
  const groups = {};
  for (const x of ns.commands) {
    entries[`allow-${dash(x)}`] = entry([x], []);
    entries[`deny-${dash(x)}`] = entry([], [x]);
  }
  if (key === "opener") {
    entries["allow-default-urls"] = entry([], [], {
      scope_allow: ["mailto:*", "tel:*", "http://*", "https://*"].map((url) => ({ url })),
    });
  }
  if (key === "fs") {
    entries["allow-read-text-file-lines"].allow = ["read_text_file_lines", "read_text_file_lines_next"];
    entries["allow-write-file"].allow = ["write_file", "open", "write"];
    entries["read-all"] = entry(["read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"], []);
    entries["read-dirs"] = entry(["read_dir", "stat", "lstat", "fstat", "exists"], []);
    entries["read-files"] = entry(["read_file", "read", "open", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"], []);
    entries["read-meta"] = entry(["read_dir", "stat", "lstat", "fstat", "exists", "size"], []);
    entries["write-all"] = entry(["mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
      "write_file", "write_text_file"], []);
    entries["write-files"] = entry(["create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
      "write_file", "write_text_file"], []);
    entries["create-app-specific-dirs"] = entry(["mkdir", "scope-app-index"], []);
    entries["read-app-specific-dirs-recursive"] = entry(["read_dir", "read_file", "read_text_file",
      "read_text_file_lines", "read_text_file_lines_next", "exists", "scope-app-recursive"], []);
    entries["scope"] = entry([], []);
    entries["deny-webview-data-linux"] = entry([], []);
    entries["deny-webview-data-windows"] = entry([], []);
    const words = ["app", "appcache", "appconfig", "appdata", "applocaldata", "applog", "audio", "cache", "config",
      "data", "desktop", "document", "download", "exe", "font", "home", "localdata", "log", "picture", "public",
      "resource", "runtime", "temp", "template", "video"];
    for (const w of words) {
      const vars = w === "app" ? ["$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"]
                               : [`$${w.toUpperCase()}`];
      entries[`scope-${w}`] = entry([], [], { scope_allow: vars.flatMap((v) => [{ path: v }, { path: `${v}/*` }]) });
      entries[`scope-${w}-index`] = entry([], [], { scope_allow: vars.map((v) => ({ path: v })) });
      entries[`scope-${w}-recursive`] = entry([], [], {
        scope_allow: vars.flatMap((v) => [{ path: v }, { path: `${v}/**` }]),
      });
      groups[`allow-${w}-meta`] = group(["read-meta", `scope-${w}-index`]);
      groups[`allow-${w}-meta-recursive`] = group(["read-meta", `scope-${w}-recursive`]);
      groups[`allow-${w}-read`] = group(["read-all", `scope-${w}`]);
      groups[`allow-${w}-read-recursive`] = group(["read-all", `scope-${w}-recursive`]);
      groups[`allow-${w}-write`] = group(["write-all", `scope-${w}`]);
      groups[`allow-${w}-write-recursive`] = group(["write-all", `scope-${w}-recursive`]);
    }
    groups["deny-default"] = group(["deny-webview-data-linux", "deny-webview-data-windows"]);
  }
  const sorted = (o) => Object.fromEntries(Object.keys(o).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)).map((k) => [k, o[k]]));
  out[key] = { default: group(ns.default), entries: sorted(entries), groups: sorted(groups) };
}
writeFileSync(process.argv[2] ?? "catalogue.json", JSON.stringify(out, null, 1) + "\n");
