/*
 * Computes keyed SipHash values through one template that the four public functions instantiate
 * with their round counts and output width. The key seeds four state words, the input is mixed in
 * eight bytes at a time, and a last word carries the leftover bytes and the length. Final rounds
 * then fold the state into one or two halves.
 */
#include "support/siphash.h"


namespace folian {
namespace {

// b must be 1 to 63, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

// Builds the word from bytes, so the result does not depend on the host's byte order or on
// alignment.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// C is the number of rounds for each input word, D the number before each output half.
template <int C, int D, bool Wide>
SipHash128 siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  if constexpr (Wide) s.v1 ^= 0xee;

  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t full = n - n % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    const std::uint64_t m = load_le64(p + i);
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  // This word is mixed in even when no bytes are left over. For ten bytes, bytes 8 and 9 fill the
  // low 16 bits and the length 10 the top byte.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = full; i < n; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - full));
  s.v3 ^= last;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= last;

  s.v2 ^= Wide ? 0xee : 0xff;
  for (int r = 0; r < D; ++r) s.round();
  SipHash128 out;
  out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  // The second half continues from the state behind the first. Without Wide, h2 stays zero.
  if constexpr (Wide) {
    s.v1 ^= 0xdd;
    for (int r = 0; r < D; ++r) s.round();
    out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  }
  return out;
}

}  // namespace

std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  return siphash<1, 3, false>(k0, k1, data).h1;
}
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  return siphash<1, 3, true>(k0, k1, data);
}
std::uint64_t siphash24_64(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  return siphash<2, 4, false>(k0, k1, data).h1;
}
SipHash128 siphash24_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  return siphash<2, 4, true>(k0, k1, data);
}

}  // namespace folian
