// One scope entry: a program the page may run under a name, and the arguments
// it may pass. Read from a capability's scope value and compiled once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/json.h"
#include "plugins/shell/src/error.h"
#include "plugins/shell/src/folders.h"
#include "plugins/shell/src/regex.h"

namespace folian::shell {

// A position whose argument must match the validator.
struct ShellAllowedVar {
  std::string validator;
  bool raw = false;  // true: compiled as written; false: must match the whole argument
};

// A fixed text (passed whatever the page sends there) or a validator.
using ShellAllowedArg = std::variant<std::string, ShellAllowedVar>;
// true: any arguments; false: none; a list: one rule per position.
using ShellAllowedArgs = std::variant<bool, std::vector<ShellAllowedArg>>;

// A scope entry as read.
struct Entry {
  std::string name;
  std::filesystem::path command;  // empty for a sidecar entry without cmd
  ShellAllowedArgs args = false;
  bool sidecar = false;
};

// The refusal texts are the JSON decoder's ("missing field `name`", "invalid
// type: integer `5`, expected a string", ...).
Result<ShellAllowedArg> read_shell_allowed_arg(const Json& value);
Result<ShellAllowedArgs> read_shell_allowed_args(const Json& value);
Result<Entry> read_scope_entry(const Json& value);

// A compiled position: the fixed text or the validator (whose text is the
// pattern as messages show it).
using ScopeAllowedArg = std::variant<std::string, Regex>;

// A compiled entry, immutable and shared by every call that uses it.
struct ScopeAllowedCommand {
  std::string name;
  std::filesystem::path command;
  // None: any arguments. Empty: no arguments. Otherwise one rule per position.
  std::optional<std::vector<ScopeAllowedArg>> args;
  bool sidecar = false;
};

Result<std::vector<ScopeAllowedArg>> compile_allowed_args(const std::vector<ShellAllowedArg>& list);

// Reads and compiles one scope value. The failure is the service's Json error:
// the decoder's refusal, or "invalid regex <pattern>: <reason>" for a validator
// that does not compile. The command path goes through the folder resolver; a
// path it cannot resolve stays as written.
Result<std::shared_ptr<const ScopeAllowedCommand>, Error> build_scope_allowed_command(const FolderResolver& folders,
                                                                                 const Json& value);

}  // namespace folian::shell
