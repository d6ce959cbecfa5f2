/*
 * Rebuilds a path whose first component is a variable such as "$HOME" on top of the real folder.
 * resolve_path looks the variable up in a fixed table, asks the FolderResolver it was given for
 * that folder, and appends the remaining components. The platform resolver asks GLib on each call
 * and keeps only the identifier and the resource folder. A folder that is not known travels as
 * nullopt through each step, so no half-resolved path comes out.
 */
#include "plugins/shell/src/folders.h"

#include <glib.h>

namespace folian::shell {

namespace {

struct Variable {
  std::string_view name;
  BaseFolder folder;
};

// A BaseFolder value without a row here cannot be reached from a path. Names include the "$" and
// are compared whole and with case, so "$home" matches nothing.
constexpr Variable kVariables[] = {
    {"$AUDIO", BaseFolder::Audio},         {"$CACHE", BaseFolder::Cache},
    {"$CONFIG", BaseFolder::Config},       {"$DATA", BaseFolder::Data},
    {"$LOCALDATA", BaseFolder::LocalData}, {"$DESKTOP", BaseFolder::Desktop},
    {"$DOCUMENT", BaseFolder::Document},   {"$DOWNLOAD", BaseFolder::Download},
    {"$EXE", BaseFolder::Executable},      {"$FONT", BaseFolder::Font},
    {"$HOME", BaseFolder::Home},           {"$PICTURE", BaseFolder::Picture},
    {"$PUBLIC", BaseFolder::Public},       {"$RUNTIME", BaseFolder::Runtime},
    {"$TEMPLATE", BaseFolder::Template},   {"$VIDEO", BaseFolder::Video},
    {"$RESOURCE", BaseFolder::Resource},   {"$APPCONFIG", BaseFolder::AppConfig},
    {"$APPDATA", BaseFolder::AppData},     {"$APPLOCALDATA", BaseFolder::AppLocalData},
    {"$APPCACHE", BaseFolder::AppCache},   {"$APPLOG", BaseFolder::AppLog},
    {"$TEMP", BaseFolder::Temp},
};

// Treats "" like null, because joining a name to an empty base would give a path relative to the
// current folder. The path copies the characters, so GLib's string is not kept.
std::optional<std::filesystem::path> non_empty(const char* p) {
  if (!p || !*p) return std::nullopt;
  return std::filesystem::path(p);
}

// The fallback is built without checking that it exists: home "/home/u" and "Music" give
// "/home/u/Music".
std::optional<std::filesystem::path> user_dir(GUserDirectory which, std::string_view english) {
  if (auto p = non_empty(g_get_user_special_dir(which))) return p;
  auto home = non_empty(g_get_home_dir());
  if (!home) return std::nullopt;
  return *home / std::string(english);
}

}  // namespace

std::optional<BaseFolder> base_folder_for_variable(std::string_view variable) {
  for (const auto& v : kVariables)
    if (v.name == variable) return v.folder;
  return std::nullopt;
}

PlatformFolderResolver::PlatformFolderResolver(std::string identifier, std::filesystem::path resource_dir)
    : identifier_(std::move(identifier)), resource_dir_(std::move(resource_dir)) {}

std::optional<std::filesystem::path> PlatformFolderResolver::folder(BaseFolder which) const {
  auto data_home = [] { return non_empty(g_get_user_data_dir()); };
  // An empty identifier gives none, since the join would then yield the data home itself, which
  // other applications share. The identifier must not begin with "/": joining an absolute path
  // discards the left side.
  auto app = [&]() -> std::optional<std::filesystem::path> {
    auto d = data_home();
    if (!d || identifier_.empty()) return std::nullopt;
    return *d / identifier_;
  };
  switch (which) {
    case BaseFolder::Audio: return user_dir(G_USER_DIRECTORY_MUSIC, "Music");
    case BaseFolder::Cache: return non_empty(g_get_user_cache_dir());
    case BaseFolder::Config:
    case BaseFolder::Data:
    case BaseFolder::LocalData: return data_home();
    case BaseFolder::Desktop: return user_dir(G_USER_DIRECTORY_DESKTOP, "Desktop");
    case BaseFolder::Document: return user_dir(G_USER_DIRECTORY_DOCUMENTS, "Documents");
    case BaseFolder::Download: return user_dir(G_USER_DIRECTORY_DOWNLOAD, "Downloads");
    case BaseFolder::Executable: {
      auto home = non_empty(g_get_home_dir());
      if (!home) return std::nullopt;
      return *home / ".local" / "bin";
    }
    case BaseFolder::Font: {
      auto d = data_home();
      if (!d) return std::nullopt;
      return *d / "fonts";
    }
    case BaseFolder::Home: return non_empty(g_get_home_dir());
    case BaseFolder::Picture: return user_dir(G_USER_DIRECTORY_PICTURES, "Pictures");
    case BaseFolder::Public: return user_dir(G_USER_DIRECTORY_PUBLIC_SHARE, "Public");
    case BaseFolder::Runtime: return non_empty(g_get_user_runtime_dir());
    case BaseFolder::Template: return user_dir(G_USER_DIRECTORY_TEMPLATES, "Templates");
    case BaseFolder::Video: return user_dir(G_USER_DIRECTORY_VIDEOS, "Videos");
    case BaseFolder::Resource:
      // An empty folder returned as a value would turn "$RESOURCE/x" into the relative path "x".
      if (resource_dir_.empty()) return std::nullopt;
      return resource_dir_;
    case BaseFolder::AppConfig:
    case BaseFolder::AppData:
    case BaseFolder::AppLocalData: return app();
    case BaseFolder::AppCache: {
      auto c = non_empty(g_get_user_cache_dir());
      if (!c || identifier_.empty()) return std::nullopt;
      return *c / identifier_;
    }
    // Built on app(), so a missing data home or an empty identifier gives none here too.
    case BaseFolder::AppLog: {
      auto a = app();
      if (!a) return std::nullopt;
      return *a / "logs";
    }
    case BaseFolder::Temp: return non_empty(g_get_tmp_dir());
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_path(const FolderResolver& folders, const std::filesystem::path& path) {
  std::filesystem::path out;
  bool first = true;
  for (const auto& component : path) {
    const std::string text = component.string();
    if (first) {
      first = false;
      // Only a whole first component counts as a variable; a later "$HOME" is kept as an ordinary
      // name. An absolute path has "/" as its first component and so keeps its root.
      if (!text.empty() && text.front() == '$') {
        auto which = base_folder_for_variable(text);
        if (!which) return std::nullopt;
        auto base = folders.folder(*which);
        if (!base) return std::nullopt;
        out = *base;
        continue;
      }
      out /= component;
      continue;
    }
    // The ".." is dropped, not applied: with home "/home/u", "$HOME/bin/../x" becomes
    // "/home/u/bin/x". Applying it would let a path climb above its base folder.
    if (text == "..") continue;
    if (text.empty() || text == ".") continue;  // a trailing "/" gives an empty last component
    out /= component;
  }
  // An empty input never enters the loop and comes back as an empty path, not as none.
  return out;
}

}  // namespace folian::shell
