#include "plugins/shell/src/folders.h"

namespace folian::shell {

std::optional<BaseFolder> base_folder_for_variable(std::string_view variable) {
  return platform::base_directory_variable(variable);
}

std::optional<std::filesystem::path> PlatformFolderResolver::folder(BaseFolder which) const {
  auto folder = platform::base_directory(which, identifier_);
  if (!folder.ok()) return std::nullopt;
  return std::filesystem::path(folder.value());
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
