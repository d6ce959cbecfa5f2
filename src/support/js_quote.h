// Text as a JavaScript string literal, for the scripts the host writes into a
// page: the framework's injected scripts and the GTK backend's own both quote
// through here, so a name reads the same on both sides.
#pragma once

#include <string>
#include <string_view>

namespace folian {

// The text as a double-quoted script string literal: JSON's escapes, with bytes
// that are not UTF-8 replaced, and the line and paragraph separators escaped
// too (they end a line in a script of an older engine).
std::string js_quote(std::string_view text);

}  // namespace folian
