/*
 * Runs label globs in two steps, compiling the pattern and then matching whole labels against it,
 * and checks that malformed patterns already fail at the first step.
 */
#include "support/glob.h"

#include <gtest/gtest.h>

namespace folian {
namespace {

TEST(LabelGlob, Matches) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // Matching is case-sensitive and "*" also takes "/" and the empty label. The long run of "a" has
  // no "b", so every split of the stars must fail.
  const Case cases[] = {
      {"*", "main", true},        {"*", "", true},           {"main", "main", true},
      {"main", "Main", false},    {"main", "main2", false},  {"main*", "main-2", true},
      {"*-view", "a-view", true}, {"*-view", "a-vie", false}, {"m?in", "main", true},
      {"m?in", "min", false},     {"[a-c]x", "bx", true},    {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},    {"[]]", "]", true},        {"a\\*", "a*", true},
      {"a\\*", "ab", false},      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"**", "x/y", true},
  };
  for (const auto& c : cases) {
    auto g = LabelGlob::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

TEST(LabelGlob, RefusesBrokenPatterns) {
  for (const char* bad : {"[abc", "x\\", "[!"}) EXPECT_FALSE(LabelGlob::compile(bad)) << bad;
}

}  // namespace
}  // namespace folian
