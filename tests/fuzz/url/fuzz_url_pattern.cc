// Compiles the first line as a URL pattern and matches the rest as a URL.
#include <cstdint>
#include <string_view>

#include "support/glob.h"
#include "support/url_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  std::string_view pattern = input.substr(0, newline);
  std::string_view url = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  if (auto p = folian::UrlPattern::compile(pattern); p.ok()) (void)p->matches(url);
  if (auto g = folian::LabelGlob::compile(pattern); g.ok()) (void)g->matches(url);
  static const auto origin = folian::UrlPattern::compile("http://localhost:*");
  (void)origin->matches(input);
  return 0;
}
