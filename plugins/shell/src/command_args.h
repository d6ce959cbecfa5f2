// The arguments of the Shell service's commands and how each is decoded from
// the call body. Decoding goes through the shared argument decoder, so the
// "invalid args" wrapper and the missing-key and bytes-body refusals are the
// bridge's own; the specialisations below add the service's types.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/args.h"
#include "plugins/shell/src/encoding.h"
#include "plugins/shell/src/program.h"

namespace folian::shell {

// The page's arguments for a child: none (null), one string, or a list.
struct ExecuteArgs {
  std::variant<std::monostate, std::string, std::vector<std::string>> value;

  bool is_none() const { return value.index() == 0; }
  const std::string* one() const { return std::get_if<std::string>(&value); }
  const std::vector<std::string>* list() const { return std::get_if<std::vector<std::string>>(&value); }

  static ExecuteArgs none() { return {}; }
  static ExecuteArgs single(std::string s) { return {std::move(s)}; }
  static ExecuteArgs of(std::vector<std::string> v) { return {std::move(v)}; }
};

using EnvMap = std::map<std::string, std::string>;

// The "env" default: an empty map, which means "inherit the host's environment".
EnvMap default_env();

struct CommandOptions {
  bool sidecar = false;
  std::optional<std::string> cwd;
  // A map (the empty default included): inherit and set these on top.
  // None (explicit null): start with an empty environment.
  std::optional<EnvMap> env = default_env();
  std::optional<std::string> encoding;
};

}  // namespace folian::shell

namespace folian::args {

template <>
struct Decode<shell::ExecuteArgs> {
  static Result<shell::ExecuteArgs> from(const Json& v);
};
template <>
struct Decode<shell::CommandOptions> {
  static Result<shell::CommandOptions> from(const Json& v);
};
template <>
struct Decode<shell::Buffer> {
  static Result<shell::Buffer> from(const Json& v);
};
template <>
struct Decode<shell::Program> {
  static Result<shell::Program> from(const Json& v);
};

}  // namespace folian::args
