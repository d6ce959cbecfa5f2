// Z85 (ZeroMQ's base-85 text form of binary data).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace folian::z85 {

// The input length must be a multiple of 4; otherwise nothing.
std::optional<std::string> encode(std::span<const std::uint8_t> data);
// The input length must be a multiple of 5 and use the alphabet; otherwise nothing.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace folian::z85
