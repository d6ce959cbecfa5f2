#include "plugins/shell/src/scope_entry.h"

#include "framework/args.h"

namespace folian::shell {

namespace {

// Shared by every refusal below that concerns the shape of the arguments, so the message does not
// tell which item or member was wrong.
constexpr const char* kUntaggedArgs = "data did not match any variant of untagged enum ShellAllowedArgs";

std::string type_refusal(const Json& v, std::string_view expected) {
  return "invalid type: " + args::describe(v) + ", expected " + std::string(expected);
}

Result<std::string> read_name(const Json& v) {
  if (!v.is_string()) return error(type_refusal(v, "a string"));
  return v.get<std::string>();
}

// An explicit null counts the same as a member left out.
Result<std::optional<std::string>> read_cmd(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return error(type_refusal(v, "path string"));
  return std::optional<std::string>(v.get<std::string>());
}

Result<bool> read_sidecar(const Json& v) {
  if (!v.is_boolean()) return error(type_refusal(v, "a boolean"));
  return v.get<bool>();
}

Result<Entry> finish_entry(std::string name, std::optional<std::string> cmd, ShellAllowedArgs args, bool sidecar) {
  // Only a missing or null cmd is refused here; an empty string counts as given.
  if (!sidecar && !cmd) return error("The shell scope `command` value is required.");
  Entry e;
  e.name = std::move(name);
  if (cmd) e.command = std::filesystem::path(*cmd);
  e.args = std::move(args);
  e.sidecar = sidecar;
  return e;
}

}  // namespace

Result<ShellAllowedArg> read_shell_allowed_arg(const Json& v) {
  if (v.is_string()) return ShellAllowedArg(v.get<std::string>());
  if (!v.is_object()) return error(kUntaggedArgs);
  ShellAllowedVar var;
  // Kept apart from the pattern because an empty one is allowed: {"validator": ""} is read, while
  // {"raw": true} is refused.
  bool has_validator = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "validator") {
      if (!value.is_string()) return error(kUntaggedArgs);
      var.validator = value.get<std::string>();
      has_validator = true;
    } else if (key == "raw") {
      if (!value.is_boolean()) return error(kUntaggedArgs);
      var.raw = value.get<bool>();
    } else {
      // Unknown members are refused here, whereas read_scope_entry ignores them in the entry
      // itself.
      return error(kUntaggedArgs);
    }
  }
  if (!has_validator) return error(kUntaggedArgs);
  return ShellAllowedArg(std::move(var));
}

Result<ShellAllowedArgs> read_shell_allowed_args(const Json& v) {
  if (v.is_boolean()) return ShellAllowedArgs(v.get<bool>());
  if (!v.is_array()) return error(kUntaggedArgs);
  std::vector<ShellAllowedArg> list;
  list.reserve(v.size());
  for (const auto& item : v) {
    auto arg = read_shell_allowed_arg(item);
    if (!arg.ok()) return error(kUntaggedArgs);
    list.push_back(std::move(arg).value());
  }
  return ShellAllowedArgs(std::move(list));
}

Result<Entry> read_scope_entry(const Json& v) {
  std::optional<std::string> name;
  std::optional<std::string> cmd;
  // An entry that does not mention args therefore permits no arguments.
  ShellAllowedArgs args = false;
  bool sidecar = false;
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      if (key == "name") {
        FOLIAN_TRY(name, read_name(value));
      } else if (key == "cmd") {
        FOLIAN_TRY(cmd, read_cmd(value));
      } else if (key == "args") {
        FOLIAN_TRY(args, read_shell_allowed_args(value));
      } else if (key == "sidecar") {
        FOLIAN_TRY(sidecar, read_sidecar(value));
      }
    }
    if (!name) return error("missing field `name`");
    return finish_entry(std::move(*name), std::move(cmd), std::move(args), sidecar);
  }
  if (v.is_array()) {
    std::size_t n = v.size();
    // The elements are name, cmd, args and sidecar. Each is read before the length is judged, so
    // [5] reports the wrong type of 5 and not the length 1.
    if (n >= 1) { FOLIAN_TRY(name, read_name(v[0])); }
    if (n >= 2) { FOLIAN_TRY(cmd, read_cmd(v[1])); }
    // Two elements are enough: args and sidecar then keep their false defaults, although the text
    // speaks of four.
    if (n < 2) return error("invalid length " + std::to_string(n) + ", expected struct EntryRaw with 4 elements");
    if (n >= 3) { FOLIAN_TRY(args, read_shell_allowed_args(v[2])); }
    if (n >= 4) { FOLIAN_TRY(sidecar, read_sidecar(v[3])); }
    if (n > 4) return error("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    return finish_entry(std::move(*name), std::move(cmd), std::move(args), sidecar);
  }
  return error(type_refusal(v, "struct EntryRaw"));
}

// The output keeps the order and length of the list, because a rule's index is the position of the
// argument it governs. The first pattern that fails to compile ends the work.
Result<std::vector<ScopeAllowedArg>> compile_allowed_args(const std::vector<ShellAllowedArg>& list) {
  std::vector<ScopeAllowedArg> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    if (const auto* fixed = std::get_if<std::string>(&item)) {
      out.emplace_back(*fixed);
      continue;
    }
    const auto& var = std::get<ShellAllowedVar>(item);
    // With the validator "b", a raw rule accepts "abc" because a match anywhere counts; without
    // raw only the whole argument "b" passes.
    if (var.raw) {
      FOLIAN_TRY(auto re, compile_regex(var.validator, var.validator));
      out.emplace_back(std::move(re));
    } else {
      FOLIAN_TRY(auto re, compile_anchored(var.validator));
      out.emplace_back(std::move(re));
    }
  }
  return out;
}

Result<std::shared_ptr<const ScopeAllowedCommand>, Error> build_scope_allowed_command(const FolderResolver& folders,
                                                                                 const Json& value) {
  auto entry = read_scope_entry(value);
  if (!entry.ok()) return Error::json(entry.error());
  Entry& e = entry.value();

  auto cmd = std::make_shared<ScopeAllowedCommand>();
  if (const bool* flag = std::get_if<bool>(&e.args)) {
    if (!*flag) cmd->args.emplace();
  } else {
    auto compiled = compile_allowed_args(std::get<std::vector<ShellAllowedArg>>(e.args));
    if (!compiled.ok()) return Error::json(compiled.error());
    cmd->args = std::move(compiled).value();
  }
  if (auto resolved = resolve_path(folders, e.command)) cmd->command = std::move(*resolved);
  else cmd->command = e.command;
  cmd->name = std::move(e.name);
  cmd->sidecar = e.sidecar;
  return std::shared_ptr<const ScopeAllowedCommand>(std::move(cmd));
}

}  // namespace folian::shell
