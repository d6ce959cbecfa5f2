// Shell-style wildcard patterns for window and web-view labels: "*" matches any
// run of characters (the empty one too), "?" one character, "[abc]", "[a-z]"
// and "[!a-z]" one character of a set, and "\" takes the next character
// literally. A pattern matches the whole label; letter case counts.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace folian {

class LabelGlob {
 public:
  // Refuses a pattern with an unclosed "[" or a trailing "\".
  static Result<LabelGlob> compile(std::string_view pattern);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  explicit LabelGlob(std::string text) : text_(std::move(text)) {}
  std::string text_;
  bool match_all_ = false;  // the common pattern "*"
};

}  // namespace folian
