#include "services/sql/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

constexpr std::uint64_t highs = 0x8080808080808080ULL;

// One bit for each of the 16 bytes at p (bit i for p[i]) that is not copied
// as it is: a control character, a quote, a backslash, or a byte of a
// multi-byte character (checked or copied on its own).
#if defined(__SSE2__)
inline std::uint32_t special_bytes16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i special = _mm_or_si128(_mm_or_si128(quote, slash), control);
  return static_cast<std::uint32_t>(_mm_movemask_epi8(special) | _mm_movemask_epi8(v));
}
#else
inline std::uint32_t special_bytes16(const char* p) {
  std::uint32_t mask = 0;
  for (unsigned i = 0; i < 16; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (escapes[c] != 0 || c >= 0x80) mask |= 1u << i;
  }
  return mask;
}
#endif

// The length of the valid UTF-8 sequence that starts with the byte s[0]
// (>= 0x80), or 0 when it is not one.
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t n) {
  const unsigned char c = s[0];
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
    return 0;
  }
  if (len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cc = s[k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Advises the whole `align`-sized pages that lie inside a buffer.
void advise_inside(const void* data, std::size_t size, std::uintptr_t align, int advice) {
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const auto begin = (at + align - 1) & ~(align - 1);
  const auto end = (at + size) & ~(align - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace

// A large answer's buffer is fresh memory that the kernel hands out a page at
// a time on first touch; in huge pages that is one fault per 2 MiB instead of
// 512, most of the cost of a fresh buffer of many megabytes.
void prefer_huge_pages(std::string& buf) {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge = 2u << 20;
  if (buf.capacity() < 2 * huge) return;
  advise_inside(buf.data(), buf.capacity(), huge, MADV_HUGEPAGE);
#else
  (void)buf;
#endif
}

void JsonWriter::extend(std::size_t n) {
  const std::size_t need = used_ + n;
  if (need > buf_.capacity()) {
    // At least doubled, so a long answer moves a few times, not once per
    // step; only the bytes written so far move.
    reserve(std::max(need, 2 * buf_.capacity()));
  }
  buf_.resize(std::min(buf_.capacity(), std::max(need, used_ + step)));
}

namespace {

// Frees a buffer, its pages given back to the system first. The allocator
// unmaps a block above its mmap threshold as soon as it is freed, but that
// threshold rises with the blocks freed (up to 32 MiB in glibc): a block of a
// few megabytes then stays in the heap of the thread that freed it, for reuse
// that may never come, and every connection's worker has a heap of its own.
void give_back(std::string& buf) {
  std::string dropped;
  dropped.swap(buf);
  if (dropped.capacity() < JsonWriter::give_back_size) return;
  // The allocator writes its own bookkeeping only once the block is freed,
  // below: the pages are ours until then, and come back zeroed if reused.
  advise_inside(dropped.data(), dropped.capacity(), static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)),
                MADV_DONTNEED);
}

}  // namespace

void JsonWriter::reserve(std::size_t total) {
  if (total <= buf_.capacity()) return;
  std::string grown;
  grown.reserve(total);
  grown.assign(buf_.data(), used_);
  give_back(buf_);
  buf_.swap(grown);
  prefer_huge_pages(buf_);
}

std::string JsonWriter::take() {
  std::string out;
  if (used_ <= small_answer) {
    out.assign(buf_.data(), used_);
    clear();
    return out;
  }
  buf_.resize(used_);
  out.swap(buf_);
  used_ = 0;
  return out;
}

void JsonWriter::clear() {
  used_ = 0;
  // A buffer that grew for a large answer is not kept while the writer idles.
  // Swapped out (assigning an empty string would keep the capacity), its
  // pages given back.
  if (buf_.capacity() > kept_capacity) give_back(buf_);
}

template <bool Check>
bool JsonWriter::write_string(const char* p, std::size_t n) {
  const std::size_t start = used_;
  const char* const end = p + n;
  // Room for every byte as it is and both quotes; an escape asks for more.
  // Kept: limit - out >= (end - p) + 1.
  char* out = room(n + 2);
  char* limit = buf_.data() + buf_.size();
  *out++ = '"';
  for (;;) {
    // A run of plain bytes, copied 16 at a time up to the first byte that is not.
    bool found = false;
    while (end - p >= 16) {
      const std::uint32_t mask = special_bytes16(p);
      std::memcpy(out, p, 16);
      if (mask != 0) {
        const auto k = static_cast<unsigned>(__builtin_ctz(mask));
        p += k;
        out += k;
        found = true;
        break;
      }
      p += 16;
      out += 16;
    }
    if (!found) {
      while (p != end && escapes[static_cast<unsigned char>(*p)] == 0 && static_cast<unsigned char>(*p) < 0x80) {
        *out++ = *p++;
      }
      if (p == end) break;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      if constexpr (Check) {
        const std::size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(p), static_cast<std::size_t>(end - p));
        if (len == 0) {
          used_ = start;
          return false;
        }
        std::memcpy(out, p, len);
        out += len;
        p += len;
      } else {
        *out++ = *p++;
      }
      continue;
    }
    // The escape takes up to six bytes for one.
    const auto needed = static_cast<std::size_t>(end - p) + 6;
    if (static_cast<std::size_t>(limit - out) < needed) {
      used_ = static_cast<std::size_t>(out - buf_.data());
      out = room(needed);
      limit = buf_.data() + buf_.size();
    }
    const char e = escapes[c];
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
  used_ = static_cast<std::size_t>(out - buf_.data());
  return true;
}

void JsonWriter::string(std::string_view s) { (void)write_string<false>(s.data(), s.size()); }

bool JsonWriter::try_string(std::string_view s) { return write_string<true>(s.data(), s.size()); }

void JsonWriter::text_or_null(std::string_view s) {
  if (!try_string(s)) raw(std::string_view("null", 4));
}

std::string json_string_text(std::string_view text) {
  JsonWriter w;
  if (!w.try_string(text)) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return w.take();
}

void JsonWriter::string_repaired(std::string_view text) {
  if (!try_string(text)) raw(json_string_text(text));
}

void JsonWriter::integer(std::int64_t value) {
  char* p = room(24);
  used_ += static_cast<std::size_t>(std::to_chars(p, p + 24, value).ptr - p);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  char* p = room(24);
  used_ += static_cast<std::size_t>(std::to_chars(p, p + 24, value).ptr - p);
}

void JsonWriter::real(double value) {
  if (!std::isfinite(value)) return raw(std::string_view("null", 4));
  char* p = room(64);
  // Whole numbers below 10^15 print as their digits and ".0", the cheapest
  // form to make and the one the page has always had for them.
  if (value != 0 && value > -1e15 && value < 1e15 &&
      static_cast<double>(static_cast<std::int64_t>(value)) == value) {
    char* end = std::to_chars(p, p + 24, static_cast<std::int64_t>(value)).ptr;
    end[0] = '.';
    end[1] = '0';
    used_ += static_cast<std::size_t>(end + 2 - p);
    return;
  }
  // A value with a few decimals (0.5, 19.99) is the integer of value * 10^k
  // over 10^k: when that division gives the value back exactly, reading the
  // text gives it back too, and the fewest decimals that do are the shortest
  // digits. Cheaper than the general printer for the numbers pages store most.
  if (value > -1e11 && value < 1e11) {
    static constexpr double powers[] = {1, 10, 100, 1000, 10000};
    for (int k = 1; k <= 4; ++k) {
      const double scaled = value * powers[k];
      const auto whole = static_cast<std::int64_t>(scaled);
      if (static_cast<double>(whole) != scaled || static_cast<double>(whole) / powers[k] != value) continue;
      std::uint64_t digits = whole < 0 ? 0 - static_cast<std::uint64_t>(whole) : static_cast<std::uint64_t>(whole);
      char text[24];
      char* text_end = std::to_chars(text, text + 24, digits).ptr;
      auto length = static_cast<int>(text_end - text);
      char* out = p;
      if (whole < 0 || std::signbit(value)) *out++ = '-';
      if (length <= k) {  // 0.5, 0.0025
        *out++ = '0';
        *out++ = '.';
        for (int z = length; z < k; ++z) *out++ = '0';
        std::memcpy(out, text, static_cast<std::size_t>(length));
        out += length;
      } else {
        std::memcpy(out, text, static_cast<std::size_t>(length - k));
        out += length - k;
        *out++ = '.';
        std::memcpy(out, text + length - k, static_cast<std::size_t>(k));
        out += k;
      }
      used_ += static_cast<std::size_t>(out - p);
      return;
    }
  }
  char* end = std::to_chars(p, p + 62, value).ptr;
  // Digits alone ("1000000000000002", "0") would read back as an integer.
  if (std::find_if(p, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
    end[0] = '.';
    end[1] = '0';
    end += 2;
  }
  used_ += static_cast<std::size_t>(end - p);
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
  used_ = static_cast<std::size_t>(out - buf_.data());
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
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(s + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace folian::sql
