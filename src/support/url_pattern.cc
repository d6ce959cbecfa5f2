/*
 * Turns a URL pattern text into one compiled part per URL component and tests URLs against it.
 * compile() cuts the text at its unescaped delimiters, fills components that were left out with
 * "*", and hands each piece to compile_part(), which makes a token list. matches() then compares
 * every part with the same component of a parsed Url, and all of them must match in full. Escapes
 * stay in the text until compile_part() removes them, so each earlier cut has to step over them.
 */
#include "support/url_pattern.h"

namespace folian {

namespace {

constexpr auto npos = std::string_view::npos;

// The first index at or after `from` of one of `chars` that is not escaped by
// "\"; npos when there is none.
std::size_t find_unescaped(std::string_view s, std::string_view chars, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (chars.find(s[i]) != npos) return i;
  }
  return npos;
}

// Scans forwards and keeps the last hit, because going backwards it could not tell whether a "\"
// is itself escaped.
std::size_t rfind_unescaped(std::string_view s, char c) {
  std::size_t found = npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == c) found = i;
  }
  return found;
}

// Digits cannot start a name, which is what keeps ":8080" after a host a port rather than a named
// group.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool is_literal(std::string_view s) { return find_unescaped(s, "*:(){}") == npos; }

}  // namespace

// Makes one component's tokens: literal text, "*" for any run including an empty one, and ":name"
// for one or more characters up to `separator`. A separator of 0 means nothing stops a name.
Result<UrlPattern::Part> UrlPattern::compile_part(std::string text, char separator) {
  Part part;
  part.separator = separator;
  std::string_view s = text;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    auto add_literal = [&](char ch) {
      // Adjacent literal characters share one token, so "a\*b" becomes the single literal "a*b"
      // and can use the plain comparison in matches().
      if (part.tokens.empty() || part.tokens.back().kind != Token::literal) part.tokens.push_back({Token::literal, {}});
      part.tokens.back().text += ch;
    };
    if (c == '\\') {
      if (i + 1 == s.size()) return error("URL pattern `" + text + "` ends in an escape");
      add_literal(s[++i]);
    } else if (c == '*') {
      // A run of "*" collapses into one token, so "**" also ends up as match_all.
      if (part.tokens.empty() || part.tokens.back().kind != Token::any) part.tokens.push_back({Token::any, {}});
    } else if (c == ':' && i + 1 < s.size() && is_name_start(s[i + 1])) {
      // The name is skipped and not kept, since nothing is captured. The loop stops on its last
      // character and the outer ++i moves past it.
      ++i;
      while (i + 1 < s.size() && is_name_char(s[i + 1])) ++i;
      if (i + 1 < s.size() && (s[i + 1] == '*' || s[i + 1] == '+' || s[i + 1] == '?'))
        return error("URL pattern `" + text + "`: modifiers are not supported");
      part.tokens.push_back({Token::segment, {}});
    } else if (c == '(' || c == ')' || c == '{' || c == '}') {
      return error("URL pattern `" + text + "`: groups are not supported");
    } else {
      add_literal(c);
    }
  }
  part.match_all = part.tokens.size() == 1 && part.tokens[0].kind == Token::any;
  // `s` is a view of `text`, so the move has to wait until scanning is done.
  part.text = std::move(text);
  return part;
}

bool UrlPattern::Part::matches(std::string_view value) const {
  if (match_all) return true;
  if (tokens.empty()) return value.empty();
  if (tokens.size() == 1 && tokens[0].kind == Token::literal) return value == tokens[0].text;
  // The set of value positions reachable after each token; no back-tracking, so
  // the cost stays bounded by tokens x length^2 whatever the pattern.
  std::vector<char> reach(value.size() + 1, 0), next(value.size() + 1, 0);
  // Index p stands for the gap before character p, so there is one more entry than characters.
  // With "/app/:id" and "/app/42", the literal reaches 5 and the name 6 and 7; 7 is the length, so
  // it matches. With "/app/42/x" the name stops at the second "/", and 9 is not reached.
  reach[0] = 1;
  for (const auto& token : tokens) {
    std::fill(next.begin(), next.end(), 0);
    bool any_reached = false;
    for (std::size_t p = 0; p <= value.size(); ++p) {
      if (!reach[p]) continue;
      switch (token.kind) {
        case Token::literal:
          // Near the end substr() returns a shorter piece, which cannot equal the literal, so the
          // index written below stays in range.
          if (value.substr(p, token.text.size()) == token.text) {
            next[p + token.text.size()] = 1;
            any_reached = true;
          }
          break;
        case Token::any:
          for (std::size_t q = p; q <= value.size(); ++q) next[q] = 1;
          any_reached = true;
          p = value.size();  // every later position is reached already
          break;
        case Token::segment:
          for (std::size_t q = p; q < value.size() && (separator == 0 || value[q] != separator); ++q) {
            if (next[q + 1]) break;  // what follows was reached from an earlier start
            next[q + 1] = 1;
            any_reached = true;
          }
          break;
      }
    }
    if (!any_reached) return false;
    reach.swap(next);
  }
  return reach[value.size()] != 0;
}

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  std::array<std::optional<std::string>, component_count> given;

  auto colon = find_unescaped(text, ":");
  if (colon == npos || colon == 0) return error("URL pattern `" + std::string(text) + "` has no scheme");
  given[protocol] = lower_ascii(std::string(text.substr(0, colon)));
  std::string_view rest = text.substr(colon + 1);

  // Without "//" the host, port and user parts stay unset and later become "*"; everything up to
  // "?" or "#" is the path.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = find_unescaped(rest, "/?#");
    std::string_view authority = rest.substr(0, end);
    // substr() throws when given npos as its start, hence the separate case for a text that ends
    // with the authority.
    rest = end == npos ? std::string_view() : rest.substr(end);
    if (auto at = rfind_unescaped(authority, '@'); at != npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto sep = find_unescaped(userinfo, ":");
      given[username] = std::string(userinfo.substr(0, sep));
      if (sep != npos) given[password] = std::string(userinfo.substr(sep + 1));
    }
    std::size_t port_sep;
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == npos) return error("URL pattern `" + std::string(text) + "` has an unclosed IPv6 address");
      // For "[::1]:8080" this is 5, the port's ":". For a bare "[::1]" it equals the length, which
      // the size check before the port is stored treats as no port.
      port_sep = close + 1;
      if (port_sep < authority.size() && authority[port_sep] != ':')
        return error("URL pattern `" + std::string(text) + "` has text after its IPv6 address");
    } else {
      // A ":" that starts a name is a named group of the host, not the port.
      port_sep = find_unescaped(authority, ":");
      // In ":sub.example.com:8080" the ":" at 0 starts a name and is passed over; the one at 16 is
      // followed by a digit and begins the port.
      while (port_sep != npos && port_sep + 1 < authority.size() && is_name_start(authority[port_sep + 1]))
        port_sep = find_unescaped(authority, ":", port_sep + 1);
    }
    given[hostname] = lower_ascii(std::string(authority.substr(0, port_sep)));
    if (port_sep != npos && port_sep < authority.size()) given[port] = std::string(authority.substr(port_sep + 1));
  }

  auto query_at = find_unescaped(rest, "?#");
  given[pathname] = std::string(rest.substr(0, query_at));
  if (query_at != npos) {
    rest.remove_prefix(query_at);
    if (rest[0] == '?') {
      auto hash_at = find_unescaped(rest, "#");
      // For "?a=1#top" hash_at is 4, so three characters from index 1 give "a=1", and the rest
      // goes on as "#top".
      given[search] = std::string(rest.substr(1, hash_at == npos ? npos : hash_at - 1));
      rest = hash_at == npos ? std::string_view() : rest.substr(hash_at);
    }
    if (!rest.empty() && rest[0] == '#') given[hash] = std::string(rest.substr(1));
  }

  // Widening: an origin pattern admits every page of its origin.
  if (!given[search] || given[search]->empty()) given[search] = "*";
  if (!given[hash] || given[hash]->empty()) given[hash] = "*";
  if (!given[pathname] || given[pathname]->empty() || *given[pathname] == "/") given[pathname] = "*";
  // A default port written out is the same as no port, as in a parsed URL.
  if (given[port] && is_literal(*given[protocol]) && is_literal(*given[port]) &&
      *given[port] == std::to_string(Url::special_port(*given[protocol])) &&
      Url::special_port(*given[protocol]) > 0)
    given[port] = "";

  UrlPattern pattern;
  pattern.text_ = std::string(text);
  for (int c = 0; c < component_count; ++c) {
    // A name stays within one host label or one path segment: ":x.example.com" matches
    // "a.example.com" but not "a.b.example.com". A "*" crosses separators.
    char separator = c == pathname ? '/' : c == hostname ? '.' : 0;
    FOLIAN_TRY(pattern.parts_[static_cast<std::size_t>(c)],
               compile_part(given[static_cast<std::size_t>(c)].value_or("*"), separator));
  }
  return pattern;
}

// Text that does not parse as a URL matches no pattern, not even one made of "*" throughout.
bool UrlPattern::matches(std::string_view url) const {
  auto parsed = Url::parse(url);
  return parsed && matches(*parsed);
}

bool UrlPattern::matches(const Url& url) const {
  // Components that match anything are skipped before their value is built:
  // this runs for every remote grant of every call.
  auto check = [this](Component c, auto&& value) {
    const Part& part = parts_[c];
    return part.match_all || part.matches(value());
  };
  // An absent query or fragment compares as empty text, the same as one that is present but empty.
  auto value_or_empty = [](const std::optional<std::string>& v) {
    return v ? std::string_view(*v) : std::string_view();
  };
  // port_text() and pathname() return temporary strings; each lives until its part.matches() call
  // has returned, so the view taken of it stays valid. Query and fragment are compared without "?"
  // and "#", which compile() cuts off too.
  return check(protocol, [&] { return std::string_view(url.scheme()); }) &&
         check(hostname, [&] { return std::string_view(url.hostname()); }) &&
         check(port, [&] { return url.port_text(); }) &&
         check(username, [&] { return std::string_view(url.username()); }) &&
         check(password, [&] { return std::string_view(url.password()); }) &&
         check(pathname, [&] { return url.pathname(); }) &&
         check(search, [&] { return value_or_empty(url.query()); }) &&
         check(hash, [&] { return value_or_empty(url.fragment()); });
}

}  // namespace folian
