// Argument decoding shared by every command: the body must be a JSON object and
// each argument is read from its key. The failure texts are the bridge's own.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/invocation.h"

namespace folian::args {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// A description of a JSON value as the decoder names it in its messages:
// "integer `5`", "string \"x\"", "null", "map", "sequence", "boolean `true`".
std::string describe(const Json& value);

// Converts one JSON value to T; the error is the decoder's message (without the
// "invalid args" prefix). Specialised for the types commands read.
template <class T>
struct Decode;

template <>
struct Decode<Json> {
  static Result<Json> from(const Json& v) { return v; }
};
template <>
struct Decode<std::string> {
  static Result<std::string> from(const Json& v);
};
template <>
struct Decode<bool> {
  static Result<bool> from(const Json& v);
};
template <>
struct Decode<double> {
  static Result<double> from(const Json& v);
};

Result<std::int64_t> decode_integer(const Json& v, std::int64_t min, std::uint64_t max, std::string_view type_name);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decode<T> {
  static Result<T> from(const Json& v) {
    if constexpr (std::is_unsigned_v<T>) {
      auto r = decode_integer(v, 0, std::numeric_limits<T>::max(), type_name());
      if (!r.ok()) return std::move(r).take_error();
      return static_cast<T>(static_cast<std::uint64_t>(r.value()));
    } else {
      auto r = decode_integer(v, std::numeric_limits<T>::min(),
                              static_cast<std::uint64_t>(std::numeric_limits<T>::max()), type_name());
      if (!r.ok()) return std::move(r).take_error();
      return static_cast<T>(r.value());
    }
  }
  static std::string_view type_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static Result<std::vector<T>> from(const Json& v) {
    if (!v.is_array()) return error("invalid type: " + describe(v) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = Decode<T>::from(item);
      if (!r.ok()) return std::move(r).take_error();
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

template <class T>
struct Decode<std::optional<T>> {
  static Result<std::optional<T>> from(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Decode<T>::from(v);
    if (!r.ok()) return std::move(r).take_error();
    return std::optional<T>(std::move(r).value());
  }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Looks the key up in the call's body. nullptr with no error: the key is absent.
Result<const Json*> lookup(const Invocation& call, std::string_view key);

// A required argument.
template <class T>
Result<T> get(const Invocation& call, std::string_view key) {
  auto found = lookup(call, key);
  if (!found.ok()) return std::move(found).take_error();
  if (found.value() == nullptr) {
    if constexpr (is_optional<T>::value) {
      return T{};
    } else {
      return error(invalid_args(key, call.command,
                                "command " + call.command + " missing required key " + std::string(key)));
    }
  }
  auto r = Decode<T>::from(*found.value());
  if (!r.ok()) return error(invalid_args(key, call.command, r.error()));
  return std::move(r).value();
}

// An optional argument: missing or null gives an empty optional.
template <class T>
Result<std::optional<T>> optional(const Invocation& call, std::string_view key) {
  return get<std::optional<T>>(call, key);
}

// One member of a call's "options" object: absent or null gives none; a value
// of the wrong type or range fails as the options argument.
template <class T>
Result<std::optional<T>> option(const Invocation& call, const Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end()) return std::optional<T>{};
  auto decoded = Decode<std::optional<T>>::from(*it);
  if (!decoded.ok()) return error(invalid_args("options", call.command, decoded.error()));
  return std::move(decoded).value();
}

}  // namespace folian::args
