// Glob patterns over file paths, as the file scope uses them: "*" matches any
// run of characters within one path component, "**" any number of whole
// components, "?" one character, "[...]" one character of a set ("[!...]"
// negates). Letter case counts, "*" and "?" never match "/", and a component
// that begins with "." is matched only by a pattern component that begins with
// "." itself, so hidden files inside a permitted folder stay out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace folian {

class PathGlob {
 public:
  explicit PathGlob(std::string_view pattern);
  bool matches(std::string_view path) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> parts_;
  bool absolute_ = false;
};

// A path as a pattern that matches that one path and nothing else: its glob
// characters ("*", "?", "[", "\\") stand for themselves.
std::string literal_path_glob(std::string_view path);

// Matches one component against one pattern component (no "/" in either).
bool glob_component_matches(std::string_view pattern, std::string_view name);

}  // namespace folian
