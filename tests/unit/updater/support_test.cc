// Semantic versions and RFC 3339 dates, as the update check reads them.
#include <gtest/gtest.h>

#include "support/rfc3339.h"
#include "support/semver.h"

namespace {

using folian::semver::Version;

// 18446744073709551615 is the largest 64-bit unsigned value and must survive, while one more is
// refused instead of wrapping to 0. Leading zeros are refused in the version numbers and in a
// numeric pre-release identifier ("1.2.3-01"), but kept in build metadata ("1.0.0+001").
TEST(Semver, ParsesAndWritesCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
    const char* error_part;
  } cases[] = {
      {"0.1.3816", "0.1.3816", nullptr},
      {"1.2.3-beta.1+exp.sha.5114f85", "1.2.3-beta.1+exp.sha.5114f85", nullptr},
      {"1.0.0+001", "1.0.0+001", nullptr},
      {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--", nullptr},
      {"18446744073709551615.0.0", "18446744073709551615.0.0", nullptr},
      {"", nullptr, "empty string"},
      {"1.2", nullptr, "unexpected end of input while parsing patch version number"},
      {"01.2.3", nullptr, "invalid leading zero in major version number"},
      {"1.2.3-01", nullptr, "invalid leading zero in pre-release identifier"},
      {"1.2.3-", nullptr, "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", nullptr, "empty identifier segment"},
      {"1.2.3+", nullptr, "empty identifier segment in build metadata"},
      {"1.2.3-a_b", nullptr, "unexpected character '_' while parsing pre-release identifier"},
      {"v1.2.3", nullptr, "unexpected character 'v' while parsing major version number"},
      {"1.2.3 ", nullptr, "unexpected character ' ' after patch version number"},
      {"18446744073709551616.0.0", nullptr, "exceeds"},
  };
  for (const auto& c : cases) {
    auto v = folian::semver::parse(c.text);
    if (c.canonical) {
      ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
      EXPECT_EQ(v->to_string(), c.canonical);
    } else {
      ASSERT_FALSE(v.ok()) << c.text;
      // The part may stand anywhere in the message, unlike a prefix check, so "exceeds" is enough
      // for the overflow row.
      EXPECT_NE(v.error().find(c.error_part), std::string::npos) << c.text << ": " << v.error();
    }
  }
}

// A longer pre-release comes after its own prefix, numbers come before words, and numbers compare
// by value, so beta.2 is below beta.11. A release follows its pre-releases. Semantic versioning
// gives build metadata no rank, but this order does: no metadata comes first, and with equal
// values the one with more leading zeros is later, so +1 is below +01 and +01 below +2.
TEST(Semver, OrdersByPrecedenceThenBuildMetadata) {
  // Each list is in strictly increasing order.
  const char* order[] = {
      "0.1.3816-alpha",   "0.1.3816-alpha.1", "0.1.3816-alpha.beta", "0.1.3816-beta",  "0.1.3816-beta.2",
      "0.1.3816-beta.11", "0.1.3816-rc.1",    "0.1.3816",            "0.1.3816+1",     "0.1.3816+01",
      "0.1.3816+2",       "0.1.3816+10",      "0.1.3816+10.a",       "0.1.3816+a",     "0.1.3817-0",
      "0.1.3817",         "0.2.0",            "1.0.0",               "10.0.0",
  };
  // Only neighbours are compared, so a new entry must go in its exact place in the list. The bound
  // i + 1 keeps the second index inside the array.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = folian::semver::parse(order[i]);
    auto b = folian::semver::parse(order[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_LT(*a, *b) << order[i] << " < " << order[i + 1];
    EXPECT_GT(*b, *a);
    EXPECT_EQ(*a, *a);
  }
}

// Writing back normalizes: a zero offset becomes Z, trailing zeros of the fraction go (.500 to .5,
// .000 to nothing), and a tenth fraction digit is cut off. A leap second has no value of its own
// and becomes the last nanosecond of second 59. February 29 passes in 2024 and fails in 2023.
TEST(Rfc3339, ReadsAndWritesBack) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:30:00.500+02:00", "2024-05-01T12:30:00.5+02:00"},
      {"2024-05-01T12:30:00.000-05:30", "2024-05-01T12:30:00-05:30"},
      {"2024-05-01T12:30:00.1234567891Z", "2024-05-01T12:30:00.123456789Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-13-01T00:00:00Z", nullptr},
      {"2024-05-01T24:00:00Z", nullptr},
      {"2024-05-01T10:00:00", nullptr},
      {"2024-05-01 10:00:00Z", nullptr},
      {"2024-05-01", nullptr},
      {"2024-05-01T10:00:00.Z", nullptr},
      {"2024-05-01T10:00:00+2:00", nullptr},
      {"2024-05-01T10:00:00Zjunk", nullptr},
      {"not a date", nullptr},
  };
  for (const auto& c : cases) {
    auto t = folian::rfc3339::parse(c.text);
    if (!c.written) {
      EXPECT_FALSE(t.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
    auto w = folian::rfc3339::format(*t);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, c.written);
  }
}

TEST(Rfc3339, RefusesToWriteWhatTheFormCannotHold) {
  folian::rfc3339::DateTime t;
  t.year = 10000;
  EXPECT_FALSE(folian::rfc3339::format(t).ok());
  // Puts the year back in range, so the offset is the only reason left for the second refusal. The
  // form writes offsets as hours and minutes, which cannot hold 30 seconds, just as its four year
  // digits cannot hold 10000.
  t.year = 2024;
  t.offset_seconds = 30;
  EXPECT_FALSE(folian::rfc3339::format(t).ok());
}

}  // namespace
