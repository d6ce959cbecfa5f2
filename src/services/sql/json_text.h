// Writing result values straight into the JSON text the page gets, byte for
// byte as the host's JSON library would print the same values, without
// building a tree of them first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace folian::sql {

// An answer of the service: JSON text that goes to the page as it stands.
struct JsonText {
  std::string text;
};
using Answer = Result<JsonText>;

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(const unsigned char* s, std::size_t n);

// Appends JSON text to buffers that it keeps for the next text: values are
// written in place rather than appended one by one to a string that grows,
// and a long answer is copied once, into a string of its exact size, instead
// of into ever larger fresh ones.
class JsonWriter {
 public:
  static constexpr std::size_t chunk_size = 64 * 1024;
  // Buffers kept between texts: what a writer holds while its owner idles.
  static constexpr std::size_t kept_chunks = 4;

  void raw(char c) {
    *room(1) = c;
    ++at_;
  }
  void raw(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    at_ += s.size();
  }
  // Text that is already valid UTF-8, quoted and escaped ("\"", "\\", the
  // short escapes \b \t \n \f \r, other control characters as \u00xx).
  void string(std::string_view utf8);
  // Any text: bytes that are not UTF-8 become U+FFFD.
  void string_repaired(std::string_view text);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  // Shortest round-trip digits ("5.0", "-0.0", "1e+300"); not finite: null.
  void real(double value);
  // An array of the byte values, [0,255,16].
  void bytes(const unsigned char* data, std::size_t size);

  std::size_t size() const { return done_ + at_; }
  // The text written so far; the writer starts empty again.
  std::string take();
  void clear();

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  // Where to write n more bytes; at_ moves on once they are written.
  char* room(std::size_t n) {
    if (end_ - at_ < n) next_chunk(n);
    return current_ + at_;
  }
  void next_chunk(std::size_t n);

  std::vector<Chunk> chunks_;
  std::size_t current_index_ = 0;  // chunks_[current_index_] is written to
  char* current_ = nullptr;
  std::size_t at_ = 0;   // bytes written in the current chunk
  std::size_t end_ = 0;  // its capacity
  std::size_t done_ = 0;  // bytes in the chunks before it
};

// The JSON text of one string value (any text; see string_repaired).
std::string json_string_text(std::string_view text);

}  // namespace folian::sql
