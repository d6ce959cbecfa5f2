/*
 * Turns JSON values from a call's body into typed arguments and words the errors for those that do
 * not fit. lookup finds the value of a key, the Decode specialisations and decode_integer check
 * its type and range, and describe names the offending value in the message. Nothing is kept
 * between calls.
 */
#include "framework/args.h"

#include <cmath>

namespace folian::args {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return out;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    // dump keeps the JSON spelling, so 1.5 reads `1.5` where std::to_string would give 1.500000.
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

Result<std::string> Decode<std::string>::from(const Json& v) {
  if (!v.is_string()) return error("invalid type: " + describe(v) + ", expected a string");
  return v.get<std::string>();
}

Result<bool> Decode<bool>::from(const Json& v) {
  if (!v.is_boolean()) return error("invalid type: " + describe(v) + ", expected a boolean");
  return v.get<bool>();
}

Result<double> Decode<double>::from(const Json& v) {
  if (!v.is_number()) return error("invalid type: " + describe(v) + ", expected f64");
  return v.get<double>();
}

// The result travels as int64 even for u64: 18446744073709551615 passes the max check, leaves here
// as -1, and Decode<T> casts it back through uint64. Any other caller with a max beyond int64
// needs the same cast.
Result<std::int64_t> decode_integer(const Json& v, std::int64_t min, std::uint64_t max, std::string_view type_name) {
  std::string expected = "expected " + std::string(type_name);
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) return error("invalid value: " + describe(v) + ", " + expected);
    return static_cast<std::int64_t>(u);
  }
  // nlohmann also reports unsigned values as integers, so this test has to come after the unsigned
  // one. The cast in the max check is limited to i >= 0, because -1 would turn into a huge number.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < min || (i >= 0 && static_cast<std::uint64_t>(i) > max))
      return error("invalid value: " + describe(v) + ", " + expected);
    return i;
  }
  return error("invalid type: " + describe(v) + ", " + expected);
}

Result<const Json*> lookup(const Invocation& call, std::string_view key) {
  if (call.has_bytes()) {
    return error(invalid_args(key, call.command,
                              "command " + call.command + " expected a value for key " + std::string(key) +
                                  " but the IPC call used a bytes payload"));
  }
  const Json& body = *call.json();
  if (!body.is_object()) {
    return error(invalid_args(key, call.command,
                              "command " + call.command + " has an argument with no name with a non-optional value"));
  }
  auto it = body.find(std::string(key));
  // An absent key is a success holding nullptr, while a key set to null gives a pointer to that
  // null. The pointer aims into the call's body and must not outlive it.
  if (it == body.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

}  // namespace folian::args
