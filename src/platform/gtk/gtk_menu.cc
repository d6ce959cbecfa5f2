// The menu model as a GtkMenuBar with its accelerators.
#include <string_view>

#include "platform/gtk/gtk_internal.h"

namespace folian::platform::gtk {

namespace {

// What one clicked menu item has to do. Each activatable item owns one of these on the heap; the
// closure that build_item connects deletes it. When standard is none, on_activate reports id to
// the backend, otherwise it runs the standard action.
struct ItemAction {
  GtkBackend* backend;
  std::string id;
  StandardItem standard;
};

// "CmdOrControl+Shift+R", "F12", "CmdOrControl+[" -> key and modifiers. On
// Linux the command key is Control.
bool parse_accelerator(const std::string& text, guint* key, GdkModifierType* mods) {
  *key = 0;
  *mods = static_cast<GdkModifierType>(0);
  // Each round cuts one part off the front. "CmdOrControl+Shift+R" gives "CmdOrControl", then
  // "Shift", both of which set modifier bits, and then "R", which has no "+" after it and is
  // therefore the key.
  std::string_view rest = text;
  while (!rest.empty()) {
    // The key itself may be "+" ("CmdOrControl++"), so split at a "+" that
    // is not the last character.
    std::size_t plus = rest.find('+', 1);
    std::string part(plus == std::string_view::npos ? rest : rest.substr(0, plus));
    rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
    std::string low = part;
    for (auto& c : low) c = static_cast<char>(g_ascii_tolower(c));
    // A part that was followed by "+" must be a modifier, even when nothing comes after it.
    // "Ctrl+" therefore sets the Control bit, leaves the loop without a key and ends in the final
    // return false.
    if (!rest.empty() || plus != std::string_view::npos) {
      if (low == "cmdorcontrol" || low == "commandorcontrol" || low == "cmdorctrl" || low == "commandorctrl" ||
          low == "control" || low == "ctrl" || low == "cmd" || low == "command") {
        *mods = static_cast<GdkModifierType>(*mods | GDK_CONTROL_MASK);
      } else if (low == "shift") {
        *mods = static_cast<GdkModifierType>(*mods | GDK_SHIFT_MASK);
      } else if (low == "alt" || low == "option") {
        *mods = static_cast<GdkModifierType>(*mods | GDK_MOD1_MASK);
      } else if (low == "super" || low == "meta") {
        *mods = static_cast<GdkModifierType>(*mods | GDK_SUPER_MASK);
      } else {
        // An unknown modifier rejects the whole text, so a misspelt accelerator gives no shortcut
        // instead of one with fewer modifiers.
        return false;
      }
      continue;
    }
    // The key.
    if (part.size() == 1) {
      *key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(part[0])));
    } else {
      // Keys named by a word, compared in lower case. The right-hand names must keep GDK's exact
      // spelling, because gdk_keyval_from_name is case-sensitive.
      static const std::pair<const char*, const char*> names[] = {
          {"plus", "plus"},     {"minus", "minus"},   {"space", "space"},   {"tab", "Tab"},
          {"enter", "Return"},  {"return", "Return"}, {"escape", "Escape"}, {"esc", "Escape"},
          {"backspace", "BackSpace"}, {"delete", "Delete"}, {"up", "Up"},   {"down", "Down"},
          {"left", "Left"},     {"right", "Right"},   {"home", "Home"},     {"end", "End"},
          {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}};
      const char* name = nullptr;
      for (auto& [alias, gdk_name] : names)
        if (low == alias) name = gdk_name;
      // Declared outside the if because name may point into it until the lookup below. "f12"
      // becomes "F12", the spelling GDK knows.
      std::string f;
      if (!name && low.size() >= 2 && low[0] == 'f') {
        f = "F" + part.substr(1);
        name = f.c_str();
      }
      if (name) *key = gdk_keyval_from_name(name);
    }
    // GDK answers an unknown name with VoidSymbol, and key is still 0 when no name was found at
    // all; both count as failure.
    return *key != 0 && *key != GDK_KEY_VoidSymbol;
  }
  return false;
}

struct StandardDefaults {
  const char* label;
  const char* accelerator;
  bool bound;  // false: the web view handles the keys itself, the menu only shows them
};

// Label and shortcut used where the menu item leaves its own empty. An empty accelerator here
// means that the item has no shortcut by default.
StandardDefaults standard_defaults(StandardItem item) {
  switch (item) {
    case StandardItem::quit: return {"Quit", "CmdOrControl+Q", true};
    case StandardItem::close_window: return {"Close Window", "CmdOrControl+W", true};
    // Editing keys stay with the web view, which handles them in editable
    // content and lets the page see them; the menu items do the same work.
    case StandardItem::undo: return {"Undo", "CmdOrControl+Z", false};
    case StandardItem::redo: return {"Redo", "CmdOrControl+Shift+Z", false};
    case StandardItem::cut: return {"Cut", "CmdOrControl+X", false};
    case StandardItem::copy: return {"Copy", "CmdOrControl+C", false};
    case StandardItem::paste: return {"Paste", "CmdOrControl+V", false};
    case StandardItem::select_all: return {"Select All", "CmdOrControl+A", false};
    case StandardItem::fullscreen: return {"Toggle Full Screen", "F11", true};
    case StandardItem::minimize: return {"Minimize", "CmdOrControl+M", true};
    case StandardItem::maximize: return {"Zoom", "", true};
    case StandardItem::about: return {"About", "", true};
    // Covers the items that shown() filters out, so these empty strings don't reach a built menu.
    default: return {"", "", false};
  }
}

// Services, Hide and Hide Others belong to another desktop: not shown.
bool shown(const MenuItem& item) {
  if (item.kind != MenuItem::Kind::standard) return true;
  return item.standard != StandardItem::services && item.standard != StandardItem::hide &&
         item.standard != StandardItem::hide_others && item.standard != StandardItem::none;
}

void on_activate(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<ItemAction*>(data);
  if (action->standard != StandardItem::none)
    action->backend->run_standard_item(action->standard);
  else
    action->backend->report_menu_item(action->id);
}

// Declared ahead because build_menu and build_item call each other: a submenu item builds a menu,
// which builds its items, to whatever depth the model has.
GtkWidget* build_item(GtkBackend& backend, const MenuItem& item, GtkAccelGroup* accel, const std::string& app_name);

GtkWidget* build_menu(GtkBackend& backend, const std::vector<MenuItem>& items, GtkAccelGroup* accel,
                      const std::string& app_name) {
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  // Skipped items leave separators behind: drop leading, doubled and
  // trailing ones.
  bool any = false;
  // A separator is only remembered here and is added when a visible item follows it. With hidden,
  // separator, A, separator, separator, B, separator, the menu becomes A, separator, B.
  bool want_separator = false;
  for (auto& item : items) {
    if (!shown(item)) continue;
    if (item.kind == MenuItem::Kind::separator) {
      // Takes the value of any, so a separator before the first visible item is forgotten.
      want_separator = any;
      continue;
    }
    if (want_separator) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    want_separator = false;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(backend, item, accel, app_name));
    any = true;
  }
  return menu;
}

GtkWidget* build_item(GtkBackend& backend, const MenuItem& item, GtkAccelGroup* accel, const std::string& app_name) {
  std::string label = item.label;
  std::string accelerator = item.accelerator;
  // Ordinary items always bind their shortcut; only a standard item can turn this off through its
  // defaults.
  bool bound = true;
  if (item.kind == MenuItem::Kind::standard) {
    StandardDefaults d = standard_defaults(item.standard);
    if (label.empty()) label = d.label;
    // The name is added only to the default label, giving "About" plus the application name; a
    // label set in the model stays as it is.
    if (item.standard == StandardItem::about && item.label.empty() && !app_name.empty()) label += " " + app_name;
    if (accelerator.empty()) accelerator = d.accelerator;
    bound = d.bound;
  }
  GtkWidget* widget = gtk_menu_item_new_with_label(label.c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  if (item.kind == MenuItem::Kind::submenu) {
    // A submenu item returns here with no action and no accelerator, since its only job is to open
    // the menu built from its children.
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(backend, item.items, accel, app_name));
    return widget;
  }
  auto* action = new ItemAction{&backend, item.id, item.kind == MenuItem::Kind::standard ? item.standard
                                                                                          : StandardItem::none};
  // GLib calls the second lambda when the closure goes away, which frees the action together with
  // the widget's signal handler. The action keeps a plain pointer to the backend, so the backend
  // must outlive the menu.
  g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), action,
                        +[](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); },
                        static_cast<GConnectFlags>(0));
  guint key = 0;
  GdkModifierType mods;
  if (!accelerator.empty() && parse_accelerator(accelerator, &key, &mods)) {
    // A bound shortcut goes into the accel group and activates the item. An unbound one is only
    // written into the item's label, so the key press isn't taken by the menu and still reaches
    // the web view.
    if (bound) {
      gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    } else if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget)); child && GTK_IS_ACCEL_LABEL(child)) {
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
    }
  }
  return widget;
}

}  // namespace

GtkWidget* build_menu_bar(GtkBackend& backend, const Menu& menu, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  std::string app_name = backend.about_name();
  // Without a name from set_about, the label of the first top-level submenu stands in for the
  // application name in the About item. The name is read while building, so a finished bar doesn't
  // follow later changes.
  if (app_name.empty() && !menu.items.empty() && menu.items.front().is_submenu()) app_name = menu.items.front().label;
  for (auto& item : menu.items) {
    // Top-level separators are dropped, as are hidden standard items.
    if (!shown(item) || item.kind == MenuItem::Kind::separator) continue;
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_item(backend, item, accel, app_name));
  }
  return bar;
}

}  // namespace folian::platform::gtk
