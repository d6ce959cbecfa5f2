/*
 * Compiles URL patterns and matches URLs against them, with each URL part compared to its own
 * component pattern. The tests look at this from three sides: the final answer, the component
 * texts that compiling leaves behind, and the patterns that compiling refuses. Parts the pattern
 * leaves out are widened to "*", which is why a bare origin matches deep paths.
 */
#include "support/url_pattern.h"

#include <gtest/gtest.h>

namespace folian {
namespace {

struct MatchCase {
  const char* pattern;
  const char* url;
  bool matches;
};

TEST(UrlPattern, MatchesWithWidening) {
  // A "*" port also matches a URL without one, and port 99999 is above 65535, so that URL cannot
  // be parsed and matches nothing. In a host, "*" spans dots while ":sub" takes a single label, so
  // x.y.a.com matches only the first; ":id" likewise stops at "/". Both sides are normalized
  // before they are compared, so [0::1] equals [::1] and a written :443 on https disappears.
  const MatchCase cases[] = {
      // The origin pattern of the built-in capability.
      {"http://localhost:*", "http://localhost:1420/index.html", true},
      {"http://localhost:*", "http://localhost/", true},
      {"http://localhost:*", "http://localhost:1420/a/b?x=1#frag", true},
      {"http://localhost:*", "http://user:pw@localhost:9/", true},
      {"http://localhost:*", "HTTP://LOCALHOST:1420", true},
      {"http://localhost:*", "https://localhost:1420", false},
      {"http://localhost:*", "http://127.0.0.1:1420", false},
      {"http://localhost:*", "http://localhost.evil.com:1420/", false},
      {"http://localhost:*", "http://evil.com/?http://localhost:1", false},
      {"http://localhost:*", "http://localhost:99999/", false},  // cannot be parsed
      {"http://localhost:*", "not a url", false},
      {"http://localhost:*", "", false},
      // Path "/" and empty query and fragment widen to "*".
      {"https://a.com/", "https://a.com/deep/path?q#h", true},
      {"https://a.com/?#", "https://a.com/x?y#z", true},
      // A given port must match; the default port written out is no port.
      {"https://a.com:8443", "https://a.com:8443/", true},
      {"https://a.com:8443", "https://a.com/", false},
      {"https://a.com:443/x", "https://a.com/x", true},
      // Literal paths, "*" and named segments.
      {"https://a.com/docs/*", "https://a.com/docs/a/b", true},
      {"https://a.com/docs/*", "https://a.com/doc", false},
      {"https://a.com/u/:id", "https://a.com/u/42", true},
      {"https://a.com/u/:id", "https://a.com/u/42/x", false},
      {"https://*.a.com", "https://x.y.a.com/", true},
      {"https://:sub.a.com", "https://x.y.a.com/", false},
      {"https://:sub.a.com", "https://x.a.com/", true},
      {"*://a.com", "ftp://a.com/", true},
      {"https://a.com/x\\*", "https://a.com/x*", true},
      {"https://a.com/x\\*", "https://a.com/xy", false},
      // Given user names must match; missing ones match anything.
      {"https://bob@a.com", "https://bob@a.com/", true},
      {"https://bob@a.com", "https://eve@a.com/", false},
      {"https://[::1]:*", "https://[0::1]:8000/", true},
      {"mailto:*", "mailto:someone@example.com", true},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(c.url), c.matches) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, CompiledComponents) {
  // The pattern names only scheme, host and port. The other components must come out as "*", not
  // empty, or the origin would match no URL with a path or query.
  auto p = UrlPattern::compile("http://localhost:*");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->component(UrlPattern::protocol), "http");
  EXPECT_EQ(p->component(UrlPattern::hostname), "localhost");
  EXPECT_EQ(p->component(UrlPattern::port), "*");
  EXPECT_EQ(p->component(UrlPattern::pathname), "*");
  EXPECT_EQ(p->component(UrlPattern::search), "*");
  EXPECT_EQ(p->component(UrlPattern::hash), "*");
  EXPECT_EQ(p->component(UrlPattern::username), "*");
}

TEST(UrlPattern, RefusesWhatItCannotHold) {
  // Regular expression groups, braces and repeat modifiers are refused outright instead of being
  // read as literal text, which would change what the pattern matches. An unclosed bracket and a
  // trailing backslash fail as well.
  for (const char* bad : {"", "no-scheme", ":*", "https://a.com/(\\d+)", "https://a.com/{x}?", "https://a.com/:id*",
                          "https://[::1/", "https://a.com/x\\"}) {
    EXPECT_FALSE(UrlPattern::compile(bad)) << bad;
  }
}

}  // namespace
}  // namespace folian
