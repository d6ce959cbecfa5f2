/*
 * Copies pure ASCII unchanged and walks other text sequence by sequence, keeping complete ones and
 * writing U+FFFD for broken ones; the well-formedness check runs the same repair and compares the
 * result with its input.
 */
#include "support/utf8.h"

namespace folian {

std::string to_well_formed_utf8(std::string_view in) {
  bool ascii = true;
  for (char c : in) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(in);
  std::string out;
  out.reserve(in.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Narrowed for the first continuation byte only: E0 and F0 would otherwise admit overlong
    // forms, ED surrogates and F4 values above U+10FFFF.
    unsigned char lower = 0x80, upper = 0xBF;
    std::size_t need = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (c == 0xE0) lower = 0xA0;
      if (c == 0xED) upper = 0x9F;
      need = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (c == 0xF0) lower = 0x90;
      if (c == 0xF4) upper = 0x8F;
      need = 3;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t seen = 0;
    while (seen < need && j < in.size()) {
      auto d = static_cast<unsigned char>(in[j]);
      if (d < lower || d > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++seen;
    }
    if (seen == need) out.append(in.substr(i, j - i));
    else out += kReplacement;
    // The byte that broke the sequence is read again as a possible start: E2 82 41 gives one
    // U+FFFD, then "A".
    i = j;
  }
  return out;
}

bool is_well_formed_utf8(std::string_view bytes) {
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return to_well_formed_utf8(bytes) == bytes;
  return true;
}

}  // namespace folian
