// Base folders that a scope entry's command path may start with ("$HOME/bin/x",
// "$APPDATA/tool"), and the resolver that replaces such a variable by its folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace folian::shell {

// The platform's base folders: the same names and numbers as the path
// namespace and the file scope.
using BaseFolder = platform::BaseDirectory;

// "$HOME" -> home, ...; none for any other text.
std::optional<BaseFolder> base_folder_for_variable(std::string_view variable);

// Where each base folder is; none when it cannot be determined. Tests inject
// their own folders.
class FolderResolver {
 public:
  virtual ~FolderResolver() = default;
  virtual std::optional<std::filesystem::path> folder(BaseFolder which) const = 0;
};

// The platform's one resolver (platform::base_directory), so that "$APPDATA"
// here is the folder that the path namespace answers for its number, and a
// folder this system does not have ("$EXE", "$RUNTIME", "$TEMPLATE") is none.
class PlatformFolderResolver : public FolderResolver {
 public:
  explicit PlatformFolderResolver(std::string identifier) : identifier_(std::move(identifier)) {}
  std::optional<std::filesystem::path> folder(BaseFolder which) const override;

 private:
  std::string identifier_;
};

// Replaces a leading base-folder variable by its folder, keeps the other
// components and drops every ".." after the first component. None when the
// first component names a variable whose folder cannot be determined, or a
// "$" variable that does not exist: the caller then keeps the path as written.
std::optional<std::filesystem::path> resolve_path(const FolderResolver& folders, const std::filesystem::path& path);

}  // namespace folian::shell
