// Writing result values straight into the JSON text the page gets, without
// building a tree of them first. The text reads back as the same values as
// the host's JSON library would print them; the bytes differ only in how some
// numbers are spelled (see JsonWriter::real).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "support/result.h"

namespace folian::sql {

// An answer of the service: JSON text that goes to the page as it stands.
struct JsonText {
  std::string text;
};
// What every call of the service ends in: the page's JSON text, or the failure.
using JsonTextResult = Result<JsonText>;

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(const unsigned char* s, std::size_t n);

// Appends JSON text to one buffer that becomes the answer itself: a long
// answer is handed over as it was written, not copied into a string of its
// own. The buffer grows in large steps, and its bytes are made writable (the
// string zero-fills them) a cache-sized step ahead of the writes, so a large
// reserve costs address space only, not a pass over memory.
class JsonWriter {
 public:
  // How far ahead of the writes the buffer is made writable.
  static constexpr std::size_t step = 64 * 1024;
  // An answer up to this size is copied out and the buffer kept for the next
  // one: small answers are the common case and need no fresh buffer each.
  static constexpr std::size_t small_answer = 64 * 1024;
  // The most that clear() keeps for the next text; a larger buffer, of an
  // answer that failed or was not taken, is given back.
  static constexpr std::size_t kept_capacity = 4 * small_answer;
  // A buffer at least this large that the writer lets go of (one it outgrew,
  // or one it does not keep) has its pages given back to the system at once.
  static constexpr std::size_t give_back_size = 1u << 20;

  void raw(char c) {
    *room(1) = c;
    ++used_;
  }
  void raw(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    used_ += s.size();
  }
  // Text that is already valid UTF-8, quoted and escaped ("\"", "\\", the
  // short escapes \b \t \n \f \r, other control characters as \u00xx).
  void string(std::string_view utf8);
  // The string of text that may not be UTF-8: written when it is, else
  // nothing is written and the answer is false. One pass checks and escapes.
  bool try_string(std::string_view text);
  // A result's text: its string when it is valid UTF-8, else null.
  void text_or_null(std::string_view text);
  // Any text: bytes that are not UTF-8 become U+FFFD.
  void string_repaired(std::string_view text);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  // Shortest round-trip digits ("5.0", "-0.0", "1e+300", "0.1"); a number
  // that would print without a "." or an exponent gets ".0", so it still reads
  // as a float. Not finite: null.
  void real(double value);
  // An array of the byte values, [0,255,16].
  void bytes(const unsigned char* data, std::size_t size);

  // Room for `total` bytes of text in all, set aside at once.
  void reserve(std::size_t total);

  std::size_t size() const { return used_; }
  // What the buffer holds room for, written or not.
  std::size_t capacity() const { return buf_.capacity(); }
  // The text written so far; the writer starts empty again.
  std::string take();
  void clear();

 private:
  // Where to write n more bytes; used_ moves on once they are written.
  char* room(std::size_t n) {
    if (buf_.size() - used_ < n) extend(n);
    return buf_.data() + used_;
  }
  void extend(std::size_t n);
  template <bool Check>
  bool write_string(const char* p, std::size_t n);

  std::string buf_;  // [0, used_) written; [used_, size()) writable
  std::size_t used_ = 0;
};

// The JSON text of one string value (any text; see string_repaired).
std::string json_string_text(std::string_view text);

}  // namespace folian::sql
