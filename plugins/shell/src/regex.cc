/*
 * Compiles patterns with RE2 after rewriting them from a syntax whose \d, \w and \s cover Unicode.
 * `translate_pattern` walks the text once, tracking whether it is inside a bracketed class, and
 * refuses constructs that RE2 lacks or would read differently. Both compile functions run it
 * before RE2, so a pattern can fail at either stage, with the same "invalid regex" prefix and
 * display text. `search` looks anywhere in the subject; only the pattern itself can tie a match to
 * the ends.
 */
#include "plugins/shell/src/regex.h"

namespace folian::shell {

namespace {

// Unicode word characters: letters (with letter numbers and the circled
// letters, which are alphabetic), marks, decimal digits, connector punctuation
// and the two joiners.
constexpr std::string_view kWord =
    "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}"
    "\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";
// Unicode white space.
constexpr std::string_view kSpace =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Result<std::string> translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  std::size_t class_start = 0;  // index just after "[" or "[^"
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= n) return error("incomplete escape sequence");
      char e = p[i + 1];
      switch (e) {
        // RE2's own \d is ASCII only. The \p form is valid both inside and outside brackets, so it
        // needs no `in_class` test.
        case 'd': out += "\\p{Nd}"; i += 2; continue;
        case 'D': out += "\\P{Nd}"; i += 2; continue;
        case 'w':
          // Inside a class the bare list joins the members already there: "[\w.]" must not gain a
          // second pair of brackets.
          if (in_class) out.append(kWord); else out.append("[").append(kWord).append("]");
          i += 2;
          continue;
        case 's':
          if (in_class) out.append(kSpace); else out.append("[").append(kSpace).append("]");
          i += 2;
          continue;
        case 'W':
        case 'S':
          if (in_class) return error(std::string("\\") + e + " inside a character class is not supported");
          out.append("[^").append(e == 'W' ? kWord : kSpace).append("]");
          i += 2;
          continue;
        case 'b':
        case 'B':
          // RE2's \b knows only ASCII word characters, so passing it through would silently move
          // boundaries beside a letter such as "é".
          return error(std::string("Unicode word boundary \\") + e + " is not supported");
        case '<':
        case '>':
          return error(std::string("word boundary \\") + e + " is not supported");
        case 'C':
        case 'Q':
        case 'E':
          // RE2 accepts these with meanings of its own (any byte, literal quoting), so they have
          // to be stopped here.
          return error(std::string("unrecognized escape sequence \\") + e);
        default:
          // Copying both characters together keeps an escaped "[" or "(" from being taken as
          // syntax on the next turn.
          out += c;
          out += e;
          i += 2;
          continue;
      }
    }
    if (in_class) {
      if (c == '[') {
        if (i + 1 < n && p[i + 1] == ':') {
          auto end = p.find(":]", i + 2);
          if (end == std::string_view::npos) return error("unclosed character class");
          // The whole "[:alpha:]" is copied at once, so that its "]" does not end the surrounding
          // class.
          out.append(p.substr(i, end + 2 - i));
          i = end + 2;
          continue;
        }
        return error("nested character classes are not supported");
      }
      if ((c == '&' || c == '-' || c == '~') && i + 1 < n && p[i + 1] == c) {
        // RE2 would take a doubled "&&", "--" or "~~" as ordinary members or a range and match a
        // different set.
        return error("character class set operations are not supported");
      }
      // In "[]a]" `class_start` is 1, so the "]" at 1 is a member and the one at 3 closes the
      // class.
      if (c == ']' && i > class_start) {
        in_class = false;
        out += c;
        ++i;
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < n && p[i] == '^') {
        out += '^';
        ++i;
      }
      class_start = i;  // a "]" right here is a literal
      continue;
    }
    if (c == '(' && i + 1 < n && p[i + 1] == '?') {
      // Named group in the short form: RE2 knows only (?P<name>...).
      if (i + 2 < n && p[i + 2] == '<' && i + 3 < n && (is_ascii_alpha(p[i + 3]) || p[i + 3] == '_')) {
        out += "(?P<";
        i += 3;
        continue;
      }
      if (i + 3 < n && p[i + 2] == 'P' && p[i + 3] == '<') {
        out += "(?P<";
        i += 4;
        continue;
      }
      // Flags: (?flags) or (?flags:...). RE2 has i, m, s and U; the others
      // change the meaning of the whole group and cannot be carried over.
      std::size_t j = i + 2;
      while (j < n && (is_ascii_alpha(p[j]) || p[j] == '-')) {
        char f = p[j];
        if (f != '-' && f != 'i' && f != 'm' && f != 's' && f != 'U') {
          return error(std::string("flag ") + f + " is not supported");
        }
        ++j;
      }
      out.append(p.substr(i, j - i));
      // Stops at the ":" or ")" after the flags, which the next turn copies as plain text.
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  if (in_class) return error("unclosed character class");
  return out;
}

bool Regex::search(std::string_view subject) const {
  // Without a compiled pattern nothing matches.
  if (!re_) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), *re_);
}

namespace {

re2::RE2::Options options() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  o.set_encoding(re2::RE2::Options::EncodingUTF8);
  return o;
}

Result<std::shared_ptr<const re2::RE2>> compile_translated(const std::string& translated,
                                                            const std::string& display) {
  auto re = std::make_shared<const re2::RE2>(translated, options());
  // RE2 does not throw on a bad pattern, so `ok()` must be checked before the object is handed
  // out.
  if (!re->ok()) return error("invalid regex " + display + ": " + re->error());
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

}  // namespace

Result<Regex> compile_regex(std::string_view pattern, std::string display) {
  auto translated = translate_pattern(pattern);
  if (!translated.ok()) return error("invalid regex " + display + ": " + translated.error());
  FOLIAN_TRY(auto re, compile_translated(translated.value(), display));
  return Regex(std::move(re), std::move(display));
}

Result<Regex> compile_anchored(std::string_view pattern) {
  std::string display = "^" + std::string(pattern) + "$";
  auto translated = translate_pattern(pattern);
  if (!translated.ok()) return error("invalid regex " + display + ": " + translated.error());
  // The pattern must stand on its own, or the group around it could be closed
  // from inside ("a)|(b").
  FOLIAN_TRY(auto alone, compile_translated(translated.value(), display));
  (void)alone;
  // The group makes both anchors apply to every alternative: "a|b" becomes "^(?:a|b)$", whereas
  // "^a|b$" would also match "ax". It also confines flags such as "(?m)" to the pattern, leaving
  // the outer anchors as they are.
  FOLIAN_TRY(auto re, compile_translated("^(?:" + translated.value() + ")$", display));
  return Regex(std::move(re), std::move(display));
}

}  // namespace folian::shell
