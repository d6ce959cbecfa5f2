// The URL checks of the updater, through the HTTP client's own parser, so that
// what is accepted here is exactly what the transfers can fetch.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace folian::updater {

struct ParsedUrl {
  std::string text;    // normalised text
  std::string scheme;  // lower case
};

// Accepts an absolute URL of any scheme; a failure carries the parser's message.
Result<ParsedUrl> parse_url(std::string_view text);

}  // namespace folian::updater
