/*
 * Quotes through the JSON library, then escapes two separators that JSON leaves raw.
 */
#include "support/js_quote.h"

#include <nlohmann/json.hpp>

namespace folian {

std::string js_quote(std::string_view text) {
  std::string out = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Each replacement is plain ASCII and cannot match again, so the loop ends.
  for (std::size_t at; (at = out.find("\xE2\x80\xA8")) != std::string::npos;) out.replace(at, 3, "\\u2028");
  for (std::size_t at; (at = out.find("\xE2\x80\xA9")) != std::string::npos;) out.replace(at, 3, "\\u2029");
  return out;
}

}  // namespace folian
