// The framework's built-in namespaces "app" and "path" that the page calls.
#pragma once

#include <string>
#include <vector>

#include "framework/service.h"

namespace folian {

// The framework's own version, answered by the framework version command.
inline constexpr std::string_view kFrameworkVersion = "2.9.1";

class AppNamespace final : public PageService {
 public:
  std::string_view name() const override { return "app"; }
  const CommandTable* commands() const override;
};

class PathNamespace final : public PageService {
 public:
  std::string_view name() const override { return "path"; }
  const CommandTable* commands() const override;
};

// Concatenates and normalises; never climbs above its start; "." when empty.
std::string join_paths(const std::vector<std::string>& parts);

// The folder of the number joined with path (an absolute path replaces it; for
// the resource folder ".." becomes "_up_" and a leading root "_root_").
Result<std::string> resolve_directory(int directory, const std::optional<std::string>& path,
                                      const std::string& identifier);

}  // namespace folian
