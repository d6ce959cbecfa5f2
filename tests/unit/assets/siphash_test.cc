#include "support/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace folian {
namespace {

// The reference key 00 01 .. 0f and messages 00 01 .. (n - 1).
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;
std::string counting(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash, TwoFourMatchesThePublishedVectors) {
  EXPECT_EQ(siphash24_64(kK0, kK1, counting(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24_64(kK0, kK1, counting(15)), 0xa129ca6149be45e5ULL);
  // 128-bit output, empty message: bytes a3 81 7f 04 ba 25 a8 e6 6d f6 72 14 c7 55 02 93.
  const SipHash128 wide = siphash24_128(kK0, kK1, counting(0));
  EXPECT_EQ(wide.h1, 0xe6a825ba047f81a3ULL);
  EXPECT_EQ(wide.h2, 0x930255c71472f66dULL);
}

TEST(SipHash, OneThreeMatchesAnIndependentImplementation) {
  // Values of CPython 3.11's bytes hash (SipHash-1-3, 64-bit) with a zero key
  // (PYTHONHASHSEED=0), across the block boundary.
  struct Case {
    std::string data;
    std::uint64_t expected;
  } cases[] = {
      {"a", 4644417185603328019ULL},
      {"abcdefgh", 4574395652268504554ULL},
      {"/index.html", 4615160932286198282ULL},
      {counting(15), 17514137373579004394ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13_64(0, 0, c.data), c.expected) << c.data;
}

TEST(SipHash, WideOutputDependsOnBothKeyHalves) {
  const SipHash128 a = siphash13_128(0, 1, "/index.html");
  EXPECT_NE(a, siphash13_128(0, 2, "/index.html"));
  EXPECT_NE(a, siphash13_128(1, 1, "/index.html"));
  EXPECT_NE(a.h1, a.h2);
  EXPECT_NE(a.h1, siphash13_64(0, 1, "/index.html"));  // the wide variant is keyed apart
}

}  // namespace
}  // namespace folian
