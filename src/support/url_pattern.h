// URL patterns in the constructor-string syntax of the URL Pattern standard,
// the subset that origin patterns of the permission tables use:
//
//   scheme://[user[:password]@]host[:port][/path][?query][#fragment]
//
// Each component is literal text with "*" (any run of characters, the empty one
// too) and ":name" (one or more characters up to the component's separator: "/"
// in the path, "." in the host). "\" escapes the next character. Regular
// expression groups, "{...}" groups and modifiers are refused.
//
// Patterns are widened when compiled, so that an origin pattern admits every
// page of the origin: a missing or empty query or fragment becomes "*", a
// missing or empty path or the path "/" becomes "*", and a component that the
// text does not give at all (user name, password, port) matches anything.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/url.h"

namespace folian {

class UrlPattern {
 public:
  enum Component { protocol, username, password, hostname, port, pathname, search, hash, component_count };

  static Result<UrlPattern> compile(std::string_view text);

  // A URL that cannot be parsed never matches.
  bool matches(std::string_view url) const;
  bool matches(const Url& url) const;

  const std::string& text() const { return text_; }
  // The widened pattern text of one component ("*" for a missing one).
  const std::string& component(Component c) const { return parts_[c].text; }

 private:
  struct Token {
    enum Kind { literal, any, segment } kind;
    std::string text;  // literal text
  };
  struct Part {
    std::string text;
    std::vector<Token> tokens;
    char separator = 0;  // what a ":name" segment cannot cross; 0 = nothing
    bool match_all = false;
    bool matches(std::string_view value) const;
  };

  static Result<Part> compile_part(std::string text, char separator);

  std::string text_;
  std::array<Part, component_count> parts_;
};

}  // namespace folian
