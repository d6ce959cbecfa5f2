/*
 * Percent-decodes text, and parses, resolves and serialises URLs. Url::parse hands the text to
 * UrlParser::run, which trims and repairs it and then drives a state machine that reads byte by
 * byte and fills the Url's fields directly. Hosts go through parse_host, which chooses between the
 * IPv6, opaque, IPv4 and domain forms and returns normalised text. A relative reference copies
 * fields from the base, which has to live only for the call. The accessors at the end rebuild text
 * from the stored fields, so they give the normalised form and not the input.
 */
#include "support/url.h"
#include "support/utf8.h"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <array>

namespace folian {

std::string percent_decode(std::string_view in, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the text, so a "%" among the last two characters stays as it is.
    // So does one without two hex digits after it: "%41" becomes "A", but "%4G" stays "%4G".
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // Only a plus written as such can become a space; "%2B" was decoded above and stays a plus.
    out += plus_is_space && in[i] == '+' ? ' ' : in[i];
  }
  return out;
}

namespace {

// Lies outside 0 to 255, so no input byte, not even NUL, can be taken for the end.
constexpr int kEof = -1;

// ---------------------------------------------------------------------------
// Percent-encode sets, as predicates over one byte. Bytes of multi-byte UTF-8
// sequences are always encoded.

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// The apostrophe is encoded only in the query of a special scheme; the query state chooses between
// the two sets.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// The range "[" to "^" also takes in the backslash and "]". "%" is in none of these sets, so
// escapes already present in the input pass through and are not encoded twice.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

using EncodeSet = bool (*)(unsigned char);

// The high four bits choose the first hex digit and the low four the second: a space, 0x20,
// becomes "%20".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set(c)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex has accepted; whatever is no digit and no lower-case letter a to
// f is treated as upper case.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }



// ---------------------------------------------------------------------------
// Hosts.

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The domain has been percent-decoded once before this test, so a "%" still in it was malformed or
// was itself encoded, as in "%2541", and the host is refused.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Parses one IPv4 part; nullopt on failure. Values are saturated well above
// 2^32 so that overlong parts still fail later, never overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // The prefix chooses the base: "0x1F" is hexadecimal, "017" is octal and worth 15, "17" is
  // decimal.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" or "0X" is empty by now, and it counts as zero. A lone "0" is too short for
  // either prefix and is read as decimal.
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : in) {
    int d;
    if (radix == 16) {
      if (!is_hex(ch)) return std::nullopt;
      d = hex_value(ch);
    } else {
      if (!is_digit(ch) || ch - '0' >= radix) return std::nullopt;
      d = ch - '0';
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // 2^40 times 16 still fits easily in 64 bits, and the cap lies above the largest limit that
    // parse_ipv4 checks, 2^32, so a capped part is refused there.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Returns at least one part, so callers may use back() at once: an empty text gives one empty
// part, and "a." gives "a" and an empty one. The parts are views into `in` and must not outlive
// it.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// Reads the text between the brackets into eight 16-bit pieces and writes them back in lower case
// with the brackets added. `compress` is the piece index reached just after "::", or -1 while none
// was seen. Pieces that follow it are stored right behind it at first and moved to the end once
// their number is known.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    // A leading colon is valid only as the first half of "::".
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      // With a second "::" nobody could tell how many zero pieces each of them stands for.
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    int value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits read as hexadecimal were the first number of a dotted IPv4 tail, so they are
      // read again as decimal. The tail fills two pieces, which is why it may start at index 6 at
      // the latest.
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          // -1 means that no digit was read yet. A digit after a leading zero is refused, so "0"
          // passes and "01" does not.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 192 and 168 give 192 * 256 + 168 = 49320, which is
        // 0xC0A8. The index moves on after the second and the fourth number.
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A text may not end in a single colon, so "1:" fails. In "1::" the second colon is still
      // there and is taken at the top of the loop.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces behind "::" to the end, the last one first. For "::1" the 1 sits at index
    // 1, with piece_index 2 and compress 1, so a single swap of slots 7 and 1 is enough and the
    // zeros fill the gap.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" all eight pieces have to be written out.
    return std::nullopt;
  }

  // Serialize: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // At index 0 no colon has been written yet; further on, the piece before has already added
      // one, and a second completes the "::".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t v = address[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 15;
      // Leading zeros are dropped, but the last digit is written even when it is zero: 0x00A0
      // gives "a0" and 0 gives "0".
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

const UIDNA* uts46() {
  // Opened on first use and never closed. A failure is kept as well, as null, and then each name
  // that needs ICU is refused.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  return idna;
}

// The domain-to-ASCII step with CheckHyphens, VerifyDnsLength and
// UseSTD3ASCIIRules off, as the URL Standard sets them.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool plain = true;
  for (char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    // ASCII labels that are not already Punycode only need lower-casing.
    bool punycode = false;
    for (auto label : split_dots(domain)) {
      if (label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' && label[2] == '-' &&
          label[3] == '-')
        punycode = true;
    }
    // These names never reach ICU, so they still work when uts46() has returned null.
    if (!punycode) {
      std::string out = domain;
      for (char& c : out) c = to_lower(c);
      return out;
    }
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the length it needs, so the second attempt has room for the name and
    // its terminator.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    // Findings about length and hyphens are let through; any other bit, such as one for
    // bidirectional text or joiners, refuses the name.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    // Cuts off the unused rest of the buffer. Its NULs would otherwise count as forbidden
    // characters in parse_host.
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

struct Host {
  Url::HostKind kind;
  std::string text;
};

// The text is not decoded, lower-cased or read as a number: only forbidden characters are refused,
// and control and non-ASCII bytes are percent-encoded.
std::optional<Host> parse_opaque_host(std::string_view in) {
  for (char c : in)
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  std::string out;
  append_encoded(out, in, in_c0_control_set);
  return Host{Url::HostKind::opaque, std::move(out)};
}

std::optional<Host> parse_host(std::string_view in, bool not_special) {
  if (!in.empty() && in[0] == '[') {
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return std::nullopt;
    return Host{Url::HostKind::ipv6, std::move(*v6)};
  }
  if (not_special) return parse_opaque_host(in);
  std::string domain = to_well_formed_utf8(percent_decode(in));
  auto ascii = domain_to_ascii(domain);
  // Text that is not empty can still map to nothing, such as a lone soft hyphen.
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{Url::HostKind::ipv4, std::move(*v4)};
  }
  return Host{Url::HostKind::domain, std::move(*ascii)};
}

// ---------------------------------------------------------------------------
// Paths.

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The drive has to be a whole segment: "C:" and "C:/x" count, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
// The path buffer keeps escapes as they were written, so dots spelled "%2e" in either letter case
// have to be recognised here.
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// ---------------------------------------------------------------------------
// The parser's state machine.

class UrlParser {
 public:
  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
    port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment
  };

  static std::optional<Url> run(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string input;
    input.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
      if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input += raw[i];
    input = to_well_formed_utf8(input);
    // The parser keeps a reference to `input`, which must stay alive and unchanged until parse()
    // has returned.
    UrlParser p(input, base);
    p.buffer_.reserve(input.size());
    if (!p.parse()) return std::nullopt;
    return std::move(p.url_);
  }

 private:
  UrlParser(const std::string& input, const Url* base) : in_(input), base_(base) {}

  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  std::string_view remaining() const {
    // The test comes first because substr throws when its start lies beyond the end, as it can
    // once the pointer has passed the last byte.
    return pointer_ + 1 < in_.size() ? std::string_view(in_).substr(pointer_ + 1) : std::string_view();
  }
  bool special() const { return special_; }
  // special_ caches is_special(), so this has to follow each assignment to the scheme. A stale
  // value would choose the wrong separators, host rules and query set.
  void scheme_changed() { special_ = url_.is_special(); }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  // Writes to the URL only when the host is valid. A scheme that is not special gets the opaque
  // form unless the host is in brackets.
  bool set_host(std::string_view text) {
    auto h = parse_host(text, !special());
    if (!h) return false;
    url_.host_kind_ = h->kind;
    url_.host_ = std::move(h->text);
    return true;
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  bool parse();

  const std::string& in_;
  const Url* base_;
  Url url_;
  std::size_t pointer_ = 0;
  // Holds the bytes of the part being read. A state that ends a part empties it for the next one,
  // except that file_host hands a drive letter on to the path state.
  std::string buffer_;
  bool at_sign_seen_ = false;
  // Tells the host state whether a colon belongs to an IPv6 address or starts the port.
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  bool special_ = false;
};

bool UrlParser::parse() {
  State state = State::scheme_start;
  // The pointer is unsigned; "decrease by one" before the increment at the end of
  // the loop is expressed by skipping that increment.
  for (;;) {
    int c = at(pointer_);
    // A state clears this to hand the same byte, or the end of input, to the state it has chosen.
    bool advance = true;
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer_ += to_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          advance = false;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer_); scheme_changed();
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (!remaining().empty() && remaining()[0] == '/') {
            state = State::path_or_authority;
            // Together with the step at the end of the loop this passes the colon and the slash
            // after it.
            ++pointer_;
          } else {
            // With no slash after the scheme, as in "mailto:a@b", the rest is one unsplit string,
            // kept as the only element of path_.
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state = State::opaque_path;
          }
        } else {
          // There was no scheme after all: for "a/b" the "a" is already buffered when the slash
          // shows it. Reading starts again from the first byte, now as a relative reference.
          buffer_.clear();
          state = State::no_scheme;
          pointer_ = 0;
          advance = false;
        }
        break;

      case State::no_scheme:
        // Without a base a relative reference has nothing to resolve against. An opaque base has
        // no segments to build on, so it accepts nothing but a new fragment.
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return false;
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_; scheme_changed();
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (base_->scheme_ != "file") {
          state = State::relative;
          advance = false;
        } else {
          state = State::file;
          advance = false;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          state = State::relative;
          advance = false;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          advance = false;
        }
        break;

      case State::relative:
        url_.scheme_ = base_->scheme_; scheme_changed();
        if (c == '/' || (special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          // Starts from the base and overrides from the point where the reference differs: "?q"
          // keeps the path, "#f" keeps path and query, and an empty reference gives the base
          // without its fragment.
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            // A path drops the base's query and last segment: "c" against "/a/b?q" gives "/a/c".
            url_.query_.reset();
            shorten_path();
            state = State::path;
            advance = false;
          }
        }
        break;

      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // After a single slash only the authority comes from the base; the path starts again at
          // the root.
          copy_authority_from_base();
          state = State::path;
          advance = false;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          state = State::special_authority_ignore_slashes;
          advance = false;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          advance = false;
        }
        break;

      case State::authority:
        if (c == '@') {
          // The earlier "@" did not end the credentials, so it is put back in encoded form. For
          // "a@b@h" the username is first "a", then "%40b" is appended, and the host is "h".
          if (at_sign_seen_) buffer_ = "%40" + buffer_;
          at_sign_seen_ = true;
          for (char ch : buffer_) {
            // Only the first colon separates the name from the password; a later one is encoded as
            // "%3A".
            if (ch == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password_ : url_.username_, static_cast<unsigned char>(ch),
                           in_userinfo_set);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return false;
          // Since the last "@" the buffer took exactly one byte per input byte, so its length
          // leads back to where the host begins. The host state then reads those bytes again, this
          // time looking for a port.
          pointer_ -= buffer_.size();
          buffer_.clear();
          state = State::host;
          advance = false;
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return false;
          if (!set_host(buffer_)) return false;
          buffer_.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (special() && buffer_.empty()) return false;
          if (buffer_.empty()) {
            url_.host_kind_ = Url::HostKind::empty;
            url_.host_.clear();
          } else if (!set_host(buffer_)) {
            return false;
          }
          buffer_.clear();
          state = State::path_start;
          advance = false;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so a long port is refused before the 32-bit value could
              // overflow.
              if (port > 65535) return false;
            }
            if (static_cast<int>(port) == Url::special_port(url_.scheme_)) url_.port_.reset();
            else url_.port_ = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state = State::path_start;
          advance = false;
        } else {
          return false;
        }
        break;

      case State::file:
        // This state is also entered without a scheme in the input, when the base is a file URL,
        // so the scheme is set here.
        url_.scheme_ = "file"; scheme_changed();
        url_.host_kind_ = Url::HostKind::empty;
        url_.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_kind_ = base_->host_kind_;
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            // A reference that brings its own drive replaces the base's path entirely; any other
            // replaces just the last segment.
            if (!starts_with_windows_drive_letter(std::string_view(in_).substr(pointer_))) shorten_path();
            else url_.path_.clear();
            state = State::path;
            advance = false;
          }
        } else {
          state = State::path;
          advance = false;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(std::string_view(in_).substr(pointer_)) &&
                !base_->path_.empty() && is_normalized_windows_drive_letter(base_->path_[0]))
              url_.path_.push_back(base_->path_[0]);
          }
          state = State::path;
          advance = false;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          advance = false;
          if (is_windows_drive_letter(buffer_)) {
            // The buffer is kept: it becomes the first path segment.
            state = State::path;
          } else if (buffer_.empty()) {
            url_.host_kind_ = Url::HostKind::empty;
            url_.host_.clear();
            state = State::path_start;
          } else {
            if (!set_host(buffer_)) return false;
            // For a file URL "localhost" means the same as no host, and both are stored as the
            // empty one.
            if (url_.host_kind_ == Url::HostKind::domain && url_.host_ == "localhost") {
              url_.host_kind_ = Url::HostKind::empty;
              url_.host_.clear();
            }
            buffer_.clear();
            state = State::path_start;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::path_start:
        // A special URL ends up with at least "/" as its path: even at the end of input the path
        // state still runs and adds one empty segment. Other schemes may keep an empty path.
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') advance = false;
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') advance = false;
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer_)) {
            shorten_path();
            // A final ".." names a folder, and the empty segment keeps its slash: "/a/b/.." gives
            // "/a/". The single dot below does the same without removing anything.
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer_) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot(buffer_)) {
            // The form "C|" is rewritten to "C:", the only one that shorten_path recognises as a
            // drive to keep.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path_.push_back(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          append_encoded(buffer_, static_cast<unsigned char>(c), in_path_set);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          append_encoded(url_.path_[0], static_cast<unsigned char>(c), in_c0_control_set);
        }
        break;

      case State::query:
        if (c == '#') {
          url_.fragment_ = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          // The optional holds a value here, because each transition into this state assigns an
          // empty string first. The same is true of the fragment below.
          append_encoded(*url_.query_, static_cast<unsigned char>(c), special() ? in_special_query_set : in_query_set);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), in_fragment_set);
        break;
    }
    if (c == kEof && advance) break;
    if (advance) ++pointer_;
  }
  return true;
}

// ---------------------------------------------------------------------------

std::optional<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser::run(input, base); }

std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
  // The base has to be absolute, since it is parsed without one of its own. The result holds
  // copies, so `b` may end with this call.
  auto b = parse(base);
  if (!b) return std::nullopt;
  return parse(input, &*b);
}

// -1 equals no port that the parser can read, so a scheme not listed here keeps whatever port was
// given.
int Url::special_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return 0;
  return -1;
}

std::string Url::host() const {
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}

std::string Url::port_text() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  // An opaque path is returned as stored, without a leading slash.
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

// A bare "?" gives an empty text here, although href() still writes it. hash() treats a bare "#"
// the same way.
std::string Url::search() const { return (query_ && !query_->empty()) ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : std::string(); }

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::none) {
    out += "//";
    // A password may stand without a name, which prints as ":pw@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // The path of a blob URL is itself a URL, whose origin counts when it is http or https. This
    // also limits the recursion to one level.
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  // Schemes without a host-based origin end here, file URLs among them.
  return "null";
}

}  // namespace folian
