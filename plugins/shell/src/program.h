// The named programs that the open command may use instead of the system's
// default one.
#pragma once

#include <string_view>

#include "plugins/shell/src/error.h"

namespace folian::shell {

enum class Program { Open, Start, XdgOpen, Gio, GnomeOpen, KdeOpen, WslView, Firefox, Chrome, Chromium, Safari };

// The program a name stands for, after full Unicode lower-casing of the whole
// text (no trimming); otherwise UnknownProgramName with the text as given.
Result<Program, Error> program_from_str(std::string_view text);

// The application name that the opener is handed for the program.
std::string_view application_name(Program p);

}  // namespace folian::shell
