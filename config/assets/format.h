// Layout of a packed asset bundle, shared by the build-time packer and the run-time
// table. Everything is little-endian and addressed by offsets from the start of
// the bundle, so the table reads the embedded bytes in place.
//
//   header (48 bytes)
//     0  magic "FOLASSET"
//     8  u32 format version
//    12  u32 number of entries (= slots)
//    16  u64 hash key
//    24  u32 number of displacement pairs
//    28  u32 number of script hashes
//    32  u32 number of displacement pairs of the per-page map
//    36  u32 number of entries of the per-page map
//    40  u32 number of per-page hashes
//    44  u32 reserved (0)
//   displacement pairs      8 bytes each: u32 d1, u32 d2
//   entries, in slot order 32 bytes each: u64 key offset, u32 key length, u32 0,
//                                          u64 value offset, u64 value length
//   script hashes          16 bytes each: u32 kind, u32 text length, u64 text offset
//   per-page pairs          8 bytes each
//   per-page entries       24 bytes each: u64 key offset, u32 key length,
//                                          u32 first per-page hash, u32 count, u32 0
//   per-page hashes        16 bytes each, as script hashes
//   byte area: keys, values and hash texts
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/siphash.h"

namespace folian::assets::format {

inline constexpr std::string_view kMagic = "FOLASSET";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::size_t kPairSize = 8;
inline constexpr std::size_t kEntrySize = 32;
inline constexpr std::size_t kHashSize = 16;
inline constexpr std::size_t kPageEntrySize = 24;

// The three numbers a key contributes to the hash-and-displace lookup.
struct KeyHashes {
  std::uint32_t g;   // picks the displacement pair
  std::uint32_t f1;  // scaled by d1
  std::uint32_t f2;  // added as is
};

inline KeyHashes hash_key_bytes(std::uint64_t hash_key, std::string_view key) noexcept {
  const SipHash128 h = siphash13_128(0, hash_key, key);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

// Slot of a key once its pair (d1, d2) is known; unsigned 32-bit arithmetic wraps.
inline std::uint32_t displace(const KeyHashes& h, std::uint32_t d1, std::uint32_t d2,
                              std::uint32_t slots) noexcept {
  return (d2 + h.f1 * d1 + h.f2) % slots;
}

}  // namespace folian::assets::format
