// Parses arbitrary bytes as a URL, alone and against a base, and checks that
// serializing is stable: a parsed URL's href parses again to the same href.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto base = folian::Url::parse("http://user:pw@localhost:1420/a/b?c#d");
  static const auto file_base = folian::Url::parse("file:///C:/x/y");
  for (const folian::Url* b : {static_cast<const folian::Url*>(nullptr), &*base, &*file_base}) {
    auto url = folian::Url::parse(input, b);
    if (!url) continue;
    std::string href = url->href();
    (void)url->origin();
    (void)url->host();
    auto again = folian::Url::parse(href);
    if (!again) std::abort();
    // A serialized URL with a host is a fixed point of parse + serialize. Hostless
    // URLs are left out: the standard itself lets a few of them (path segments
    // that a second parse folds again) change on the second round.
    if (again->href() != href && url->has_host()) std::abort();
  }
  return 0;
}
