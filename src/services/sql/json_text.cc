#include "services/sql/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "framework/json.h"

namespace folian::sql {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// For each byte: 0 when it is copied as it is, else the character after the
// backslash ('u' for the \u00xx form).
constexpr std::array<char, 256> escapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// Whether any of the eight bytes may need an escape: a control character, a
// quote or a backslash. It may also say yes for a byte just after one of
// those; it never says no wrongly.
inline bool may_need_escape(std::uint64_t w) {
  std::uint64_t control = (w - 0x2020202020202020ULL) & ~w;
  std::uint64_t q = w ^ (ones * '"');
  std::uint64_t b = w ^ (ones * '\\');
  std::uint64_t quote = (q - ones) & ~q;
  std::uint64_t slash = (b - ones) & ~b;
  return ((control | quote | slash) & highs) != 0;
}

}  // namespace

void JsonWriter::next_chunk(std::size_t n) {
  if (current_ != nullptr) {
    chunks_[current_index_].used = at_;
    done_ += at_;
    ++current_index_;
  }
  // A kept chunk that is too small for this write is given up.
  if (current_index_ < chunks_.size() && chunks_[current_index_].capacity < n) {
    chunks_.resize(current_index_);
  }
  if (current_index_ == chunks_.size()) {
    Chunk c;
    c.capacity = std::max(chunk_size, n);
    c.data = std::make_unique_for_overwrite<char[]>(c.capacity);
    chunks_.push_back(std::move(c));
  }
  Chunk& c = chunks_[current_index_];
  current_ = c.data.get();
  end_ = c.capacity;
  at_ = 0;
}

std::string JsonWriter::take() {
  std::string out;
  if (current_ == nullptr) return out;
  chunks_[current_index_].used = at_;
  out.reserve(done_ + at_);
  for (std::size_t i = 0; i <= current_index_; ++i) out.append(chunks_[i].data.get(), chunks_[i].used);
  clear();
  return out;
}

void JsonWriter::clear() {
  if (chunks_.size() > kept_chunks) chunks_.resize(kept_chunks);
  current_index_ = 0;
  current_ = nullptr;
  at_ = 0;
  end_ = 0;
  done_ = 0;
}

void JsonWriter::string(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  // Room for every byte as it is and both quotes; an escape asks for more.
  char* out = room(s.size() + 2);
  char* limit = current_ + end_;
  *out++ = '"';
  while (p != end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (!may_need_escape(w)) {
        std::memcpy(out, p, 8);
        out += 8;
        p += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(*p);
    const char e = escapes[c];
    if (e == 0) {
      *out++ = static_cast<char>(c);
      ++p;
      continue;
    }
    // The escape takes up to six bytes for one; the rest still needs its own
    // room and the closing quote.
    const auto needed = static_cast<std::size_t>(end - p) + 6;
    if (static_cast<std::size_t>(limit - out) < needed) {
      at_ = static_cast<std::size_t>(out - current_);
      out = room(needed);
      limit = current_ + end_;
    }
    out[0] = '\\';
    if (e == 'u') {
      out[1] = 'u';
      out[2] = '0';
      out[3] = '0';
      out[4] = hex_digits[c >> 4];
      out[5] = hex_digits[c & 15];
      out += 6;
    } else {
      out[1] = e;
      out += 2;
    }
    ++p;
  }
  *out++ = '"';
  at_ = static_cast<std::size_t>(out - current_);
}

std::string json_string_text(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (!valid_utf8(bytes, text.size())) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const char e = escapes[c];
    if (e == 0) {
      out.push_back(ch);
    } else if (e == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 15]};
      out.append(u, 6);
    } else {
      out.push_back('\\');
      out.push_back(e);
    }
  }
  out.push_back('"');
  return out;
}

void JsonWriter::string_repaired(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (valid_utf8(bytes, text.size())) return string(text);
  raw(json_string_text(text));
}

void JsonWriter::integer(std::int64_t value) {
  char* p = room(24);
  at_ += static_cast<std::size_t>(std::to_chars(p, p + 24, value).ptr - p);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  char* p = room(24);
  at_ += static_cast<std::size_t>(std::to_chars(p, p + 24, value).ptr - p);
}

void JsonWriter::real(double value) {
  if (!std::isfinite(value)) return raw(std::string_view("null", 4));
  char* p = room(64);
  // Whole numbers below 10^15 print as their digits and ".0" (the form the
  // shortest round-trip printer gives them), without running it.
  if (value != 0 && value > -1e15 && value < 1e15 &&
      static_cast<double>(static_cast<std::int64_t>(value)) == value) {
    char* end = std::to_chars(p, p + 24, static_cast<std::int64_t>(value)).ptr;
    end[0] = '.';
    end[1] = '0';
    at_ += static_cast<std::size_t>(end + 2 - p);
    return;
  }
  // The printer the JSON library uses itself, so a value reads the same as it
  // would from a tree of values.
  at_ += static_cast<std::size_t>(nlohmann::detail::to_chars(p, p + 64, value) - p);
}

void JsonWriter::bytes(const unsigned char* data, std::size_t size) {
  char* out = room(size * 4 + 2);
  *out++ = '[';
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 0) *out++ = ',';
    unsigned v = data[i];
    if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
    *out++ = static_cast<char>('0' + v % 10);
  }
  *out++ = ']';
  at_ = static_cast<std::size_t>(out - current_);
}

bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Most text is ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & highs) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace folian::sql
