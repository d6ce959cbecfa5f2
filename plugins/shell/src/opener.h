// Handing a target to the system's opener (or to a named program), checked
// against the open scope first. The opener is started directly, never through
// a shell, detached from the host: it is not the host's child, runs in a
// session of its own with its standard streams on the null device, and may
// outlive the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/shell/src/error.h"
#include "plugins/shell/src/program.h"
#include "plugins/shell/src/settings.h"

namespace folian::shell {

// The program that opens a target with the system's default application when
// the configuration names none.
inline constexpr std::string_view kDefaultOpener = "xdg-open";

// The executable that a named program stands for here.
std::string_view program_executable(Program p);

// The argument vector (program first): the opener and the target, or the named
// program and the target. A target that begins with "-" is passed as "./" +
// target, so that no program ever reads it as an option: the same relative
// path, and never a URL, since a scheme cannot begin with "-".
std::vector<std::string> opener_argv(std::string_view opener, std::string_view target, std::optional<Program> with);

// Starts argv[0] (searched in the host's PATH when it has no slash) with the
// platform's one starter of detached programs. Succeeds once the program has
// been loaded; the failure to create a process, to start its session or to
// load the program is the I/O error.
Result<void, IoError> start_detached(const std::vector<std::string>& argv);

// Checks the target against the scope, then starts the opener. Refusal:
// Validation at index 0 with the pattern's text; a failed start: Io.
Result<void, ScopeError> open_with_scope(const OpenScope& scope, std::string_view opener, std::string_view target,
                                          std::optional<Program> with);

}  // namespace folian::shell
