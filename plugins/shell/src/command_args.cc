/*
 * Decodes the JSON arguments of the shell commands into their C++ types. The small decoders in the
 * first half each handle one member of CommandOptions, and the Decode specialisations in the
 * second half build whole arguments, calling those decoders where they need them. A value of the
 * wrong shape becomes a failed Result with a message, and no partly decoded value is returned.
 */
#include "plugins/shell/src/command_args.h"

namespace folian::shell {

EnvMap default_env() { return {}; }

namespace {

std::string type_refusal(const Json& v, std::string_view expected) {
  return "invalid type: " + args::describe(v) + ", expected " + std::string(expected);
}

Result<bool> decode_sidecar(const Json& v) {
  if (!v.is_boolean()) return error(type_refusal(v, "a boolean"));
  return v.get<bool>();
}

// The outer Result tells whether the value was acceptable, the inner optional whether a folder was
// given; null is accepted and means none.
Result<std::optional<std::string>> decode_cwd(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return error(type_refusal(v, "path string"));
  return std::optional<std::string>(v.get<std::string>());
}

// Null gives an empty optional, which replaces the default empty map in CommandOptions. One
// non-string value refuses the whole map.
Result<std::optional<EnvMap>> decode_env(const Json& v) {
  if (v.is_null()) return std::optional<EnvMap>{};
  if (!v.is_object()) return error(type_refusal(v, "a map"));
  EnvMap env;
  for (const auto& [name, value] : v.items()) {
    if (!value.is_string()) return error(type_refusal(value, "a string"));
    env[name] = value.get<std::string>();
  }
  return std::optional<EnvMap>(std::move(env));
}

Result<std::optional<std::string>> decode_encoding(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return error(type_refusal(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

}  // namespace

}  // namespace folian::shell

namespace folian::args {

using shell::Buffer;
using shell::CommandOptions;
using shell::ExecuteArgs;

// An empty array gives an empty list, which is_none() does not count as none.
Result<ExecuteArgs> Decode<ExecuteArgs>::from(const Json& v) {
  if (v.is_null()) return ExecuteArgs::none();
  if (v.is_string()) return ExecuteArgs::single(v.get<std::string>());
  if (v.is_array()) {
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const auto& item : v) {
      // Stopping early leaves the list shorter than the array, and the size test below then
      // refuses it: ["a", 1, "b"] yields one item out of three.
      if (!item.is_string()) break;
      list.push_back(item.get<std::string>());
    }
    if (list.size() == v.size()) return ExecuteArgs::of(std::move(list));
  }
  return error("data did not match any variant of untagged enum ExecuteArgs");
}

// Accepts an object or a positional array. In an object an absent member keeps its default and an
// unknown member is ignored.
Result<CommandOptions> Decode<CommandOptions>::from(const Json& v) {
  CommandOptions out;
  if (v.is_object()) {
    // Members are checked in ascending byte order of their keys, so the first
    // ill-typed one named is the first of cwd, encoding, env, sidecar.
    if (auto it = v.find("cwd"); it != v.end()) {
      FOLIAN_TRY(out.cwd, shell::decode_cwd(*it));
    }
    if (auto it = v.find("encoding"); it != v.end()) {
      FOLIAN_TRY(out.encoding, shell::decode_encoding(*it));
    }
    if (auto it = v.find("env"); it != v.end()) {
      FOLIAN_TRY(out.env, shell::decode_env(*it));
    }
    if (auto it = v.find("sidecar"); it != v.end()) {
      FOLIAN_TRY(out.sidecar, shell::decode_sidecar(*it));
    }
    return out;
  }
  if (v.is_array()) {
    // Positional: [sidecar, cwd, env, encoding].
    std::size_t n = v.size();
    // Elements are decoded before the length is judged, so an ill-typed element is reported ahead
    // of a wrong count: [5] fails on the type of sidecar, not on its length.
    if (n >= 1) { FOLIAN_TRY(out.sidecar, shell::decode_sidecar(v[0])); }
    if (n >= 2) { FOLIAN_TRY(out.cwd, shell::decode_cwd(v[1])); }
    if (n >= 3) { FOLIAN_TRY(out.env, shell::decode_env(v[2])); }
    if (n >= 4) { FOLIAN_TRY(out.encoding, shell::decode_encoding(v[3])); }
    if (n <= 1) return error("invalid length 1, expected struct CommandOptions with 4 elements");
    if (n <= 3) return error("invalid length 3, expected struct CommandOptions with 4 elements");
    if (n > 4) return error("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    return out;
  }
  return error(shell::type_refusal(v, "struct CommandOptions"));
}

Result<Buffer> Decode<Buffer>::from(const Json& v) {
  if (v.is_string()) return Buffer(v.get<std::string>());
  if (v.is_array()) {
    Bytes bytes;
    bytes.reserve(v.size());
    for (const auto& item : v) {
      // Only integers written without fraction or exponent; nlohmann keeps
      // those as unsigned or signed integers.
      if (item.is_number_unsigned()) {
        auto u = item.get<std::uint64_t>();
        // Same early stop as for ExecuteArgs: [0, 255, 256] collects two bytes out of three and is
        // refused.
        if (u > 255) break;
        bytes.push_back(static_cast<std::uint8_t>(u));
      } else if (item.is_number_integer()) {
        // is_number_integer() also holds for unsigned values, but those took the branch above;
        // what arrives here is stored as signed, such as -1.
        auto i = item.get<std::int64_t>();
        if (i < 0 || i > 255) break;
        bytes.push_back(static_cast<std::uint8_t>(i));
      } else {
        break;
      }
    }
    if (bytes.size() == v.size()) return Buffer(std::move(bytes));
  }
  return error("data did not match any variant of untagged enum Buffer");
}

Result<shell::Program> Decode<shell::Program>::from(const Json& v) {
  if (!v.is_string()) return error(shell::type_refusal(v, "a string"));
  return shell::program_from_str(v.get<std::string>()).to_result();
}

}  // namespace folian::args
