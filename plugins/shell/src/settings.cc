/*
 * Reads the service's settings and turns their open value into the check for targets.
 * read_shell_config only judges the JSON shape; a bad pattern passes it and is refused later, when
 * open_scope compiles it.
 */
#include "plugins/shell/src/settings.h"

#include "framework/args.h"

namespace folian::shell {

namespace {

constexpr const char* kUntaggedOpen = "data did not match any variant of untagged enum ShellAllowlistOpen";

Result<ShellAllowlistOpen> read_open(const Json& v) {
  if (v.is_boolean()) return ShellAllowlistOpen(v.get<bool>());
  if (v.is_string()) return ShellAllowlistOpen(v.get<std::string>());
  return error(kUntaggedOpen);
}

}  // namespace

Result<std::optional<Config>> read_shell_config(const Json& value) {
  if (value.is_null()) return std::optional<Config>{};
  Config config;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // A misspelt member fails the whole configuration, so it cannot quietly leave open at its
      // default.
      if (key != "open") return error("unknown field `" + key + "`, expected `open`");
      FOLIAN_TRY(config.open, read_open(member));
    }
    return std::optional<Config>(std::move(config));
  }
  if (value.is_array()) {
    // An empty array gives the default Config, whose open is false. A bad first element is
    // reported before a wrong length.
    if (!value.empty()) {
      FOLIAN_TRY(config.open, read_open(value[0]));
    }
    if (value.size() > 1) {
      return error("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    return std::optional<Config>(std::move(config));
  }
  return error("invalid type: " + args::describe(value) + ", expected struct Config");
}

Result<OpenScope> open_scope(const ShellAllowlistOpen& open) {
  if (const bool* flag = std::get_if<bool>(&open)) {
    if (!*flag) return OpenScope{};
    // Compiled unanchored because the pattern brings its own "^" and ends in ".+": "tel:12"
    // matches, while "tel:1" lacks the further character.
    FOLIAN_TRY(auto re, compile_regex(DefaultOpenPattern, std::string(DefaultOpenPattern)));
    return OpenScope{std::move(re)};
  }
  FOLIAN_TRY(auto re, compile_anchored(std::get<std::string>(open)));
  return OpenScope{std::move(re)};
}

}  // namespace folian::shell
