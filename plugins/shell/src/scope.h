// The entries that apply to one execute or spawn call, and the check that turns
// the page's program name and arguments into a ready Command, or a scope error.
// Arguments reach the program as separate items, never through a shell.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/shell/src/command_args.h"
#include "plugins/shell/src/error.h"
#include "plugins/shell/src/process/command.h"
#include "plugins/shell/src/scope_entry.h"

namespace folian::shell {

class ShellScope {
 public:
  ShellScope() = default;
  // The command's own entries first, then the global ones.
  explicit ShellScope(std::vector<std::shared_ptr<const ScopeAllowedCommand>> entries)
      : entries_(std::move(entries)) {}

  const std::vector<std::shared_ptr<const ScopeAllowedCommand>>& entries() const { return entries_; }

  // For a call without the sidecar option.
  Result<Command, ScopeError> prepare(std::string_view command_name, ExecuteArgs args) const;
  // For a sidecar call: sidecar_name is the configured external binary that
  // matched the program.
  Result<Command, ScopeError> prepare_sidecar(std::string_view command_name, std::string_view sidecar_name,
                                               ExecuteArgs args) const;
  Result<Command, ScopeError> _prepare(std::string_view command_name, ExecuteArgs args,
                                        std::optional<std::string_view> sidecar_name) const;

 private:
  std::vector<std::shared_ptr<const ScopeAllowedCommand>> entries_;
};

// The final argument list from the entry's rules and the page's arguments.
Result<std::vector<std::string>, ScopeError> final_arguments(const ScopeAllowedCommand& entry,
                                                               std::string_view command_name, ExecuteArgs args);

}  // namespace folian::shell
