/*
 * Turns the bytes a client has sent into a request head, works out how the body is delimited, and
 * maps the request-target to the path to look up. parse_request_head keeps nothing between calls:
 * while it answers incomplete, the connection reads more and passes the whole buffer again. On
 * complete the caller drops the consumed bytes, then skips the body by content_length or with a
 * ChunkedBodySkipper, whose state does last from one feed to the next. Ambiguous framing is
 * refused, since a wrong guess would make body bytes read as the next request.
 */
#include "services/localhost/http_request.h"

#include <algorithm>

namespace folian::localhost {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/" digits "." digits
bool looks_like_version(std::string_view v) {
  if (!v.starts_with("HTTP/")) return false;
  v.remove_prefix(5);
  const auto dot = v.find('.');
  // Needs digits on both sides of the dot and at most 16 characters after "HTTP/". "HTTP/2.0"
  // passes and so earns unsupported_version, while "HTTP/2" has no dot and ends as bad_request.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size() || v.size() > 16) return false;
  return std::all_of(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(dot), is_digit) &&
         std::all_of(v.begin() + static_cast<std::ptrdiff_t>(dot) + 1, v.end(), is_digit);
}

// Splits off one line (without its CR LF or LF); nothing when no line end yet.
std::optional<std::string_view> take_line(std::string_view buffer, std::size_t& pos) {
  const auto nl = buffer.find('\n', pos);
  // pos moves only when a line end is found, so it still marks the start of an unfinished line.
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = buffer.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = nl + 1;
  return line;
}

bool parse_decimal(std::string_view s, std::uint64_t& out) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum can't
  // overflow. Signs, inner blanks and an empty text fail.
  if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), is_digit)) return false;
  out = 0;
  for (char c : s) out = out * 10 + static_cast<std::uint64_t>(c - '0');
  return true;
}

ParsedHead fail(ParseStatus status) {
  ParsedHead r;
  r.status = status;
  return r;
}

}  // namespace

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

bool header_has_token(const RequestHead& head, std::string_view name, std::string_view token) {
  // Looks through each header of that name, where RequestHead::header stops at the first, because
  // a list may be split over several headers. "keep-alive, Close" holds "close".
  for (const auto& [k, v] : head.headers) {
    if (!iequals(k, name)) continue;
    std::string_view rest = v;
    while (true) {
      const auto comma = rest.find(',');
      if (iequals(trim_ows(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

ParsedHead parse_request_head(std::string_view buffer, const RequestLimits& limits) {
  std::size_t pos = 0;
  // Empty lines before the request line are tolerated (a client's stray CR LF
  // after a body); they count against the head limit like anything else.
  while (true) {
    if (pos < buffer.size() && buffer[pos] == '\n') {
      ++pos;
    } else if (pos + 1 < buffer.size() && buffer[pos] == '\r' && buffer[pos + 1] == '\n') {
      pos += 2;
    } else {
      // A CR at the very end of the buffer also stops here; the head then comes out incomplete,
      // and the next call sees the CR with its LF.
      break;
    }
    if (pos > limits.max_head) return fail(ParseStatus::head_too_large);
  }
  const std::size_t line_start = pos;
  auto request_line = take_line(buffer, pos);
  if (!request_line) {
    // Without these two tests a line that never ends would make the caller's buffer grow without
    // bound. The line's own limit comes first, so a long target gets 414 rather than 431.
    if (buffer.size() - line_start > limits.max_request_line) return fail(ParseStatus::uri_too_long);
    if (buffer.size() > limits.max_head) return fail(ParseStatus::head_too_large);
    return fail(ParseStatus::incomplete);
  }
  if (request_line->size() > limits.max_request_line) return fail(ParseStatus::uri_too_long);

  ParsedHead r;
  {
    const std::string_view line = *request_line;
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are required: "GET /" without a version is refused, and so is a third
    // space.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
      return fail(ParseStatus::bad_request);
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || target.empty()) return fail(ParseStatus::bad_request);
    for (char c : target) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7f) return fail(ParseStatus::bad_request);
    }
    if (version == "HTTP/1.1") {
      r.head.version_minor = 1;
    } else if (version == "HTTP/1.0") {
      r.head.version_minor = 0;
    } else if (looks_like_version(version)) {
      return fail(ParseStatus::unsupported_version);
    } else {
      return fail(ParseStatus::bad_request);
    }
    r.head.method = method;
    r.head.target = target;
  }

  while (true) {
    auto line = take_line(buffer, pos);
    if (!line) {
      if (buffer.size() > limits.max_head) return fail(ParseStatus::head_too_large);
      return fail(ParseStatus::incomplete);
    }
    // The test above catches a line that hasn't ended, this one a finished line that crosses the
    // limit. pos counts only the head, so body bytes already in the buffer don't weigh against it.
    if (pos > limits.max_head) return fail(ParseStatus::head_too_large);
    if (line->empty()) break;
    if (r.head.headers.size() >= limits.max_headers) return fail(ParseStatus::head_too_large);
    // A line folded onto the previous one (obsolete) or a name with white space
    // before its colon is refused rather than guessed at.
    const auto colon = line->find(':');
    if (colon == std::string_view::npos) return fail(ParseStatus::bad_request);
    const std::string_view name = line->substr(0, colon);
    const std::string_view value = trim_ows(line->substr(colon + 1));
    if (!is_token(name)) return fail(ParseStatus::bad_request);
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      // take_line drops one CR before the LF; any other CR in the value is refused here with the
      // other control bytes, tab excepted.
      if ((u < 0x20 && u != '\t') || u == 0x7f) return fail(ParseStatus::bad_request);
    }
    r.head.headers.emplace_back(std::string(name), std::string(value));
  }
  r.consumed = pos;

  // The body's framing, so that the connection can read past it.
  bool has_length = false;
  bool has_transfer_coding = false;
  for (const auto& [k, v] : r.head.headers) {
    if (iequals(k, "Content-Length")) {
      std::string_view rest = v;
      while (true) {
        const auto comma = rest.find(',');
        std::uint64_t n = 0;
        if (!parse_decimal(trim_ows(rest.substr(0, comma)), n)) return fail(ParseStatus::bad_request);
        // Repeated lengths must agree, within one header or over several: "5, 5" gives 5, "5, 6"
        // is refused.
        if (has_length && n != r.content_length) return fail(ParseStatus::bad_request);
        has_length = true;
        r.content_length = n;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (iequals(k, "Transfer-Encoding")) {
      has_transfer_coding = true;
    }
  }
  if (has_transfer_coding) {
    // Only a chunked body can be delimited; with a length beside it the message
    // is ambiguous.
    std::string last;
    // Each pass overwrites last, so the final coding of the final Transfer-Encoding header counts:
    // "gzip, chunked" is accepted, "chunked, gzip" is refused.
    for (const auto& [k, v] : r.head.headers) {
      if (!iequals(k, "Transfer-Encoding")) continue;
      std::string_view rest = v;
      const auto comma = rest.rfind(',');
      if (comma != std::string_view::npos) rest.remove_prefix(comma + 1);
      last = std::string(trim_ows(rest));
    }
    if (has_length || !iequals(last, "chunked")) return fail(ParseStatus::bad_request);
    r.body = BodyFraming::chunked;
  } else if (has_length && r.content_length > 0) {
    // Content-Length: 0 keeps BodyFraming::none, as there is nothing to skip.
    r.body = BodyFraming::length;
  }
  r.status = ParseStatus::complete;
  return r;
}

// Cycles through size_line, data and data_end until a chunk of size 0 leads to trailer_line, where
// an empty line ends the body. The state and line_ outlast the call, so a line or chunk may be
// split anywhere between reads. Done doesn't reset the state: each body needs a new skipper.
std::pair<ChunkedBodySkipper::Status, std::size_t> ChunkedBodySkipper::feed(std::string_view data) {
  constexpr std::size_t kMaxLine = 4096;
  constexpr std::size_t kMaxTrailers = 64 * 1024;
  std::size_t i = 0;
  while (i < data.size()) {
    switch (state_) {
      case State::data: {
        // The minimum is taken in 64 bits, before the cast, so a chunk size beyond size_t isn't
        // cut short.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - i));
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::data_end;
        break;
      }
      case State::data_end: {
        // CR LF (or a bare LF) after the chunk's data.
        const char c = data[i++];
        // Only one CR may precede the LF; saw_cr_ is a member because the two may arrive in
        // different reads.
        if (c == '\r' && !saw_cr_) {
          saw_cr_ = true;
        } else if (c == '\n') {
          saw_cr_ = false;
          state_ = State::size_line;
        } else {
          return {Status::bad, i};
        }
        break;
      }
      case State::size_line:
      case State::trailer_line: {
        const char c = data[i++];
        if (c != '\n') {
          line_.push_back(c);
          // Bounds the memory held in line_. trailer_bytes_ runs over all trailer lines, so that
          // endless short ones are stopped too.
          if (line_.size() > kMaxLine) return {Status::bad, i};
          if (state_ == State::trailer_line && ++trailer_bytes_ > kMaxTrailers) return {Status::bad, i};
          break;
        }
        std::string_view line = line_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (state_ == State::trailer_line) {
          const bool end = line.empty();
          line_.clear();
          // i is just past the LF, so whatever follows in data is left for the next request.
          if (end) return {Status::done, i};
          break;
        }
        const auto semi = line.find(';');  // chunk extensions are ignored
        const std::string_view hex = trim_ows(line.substr(0, semi));
        // Fifteen hex digits are 60 bits, so size can't overflow; leading zeros count towards the
        // limit. "1a" gives 1 * 16 + 10 = 26.
        if (hex.empty() || hex.size() > 15) return {Status::bad, i};
        std::uint64_t size = 0;
        for (char h : hex) {
          int v = -1;
          if (h >= '0' && h <= '9') v = h - '0';
          else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
          else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
          if (v < 0) return {Status::bad, i};
          size = size * 16 + static_cast<std::uint64_t>(v);
        }
        line_.clear();
        if (size == 0) {
          state_ = State::trailer_line;
        } else {
          remaining_ = size;
          state_ = State::data;
        }
        break;
      }
    }
  }
  return {Status::need_more, i};
}

std::string request_target_path(std::string_view target) {
  // Bytes that no URI may hold: such a target is taken as it stands.
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    // Such a target keeps its query too: "/a|b?x" is returned whole.
    if (u <= 0x20 || u >= 0x7f || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos)
      return std::string(target);
  }
  auto path_of = [](std::string_view rest) {
    const auto end = rest.find_first_of("?#");
    return std::string(rest.substr(0, end));
  };
  if (target.starts_with("/")) return path_of(target);
  if (target == "*") return "*";
  // absolute-form: scheme "://" authority path
  const auto colon = target.find(':');
  // A colon at position 0 would leave scheme empty, and scheme[0] below needs a character.
  if (colon != std::string_view::npos && colon > 0) {
    const std::string_view scheme = target.substr(0, colon);
    const bool scheme_ok =
        ((scheme[0] | 0x20) >= 'a' && (scheme[0] | 0x20) <= 'z') &&
        std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '+' || c == '-' || c == '.';
        });
    std::string_view rest = target.substr(colon + 1);
    if (scheme_ok && rest.starts_with("//")) {
      rest.remove_prefix(2);
      const auto path_start = rest.find_first_of("/?#");
      if (path_start == std::string_view::npos || rest[path_start] != '/') return "/";
      return path_of(rest.substr(path_start));
    }
    // authority-form: host ":" port
    if (!rest.empty() && std::all_of(rest.begin(), rest.end(), is_digit) &&
        target.find_first_of("/?#@") == std::string_view::npos)
      return "";
  }
  // What fits none of the forms, such as "a:b", is returned whole.
  return std::string(target);
}

}  // namespace folian::localhost
