/*
 * Converts between groups of four bytes and five base-85 digits, reading a group as one big-endian
 * 32-bit number, most significant digit first. There is no padding, so both directions refuse
 * incomplete groups, while empty input gives an empty result.
 */
#include "support/z85.h"

#include <array>

namespace folian::z85 {

namespace {
constexpr char kAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

constexpr std::array<int, 256> make_decoder() {
  std::array<int, 256> t{};
  // Marks bytes outside the alphabet; a zero would pass for the digit "0".
  for (auto& v : t) v = -1;
  for (int i = 0; i < 85; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecoder = make_decoder();
}  // namespace

std::optional<std::string> encode(std::span<const std::uint8_t> data) {
  if (data.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(data.size() / 4 * 5);
  for (std::size_t i = 0; i < data.size(); i += 4) {
    std::uint32_t v = (std::uint32_t{data[i]} << 24) | (std::uint32_t{data[i + 1]} << 16) |
                      (std::uint32_t{data[i + 2]} << 8) | std::uint32_t{data[i + 3]};
    char group[5];
    // Remainders come least significant first, so the group fills from the back: bytes 0 0 0 86
    // give "00011".
    for (int d = 4; d >= 0; --d) {
      group[d] = kAlphabet[v % 85];
      v /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 5 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 5 * 4);
  for (std::size_t i = 0; i < text.size(); i += 5) {
    // Five digits reach 4437053124, more than 32 bits hold, so 64 bits keep the excess visible to
    // the check below.
    std::uint64_t v = 0;
    for (std::size_t d = 0; d < 5; ++d) {
      int digit = kDecoder[static_cast<unsigned char>(text[i + d])];
      if (digit < 0) return std::nullopt;
      v = v * 85 + static_cast<std::uint64_t>(digit);
    }
    if (v > 0xffffffffu) return std::nullopt;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return out;
}

}  // namespace folian::z85
