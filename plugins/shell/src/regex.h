// Regular expressions of the scope and the open pattern. Patterns are written in
// a syntax whose classes are Unicode-aware (\w, \d, \s match any script);
// RE2's are ASCII, so patterns are translated before compiling, and what has no
// faithful translation (a Unicode \b, class set operations, the u and x flags)
// is refused rather than silently meaning something else.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "support/result.h"

namespace folian::shell {

// The pattern rewritten in RE2's syntax with the same meaning; the error is the
// reason it cannot be.
Result<std::string> translate_pattern(std::string_view pattern);

// A compiled expression, shared and matched from many threads at once (RE2's
// matching is const and needs no lock), with the text that messages show.
class Regex {
 public:
  Regex() = default;
  Regex(std::shared_ptr<const re2::RE2> re, std::string text) : re_(std::move(re)), text_(std::move(text)) {}

  // True when the expression matches somewhere in the text.
  bool search(std::string_view subject) const;
  const std::string& text() const { return text_; }

 private:
  std::shared_ptr<const re2::RE2> re_;
  std::string text_;
};

// A pattern as written, compiled as it stands (its own anchors decide). The
// error is "invalid regex <display>: <reason>".
Result<Regex> compile_regex(std::string_view pattern, std::string display);

// A pattern that must match a whole text: compiled as "^(?:" + pattern + ")$" so
// that a top-level alternation cannot escape the anchors, while its text (and
// every message) keeps the form "^" + pattern + "$". The pattern must be
// complete by itself: "a)|(b" is refused, not read as two halves.
Result<Regex> compile_anchored(std::string_view pattern);

}  // namespace folian::shell
