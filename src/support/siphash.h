// SipHash with a 128-bit key, in the 1-3 and 2-4 round variants and with 64- or
// 128-bit output. The asset table's perfect hash is built on SipHash-1-3 with
// 128-bit output; the 2-4 variant is here because its published test vectors
// check the shared round code.
#pragma once

#include <cstdint>
#include <string_view>

namespace folian {

struct SipHash128 {
  std::uint64_t h1 = 0;  // first 64-bit half of the output (its first eight bytes, little-endian)
  std::uint64_t h2 = 0;  // second half
  friend bool operator==(const SipHash128&, const SipHash128&) = default;
};

// k0 and k1 are the key's two 64-bit halves (k0 from key bytes 0..7, little-endian).
std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;
std::uint64_t siphash24_64(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;
SipHash128 siphash24_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;

}  // namespace folian
