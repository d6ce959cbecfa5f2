// Base folders that a scope entry's command path may start with ("$HOME/bin/x",
// "$APPDATA/tool"), and the resolver that replaces such a variable by its folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace folian::shell {

enum class BaseFolder {
  Audio, Cache, Config, Data, LocalData, Desktop, Document, Download, Executable, Font, Home, Picture,
  Public, Runtime, Template, Video, Resource, AppConfig, AppData, AppLocalData, AppCache, AppLog, Temp,
};

// "$HOME" -> Home, ...; none for any other text.
std::optional<BaseFolder> base_folder_for_variable(std::string_view variable);

// Where each base folder is; none when it cannot be determined. Tests inject
// their own folders.
class FolderResolver {
 public:
  virtual ~FolderResolver() = default;
  virtual std::optional<std::filesystem::path> folder(BaseFolder which) const = 0;
};

// The platform's folders through GLib (which reads the XDG variables): the
// application's configuration, data and local data share one folder, the XDG
// data home + "/" + identifier; cache is the XDG cache home + identifier; logs
// are the application folder + "/logs"; user folders are GLib's XDG user
// folders, falling back to $HOME/<English name>.
class PlatformFolderResolver : public FolderResolver {
 public:
  // resource_dir: the folder of the running executable (empty: none).
  PlatformFolderResolver(std::string identifier, std::filesystem::path resource_dir);
  std::optional<std::filesystem::path> folder(BaseFolder which) const override;

 private:
  std::string identifier_;
  std::filesystem::path resource_dir_;
};

// Replaces a leading base-folder variable by its folder, keeps the other
// components and drops every ".." after the first component. None when the
// first component names a variable whose folder cannot be determined, or a
// "$" variable that does not exist: the caller then keeps the path as written.
std::optional<std::filesystem::path> resolve_path(const FolderResolver& folders, const std::filesystem::path& path);

}  // namespace folian::shell
