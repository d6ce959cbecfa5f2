#include "support/glob.h"

#include <cstddef>

namespace folian {

namespace {

// Scans a "[...]" set starting just after "["; returns the index just past "]"
// or npos when the set is not closed. A "]" right after "[" or "[!" is literal.
std::size_t set_end(std::string_view p, std::size_t i) {
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') {
    if (p[i] == '\\') ++i;
    ++i;
  }
  return i < p.size() ? i + 1 : std::string_view::npos;
}

// Whether `c` is in the set p[begin, end) (end points at the closing "]").
bool in_set(std::string_view p, std::size_t begin, std::size_t end, char c) {
  bool negate = false;
  std::size_t i = begin;
  if (p[i] == '!' || p[i] == '^') {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  while (i < end && (first || p[i] != ']')) {
    first = false;
    char lo = p[i];
    if (lo == '\\' && i + 1 < end) lo = p[++i];
    ++i;
    char hi = lo;
    if (i + 1 < end && p[i] == '-' && p[i + 1] != ']') {
      hi = p[i + 1];
      if (hi == '\\' && i + 2 < end) hi = p[++i + 1];
      i += 2;
    }
    auto uc = static_cast<unsigned char>(c);
    if (uc >= static_cast<unsigned char>(lo) && uc <= static_cast<unsigned char>(hi)) found = true;
  }
  return found != negate;
}

}  // namespace

Result<LabelGlob> LabelGlob::compile(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return error("invalid label pattern `" + std::string(pattern) + "`: trailing escape");
      ++i;
    } else if (pattern[i] == '[') {
      auto end = set_end(pattern, i + 1);
      if (end == std::string_view::npos)
        return error("invalid label pattern `" + std::string(pattern) + "`: unclosed character set");
      i = end - 1;
    }
  }
  LabelGlob glob{std::string(pattern)};
  glob.match_all_ = pattern == "*";
  return glob;
}

bool LabelGlob::matches(std::string_view s) const {
  if (match_all_) return true;
  std::string_view p = text_;
  // Greedy walk with one back-track point: the last "*" seen. Linear in
  // practice and never exponential.
  std::size_t pi = 0, si = 0;
  std::size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        star_p = ++pi;
        star_s = si;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++si;
        continue;
      }
      if (pc == '[') {
        auto end = set_end(p, pi + 1);
        if (in_set(p, pi + 1, end - 1, s[si])) {
          pi = end;
          ++si;
          continue;
        }
      } else {
        if (pc == '\\') pc = p[pi + 1];
        if (pc == s[si]) {
          pi += p[pi] == '\\' ? 2 : 1;
          ++si;
          continue;
        }
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace folian
