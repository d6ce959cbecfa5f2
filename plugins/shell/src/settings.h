// The service's settings entry ("shell" of the page services' settings) and the
// open scope it yields: what the open command may open.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/json.h"
#include "plugins/shell/src/regex.h"
#include "support/result.h"

namespace folian::shell {

// Starts with one of the four schemes, then a word character and at least one
// more character of any kind.
inline constexpr std::string_view DefaultOpenPattern = "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+";

// A flag (true selects DefaultOpenPattern, false checks nothing) or a pattern
// that every target must match as a whole.
using ShellAllowlistOpen = std::variant<bool, std::string>;

struct Config {
  ShellAllowlistOpen open = false;
};

// JSON null gives no settings. The refusals are the JSON decoder's texts.
Result<std::optional<Config>> read_shell_config(const Json& value);

// Empty: every target passes. Otherwise the target must contain a match; the
// expression's own anchors decide how much of it.
struct OpenScope {
  std::optional<Regex> pattern;
};

// A pattern from the settings is compiled so that it must match the whole
// target even when it holds a top-level alternation; the messages show it as
// "^" + pattern + "$". The error is "invalid regex <that text>: <reason>".
Result<OpenScope> open_scope(const ShellAllowlistOpen& open);

}  // namespace folian::shell
