/*
 * Maps base-folder numbers and "$NAME" variables to real folders. A variable is first turned into
 * its enumerator and that into a path, with GLib, the platform layer or the executable's location
 * supplying the folder. Application folders are a user folder with the identifier appended. What
 * cannot be resolved here gives the error "unknown path", never an empty path.
 */
#include "services/framework_ns/base_dirs.h"

#include <glib.h>

#include <array>
#include <utility>

#include "platform/system.h"

namespace folian {

namespace {
// Null and empty both count as no folder. The text is copied because GLib keeps ownership of the
// string it returns.
Result<std::string> from_glib(const char* p) {
  if (!p || !*p) return error("unknown path");
  return std::string(p);
}
}  // namespace

Result<std::string> resolve_base_directory(BaseDirectory dir, const std::string& identifier) {
  using platform::UserFolder;
  // Refuses an empty identifier: without that check the application's folder would collapse into
  // the user folder shared with other programs. A failed base is passed on unchanged.
  auto with_id = [&](Result<std::string> base) -> Result<std::string> {
    if (!base.ok()) return base;
    if (identifier.empty()) return error("unknown path");
    return base.value() + "/" + identifier;
  };
  switch (dir) {
    case BaseDirectory::audio: return platform::user_folder(UserFolder::music);
    case BaseDirectory::cache: return from_glib(g_get_user_cache_dir());
    case BaseDirectory::config:
    case BaseDirectory::data:
    // These three numbers share the user data folder, and the app_ variants below follow the same
    // grouping.
    case BaseDirectory::local_data: return from_glib(g_get_user_data_dir());
    case BaseDirectory::document: return platform::user_folder(UserFolder::documents);
    case BaseDirectory::download: return platform::user_folder(UserFolder::download);
    case BaseDirectory::picture: return platform::user_folder(UserFolder::pictures);
    case BaseDirectory::public_share: return platform::user_folder(UserFolder::public_share);
    case BaseDirectory::video: return platform::user_folder(UserFolder::videos);
    case BaseDirectory::resource: {
      // The install folder: the folder that holds the executable.
      const std::string& exe = platform::executable_path();
      auto slash = exe.rfind('/');
      if (slash == std::string::npos) return error("unknown path");
      // Cuts the file name off: "/opt/app/run" gives "/opt/app". For "/run" the slash is at 0, and
      // keeping one character gives "/" instead of an empty path.
      return exe.substr(0, slash == 0 ? 1 : slash);
    }
    case BaseDirectory::temp: return from_glib(g_get_tmp_dir());
    case BaseDirectory::app_config:
    case BaseDirectory::app_data:
    case BaseDirectory::app_local_data: return with_id(from_glib(g_get_user_data_dir()));
    case BaseDirectory::app_cache: return with_id(from_glib(g_get_user_cache_dir()));
    case BaseDirectory::app_log: {
      auto base = with_id(from_glib(g_get_user_data_dir()));
      if (!base.ok()) return base;
      return base.value() + "/logs";
    }
    case BaseDirectory::desktop: return platform::user_folder(UserFolder::desktop);
    case BaseDirectory::font: {
      auto data = from_glib(g_get_user_data_dir());
      if (!data.ok()) return data;
      return data.value() + "/fonts";
    }
    case BaseDirectory::home: return platform::user_folder(UserFolder::home);
    case BaseDirectory::executable:
    case BaseDirectory::runtime:
    // These have no folder here and drop out to the error below, as would a number outside the
    // enumeration.
    case BaseDirectory::template_: break;
  }
  return error("unknown path");
}

// An exact, case-sensitive match that includes the "$". A known name does not promise a folder:
// "$EXE" is found here, yet resolve_base_directory refuses it.
std::optional<BaseDirectory> base_directory_variable(std::string_view name) {
  // The size must equal the number of entries; a larger one would leave entries with an empty
  // name, which an empty lookup would match.
  static constexpr std::array<std::pair<std::string_view, BaseDirectory>, 23> table{{
      {"$AUDIO", BaseDirectory::audio},         {"$CACHE", BaseDirectory::cache},
      {"$CONFIG", BaseDirectory::config},       {"$DATA", BaseDirectory::data},
      {"$LOCALDATA", BaseDirectory::local_data}, {"$DOCUMENT", BaseDirectory::document},
      {"$DOWNLOAD", BaseDirectory::download},   {"$PICTURE", BaseDirectory::picture},
      {"$PUBLIC", BaseDirectory::public_share}, {"$VIDEO", BaseDirectory::video},
      {"$RESOURCE", BaseDirectory::resource},   {"$TEMP", BaseDirectory::temp},
      {"$APPCONFIG", BaseDirectory::app_config}, {"$APPDATA", BaseDirectory::app_data},
      {"$APPLOCALDATA", BaseDirectory::app_local_data}, {"$APPCACHE", BaseDirectory::app_cache},
      {"$APPLOG", BaseDirectory::app_log},      {"$DESKTOP", BaseDirectory::desktop},
      {"$EXE", BaseDirectory::executable},      {"$FONT", BaseDirectory::font},
      {"$HOME", BaseDirectory::home},           {"$RUNTIME", BaseDirectory::runtime},
      {"$TEMPLATE", BaseDirectory::template_},
  }};
  for (const auto& [n, d] : table)
    if (n == name) return d;
  return std::nullopt;
}

}  // namespace folian
