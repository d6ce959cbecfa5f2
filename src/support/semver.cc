/*
 * Reads semantic versions strictly and puts them in a total order. parse() moves one position
 * through the text, first over the three numbers with read_number(), then over the optional parts,
 * whose identifiers check_identifiers() validates before they are stored as text. compare()
 * depends on that validation: it splits the stored text at dots again and decides for each
 * identifier whether it is numeric. Numeric identifiers stay text throughout, so their length has
 * no limit, unlike the three 64-bit core numbers.
 */
#include "support/semver.h"

#include <limits>

namespace folian::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// The empty string does not count as numeric.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

// Control characters are shown as an escape, so a tab reads '\x09' and the message stays on one
// line. Bytes from 0x80 up are passed through unchanged.
std::string describe(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
    static const char hex[] = "0123456789abcdef";
    std::string s = "'\\x";
    s += hex[(static_cast<unsigned char>(c) >> 4) & 0xf];
    s += hex[static_cast<unsigned char>(c) & 0xf];
    return s + "'";
  }
  return std::string("'") + c + "'";
}

// Reads one number of the core version at text[pos...]; advances pos.
Result<std::uint64_t> read_number(std::string_view text, std::size_t& pos, const char* what) {
  if (pos >= text.size()) {
    return error(std::string("unexpected end of input while parsing ") + what);
  }
  if (!is_digit(text[pos])) {
    return error("unexpected character " + describe(text[pos]) + " while parsing " + what);
  }
  // A single "0" is valid, "01" is not. In "0.1" the character after the zero is a dot, so the
  // check passes.
  if (text[pos] == '0' && pos + 1 < text.size() && is_digit(text[pos + 1])) {
    return error(std::string("invalid leading zero in ") + what);
  }
  std::uint64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. At
    // 1844674407370955161 a next digit 5 is still accepted and gives exactly the maximum, while 6
    // is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return error(std::string("value of ") + what + " exceeds the largest 64-bit number");
    }
    value = value * 10 + digit;
    ++pos;
  }
  return value;
}

// Checks dot-separated identifiers; numeric pre-release identifiers may not have
// leading zeros, build identifiers may.
Result<void> check_identifiers(std::string_view ids, bool pre) {
  const char* what = pre ? "pre-release identifier" : "build metadata";
  std::size_t start = 0;
  while (true) {
    std::size_t end = ids.find('.', start);
    // Empty text, "a..b" and "a." each yield an empty segment here and are refused.
    std::string_view id = ids.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (id.empty()) return error(std::string("empty identifier segment in ") + what);
    for (char c : id) {
      if (!is_ident_char(c)) return error("unexpected character " + describe(c) + " while parsing " + what);
    }
    // "0" and "0a" pass, "01" does not: only identifiers made wholly of digits are numeric.
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return error("invalid leading zero in pre-release identifier");
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return success();
}

// With the leading zeros gone, the longer string is the larger number ("10" above "9"), and at
// equal length text order is numeric order. All-zero input becomes empty and so ranks lowest.
std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
  // Both are digit strings; compare by value without overflow.
  std::size_t za = a.find_first_not_of('0');
  std::size_t zb = b.find_first_not_of('0');
  std::string_view va = za == std::string_view::npos ? std::string_view() : a.substr(za);
  std::string_view vb = zb == std::string_view::npos ? std::string_view() : b.substr(zb);
  if (va.size() != vb.size()) return va.size() <=> vb.size();
  if (auto c = va.compare(vb); c != 0) return c <=> 0;
  return std::strong_ordering::equal;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b, bool build) {
  std::size_t ia = 0;
  std::size_t ib = 0;
  while (true) {
    // After its last identifier an index is size + 1, hence ">" and not ">=". For "a" against
    // "a.1" the second pass has end_a true and end_b false, so the result is less.
    bool end_a = ia > a.size();
    bool end_b = ib > b.size();
    if (end_a || end_b) return end_b <=> end_a;  // the shorter list ranks lower
    std::size_t ea = a.find('.', ia);
    std::size_t eb = b.find('.', ib);
    if (ea == std::string_view::npos) ea = a.size();
    if (eb == std::string_view::npos) eb = b.size();
    std::string_view x = a.substr(ia, ea - ia);
    std::string_view y = b.substr(ib, eb - ib);
    bool nx = all_digits(x);
    bool ny = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (nx && ny) {
      c = compare_numeric_text(x, y);
      // Build identifiers may have leading zeros, so "1" and "01" are equal in value but must not
      // compare as equal versions.
      if (c == 0 && build) c = x.size() <=> y.size();
    } else if (nx != ny) {
      // Exactly one side is numeric here, and that side ranks lower.
      c = nx ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      int r = x.compare(y);
      c = r <=> 0;
    }
    if (c != 0) return c;
    ia = ea + 1;
    ib = eb + 1;
  }
}

}  // namespace

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<Version> parse(std::string_view text) {
  if (text.empty()) return error("empty string, expected a semver version");
  Version v;
  std::size_t pos = 0;
  FOLIAN_TRY(v.major, read_number(text, pos, "major version number"));
  if (pos >= text.size()) return error("unexpected end of input while parsing minor version number");
  if (text[pos] != '.') return error("unexpected character " + describe(text[pos]) + " after major version number");
  ++pos;
  FOLIAN_TRY(v.minor, read_number(text, pos, "minor version number"));
  if (pos >= text.size()) return error("unexpected end of input while parsing patch version number");
  if (text[pos] != '.') return error("unexpected character " + describe(text[pos]) + " after minor version number");
  ++pos;
  FOLIAN_TRY(v.patch, read_number(text, pos, "patch version number"));
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    // The pre-release ends at the first "+". A second "+" lands in the build text, where
    // check_identifiers() refuses it.
    std::size_t plus = text.find('+', pos);
    std::string_view pre = text.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos);
    FOLIAN_TRY_VOID(check_identifiers(pre, true));
    v.pre = std::string(pre);
    pos += pre.size();
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    std::string_view build = text.substr(pos);
    FOLIAN_TRY_VOID(check_identifiers(build, false));
    v.build = std::string(build);
    pos = text.size();
  }
  if (pos < text.size()) {
    return error("unexpected character " + describe(text[pos]) + " after patch version number");
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases: "1.0.0-rc" is below "1.0.0". Build metadata below goes
  // the other way, with none ranking lowest.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (!a.pre.empty()) {
    if (auto c = compare_identifiers(a.pre, b.pre, false); c != 0) return c;
  }
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (!a.build.empty()) return compare_identifiers(a.build, b.build, true);
  return std::strong_ordering::equal;
}

}  // namespace folian::semver
