/*
 * Matches file paths against patterns, component by component. The constructor splits the pattern
 * once; matches() splits the path the same way, and match_parts walks both lists. It handles "**"
 * itself and gives other components to glob_component_matches, which applies the rule for hidden
 * names before match_here compares characters.
 */
#include "support/path_glob.h"

namespace folian {

namespace {

std::vector<std::string> split(std::string_view path, bool& absolute) {
  absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    // Empty components are dropped, so "/a//b/" equals "/a/b" and match_parts may call front() on
    // each component.
    if (i > start) parts.emplace_back(path.substr(start, i - start));
  }
  return parts;
}

// One character against a "[...]" set starting at p (after "["); returns the
// position after "]" or npos when the set is not closed.
std::size_t match_set(std::string_view p, std::size_t i, char c, bool& matched) {
  bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
  if (negate) ++i;
  bool any = false;
  bool first = true;
  // `first` lets a "]" at the start stand for itself: "[]a]" holds "]" and "a".
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    char lo = p[i];
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      char hi = p[i + 2];
      if (c >= lo && c <= hi) any = true;
      i += 3;
    } else {
      if (c == lo) any = true;
      ++i;
    }
  }
  if (i >= p.size()) return std::string_view::npos;
  matched = any != negate;
  return i + 1;
}

bool match_here(std::string_view p, std::size_t pi, std::string_view n, std::size_t ni) {
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return true;
      // Tries each length of the run, the empty one first: "*.c" on "a.b.c" fails at the first dot
      // and succeeds at the second.
      for (std::size_t k = ni; k <= n.size(); ++k)
        if (match_here(p, pi, n, k)) return true;
      return false;
    }
    if (ni >= n.size()) return false;
    if (c == '?') {
      ++pi;
      ++ni;
      continue;
    }
    if (c == '[') {
      bool matched = false;
      std::size_t next = match_set(p, pi + 1, n[ni], matched);
      if (next == std::string_view::npos) {  // an unclosed "[" stands for itself
        if (n[ni] != '[') return false;
        ++pi;
        ++ni;
        continue;
      }
      if (!matched) return false;
      pi = next;
      ++ni;
      continue;
    }
    if (c == '\\' && pi + 1 < p.size()) ++pi, c = p[pi];
    if (n[ni] != c) return false;
    ++pi;
    ++ni;
  }
  return ni == n.size();
}

bool match_parts(const std::vector<std::string>& pat, std::size_t pi, const std::vector<std::string>& path,
                 std::size_t ni) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      if (pi + 1 == pat.size()) {
        for (std::size_t k = ni; k < path.size(); ++k)
          if (path[k].front() == '.') return false;
        return true;
      }
      for (std::size_t k = ni; k <= path.size(); ++k) {
        if (match_parts(pat, pi + 1, path, k)) return true;
        if (k < path.size() && path[k].front() == '.') return false;  // "**" never enters a hidden folder
      }
      return false;
    }
    if (ni >= path.size()) return false;
    if (!glob_component_matches(pat[pi], path[ni])) return false;
    ++pi;
    ++ni;
  }
  return ni == path.size();
}

}  // namespace

bool glob_component_matches(std::string_view pattern, std::string_view name) {
  // Looks at the pattern's raw first character, so "[.]x" and "\.x" do not match ".x" either.
  if (!name.empty() && name.front() == '.' && (pattern.empty() || pattern.front() != '.')) return false;
  return match_here(pattern, 0, name, 0);
}

std::string literal_path_glob(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // The dot is not escaped: a component beginning with "\." would no longer match a hidden name.
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

PathGlob::PathGlob(std::string_view pattern) : text_(pattern) { parts_ = split(pattern, absolute_); }

bool PathGlob::matches(std::string_view path) const {
  bool absolute = false;
  auto parts = split(path, absolute);
  if (absolute != absolute_) return false;
  return match_parts(parts_, 0, parts, 0);
}

}  // namespace folian
