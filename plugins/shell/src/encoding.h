// Text encodings of child output: strict UTF-8, raw bytes, or an encoding named
// by a WHATWG Encoding Standard label, and the `Buffer` form that carries bytes
// or text between the page and a child.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/json.h"
#include "plugins/shell/src/error.h"

namespace folian::shell {

// Text (a JSON string) or bytes (a JSON array of 0..255).
using Buffer = std::variant<std::string, Bytes>;

// The JSON form: a string for text, an array of byte values for bytes.
Json buffer_to_json(const Buffer& b);
// The bytes a buffer stands for: the UTF-8 of a text, or the bytes themselves.
std::string_view buffer_bytes(const Buffer& b);

// Checks bytes as strict UTF-8; the error says where and how it fails.
std::optional<Utf8Error> validate_utf8(std::string_view bytes);
// Every ill-formed sequence becomes U+FFFD (maximal subparts, as the WHATWG
// decoder does).
std::string utf8_lossy(std::string_view bytes);

// One encoding of the WHATWG Encoding Standard, by its canonical name.
struct Encoding {
  std::string_view name;  // "UTF-8", "windows-1252", "UTF-16LE", ...
};

// The encoding that a label names: ASCII white space around it is ignored and
// ASCII letters compare without case. nullptr when it names none.
const Encoding* encoding_for_label(std::string_view label);

// Decodes the whole input with the encoding, each malformed sequence becoming
// U+FFFD, with no byte-order-mark handling; the result is UTF-8.
std::string decode_with(const Encoding& enc, std::string_view bytes);

// How output bytes become a Buffer.
struct OutputEncoding {
  enum class Kind { Utf8, Raw, Labelled };
  Kind kind = Kind::Utf8;
  const Encoding* encoding = nullptr;  // Labelled only

  static OutputEncoding utf8() { return {}; }
  static OutputEncoding raw() { return {Kind::Raw, nullptr}; }
  static OutputEncoding labelled(const Encoding* e) { return {Kind::Labelled, e}; }
};

// The "encoding" option: none is strict UTF-8, exactly "raw" is raw bytes, any
// other text must be a label, else UnknownEncoding with the label as given.
Result<OutputEncoding, Error> output_encoding(const std::optional<std::string>& option);

// One unit of output (a line, a chunk or a whole stream) as a Buffer. Labelled:
// the encoding's own byte-order mark is removed from the front (UTF-8, UTF-16LE,
// UTF-16BE only), then decoded with replacement; never fails. Strict UTF-8
// keeps a leading mark and fails on any ill-formed byte.
Result<Buffer, Utf8Error> to_buffer(std::string_view bytes, const OutputEncoding& enc);

}  // namespace folian::shell
