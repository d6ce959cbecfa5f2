/*
 * Turns a program name and arguments from the page into a Command, or the scope error that refuses
 * them. Both public prepare methods go through _prepare, which picks an entry by name, checks its
 * sidecar flag, has final_arguments apply the entry's rules, and only then builds the Command. The
 * arguments are passed by value and moved along, so accepted texts end up in the result without
 * being copied on the way.
 */
#include "plugins/shell/src/scope.h"

#include "plugins/shell/src/encoding.h"

namespace folian::shell {

namespace {

// Position by position: a fixed text stands whatever the page sent there; a
// validator needs a page item that it matches. Items past the rules are dropped.
Result<std::vector<std::string>, ScopeError> match_allowed_args(const std::vector<ScopeAllowedArg>& rules,
                                                                 std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(rules.size());
  // A fixed text uses up its position too: with the rules "-n" and a validator for digits, the
  // items "x", "5" give "-n", "5", while "5" alone fails with missing_var for index 1.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (const auto* fixed = std::get_if<std::string>(&rules[i])) {
      out.push_back(*fixed);
      continue;
    }
    const Regex& re = std::get<Regex>(rules[i]);
    if (i >= items.size()) return ScopeError::missing_var(i, re.text());
    if (!re.search(items[i])) return ScopeError::validation(i, re.text());
    out.push_back(std::move(items[i]));
  }
  return out;
}

// The last component of a name taken as a path; a trailing "/" is ignored.
std::string last_component(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // "bin/tool/" has become "bin/tool" by now and gives "tool"; "//" has shrunk to "/", which is
  // returned whole.
  auto slash = name.rfind('/');
  if (slash == std::string_view::npos) return std::string(name);
  if (slash + 1 == name.size()) return std::string(name);  // the root itself
  return std::string(name.substr(slash + 1));
}

}  // namespace

Result<std::vector<std::string>, ScopeError> final_arguments(const ScopeAllowedCommand& entry,
                                                               std::string_view command_name, ExecuteArgs args) {
  // Without rules the page's arguments pass unchecked. A single string becomes one argument and is
  // not split at spaces: "a b" stays one item.
  if (!entry.args) {
    if (auto* list = std::get_if<std::vector<std::string>>(&args.value)) return std::move(*list);
    if (auto* one = std::get_if<std::string>(&args.value)) return std::vector<std::string>{std::move(*one)};
    return std::vector<std::string>{};
  }
  const auto& rules = *entry.args;
  if (auto* list = std::get_if<std::vector<std::string>>(&args.value)) return match_allowed_args(rules, *list);
  const std::string* one = args.one();
  // Rules are matched by position in a list, so a non-empty single string is refused even where a
  // lone validator would accept it.
  if (one && !one->empty()) return ScopeError::invalid_input(std::string(command_name));
  // None, or one empty string: only a list of fixed texts can be satisfied.
  std::vector<std::string> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) {
    const auto* fixed = std::get_if<std::string>(&rule);
    // A validator fails here even if its pattern matches the empty string, since no list item was
    // given for it.
    if (!fixed) return ScopeError::invalid_input(std::string(command_name));
    out.push_back(*fixed);
  }
  return out;
}

Result<Command, ScopeError> ShellScope::prepare(std::string_view command_name, ExecuteArgs args) const {
  return _prepare(command_name, std::move(args), std::nullopt);
}

Result<Command, ScopeError> ShellScope::prepare_sidecar(std::string_view command_name,
                                                         std::string_view sidecar_name, ExecuteArgs args) const {
  return _prepare(command_name, std::move(args), sidecar_name);
}

Result<Command, ScopeError> ShellScope::_prepare(std::string_view command_name, ExecuteArgs args,
                                                  std::optional<std::string_view> sidecar_name) const {
  const ScopeAllowedCommand* entry = nullptr;
  // The first entry with the name decides. A later one of the same name is not tried, even when
  // this one is then refused for its sidecar flag or its rules.
  for (const auto& e : entries_) {
    if (e && e->name == command_name) {
      entry = e.get();
      break;
    }
  }
  if (!entry) return ScopeError::not_found(std::string(command_name));
  // Refuses both mismatches: a sidecar entry called without the option, and an ordinary entry
  // called with it.
  if (entry->sidecar != sidecar_name.has_value()) return ScopeError::bad_sidecar_flag();

  auto final_args = final_arguments(*entry, command_name, std::move(args));
  if (!final_args.ok()) return std::move(final_args).take_error();

  if (sidecar_name) {
    // Folders in the configured name are dropped, so "binaries/tool" is looked for as "tool"
    // beside the running executable.
    auto cmd = Command::new_sidecar(utf8_lossy(last_component(*sidecar_name)));
    if (!cmd.ok()) return ScopeError::sidecar(cmd.error().text());
    cmd.value().args(final_args.value());
    return std::move(cmd).value();
  }
  // The program comes from the entry; the page's name has only selected it.
  Command cmd(utf8_lossy(entry->command.string()));
  cmd.args(final_args.value());
  return cmd;
}

}  // namespace folian::shell
