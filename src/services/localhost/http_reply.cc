/*
 * Decides how a reply is framed and whether its connection stays open, and writes the reply's head
 * as text. The server picks a framing from the parsed request and the body's size, passes it to
 * reply_head, and must then send the body in just that framing. Once the reply is out, it asks
 * connection_ends_after whether to read on. Nothing here keeps state between calls.
 */
#include "services/localhost/http_reply.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace folian::localhost {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "q=0.5" parameters of one element; an unreadable quality counts as 0.
double quality_of(std::string_view params) {
  // An element without q counts as 1; when q is repeated, the last one wins.
  double q = 1.0;
  while (!params.empty()) {
    const auto semi = params.find(';');
    const std::string_view param = trim(params.substr(0, semi));
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      // A copy, because strtod needs a closing NUL, which a view into the header doesn't have.
      const std::string value(trim(param.substr(2)));
      char* end = nullptr;
      q = std::strtod(value.c_str(), &end);
      // strtod stops at the first character it can't use, so end must reach the value's end:
      // "0.5x" gives 0. NaN fails the range comparisons and becomes 0 too.
      if (value.empty() || end != value.c_str() + value.size() || !(q >= 0.0 && q <= 1.0)) q = 0.0;
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return q;
}

std::optional<Framing> framing_from_te(std::string_view te) {
  struct Choice {
    std::string_view coding;
    double q;
  };
  std::vector<Choice> choices;
  while (true) {
    const auto comma = te.find(',');
    std::string_view element = trim(te.substr(0, comma));
    const auto semi = element.find(';');
    const std::string_view coding = trim(element.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1.0 : quality_of(element.substr(semi + 1));
    if (!coding.empty()) choices.push_back({coding, q});
    if (comma == std::string_view::npos) break;
    te.remove_prefix(comma + 1);
  }
  // Stable, so equal qualities keep the client's order: "identity;q=0.5, chunked" picks chunked,
  // "identity, chunked" picks identity.
  std::stable_sort(choices.begin(), choices.end(), [](const Choice& a, const Choice& b) { return a.q > b.q; });
  for (const auto& c : choices) {
    if (c.q <= 0.0) continue;
    if (iequals(c.coding, "chunked")) return Framing::chunked;
    if (iequals(c.coding, "identity")) return Framing::length;
  }
  // A lone "trailers" or "chunked;q=0" ends here and leaves the choice to the body's size.
  return std::nullopt;
}

}  // namespace

Framing choose_framing(const RequestHead& request, std::size_t body_size) {
  // HTTP/1.0 has no chunked coding, so this comes before TE is read.
  if (request.version_minor == 0) return Framing::length;
  if (auto te = request.header("TE")) {
    if (auto chosen = framing_from_te(*te)) return *chosen;
  }
  return body_size >= kChunkedThreshold ? Framing::chunked : Framing::length;
}

bool connection_ends_after(const RequestHead& request) {
  // Tested first, so that close wins when an HTTP/1.0 client sends both close and keep-alive.
  if (header_has_token(request, "Connection", "close") || header_has_token(request, "Connection", "upgrade"))
    return true;
  return request.version_minor == 0 && !header_has_token(request, "Connection", "keep-alive");
}

std::string http_date(std::time_t when) {
  // Fixed English names, since an HTTP date must not follow the locale as strftime would.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string reply_head(int status, std::string_view date, std::optional<std::string_view> content_type,
                       Framing framing, std::size_t content_length, bool connection_close) {
  std::string head;
  head.reserve(160);
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += reason_phrase(status);
  head += "\r\nServer: ";
  head += kServerToken;
  head += "\r\nDate: ";
  head += date;
  head += "\r\n";
  if (content_type) {
    head += "Content-Type: ";
    head += *content_type;
    head += "\r\n";
  }
  // One or the other, as a message with both would be ambiguous about where its body ends.
  // content_length is ignored when chunked.
  if (framing == Framing::chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: ";
    head += std::to_string(content_length);
    head += "\r\n";
  }
  if (connection_close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace folian::localhost
