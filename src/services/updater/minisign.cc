/*
 * Checks minisign signatures with libsodium. verify_signature takes key and signature as Base64 of
 * whole minisign files; decode_file_text removes that outer layer, and the two parse functions
 * split the text into lines and decode the inner Base64 into fixed-size fields. Then the key ids
 * are compared, the signature over the bytes or their BLAKE2b hash is checked, and last the global
 * signature over signature and trusted comment. Blake2bHasher takes its input piece by piece:
 * construct it, call update as often as needed, then finish once.
 */
#include "services/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace folian::updater {
namespace {

void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library is already set up, so only a negative result is
    // fatal.
    if (sodium_init() < 0) std::abort();
  });
}

// Gives the 6-bit value of a symbol, for example 26 for "a" and 52 for "0". "=" gives -1 like a
// foreign byte, so callers test for padding themselves.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Splits into lines on "\n" (a "\r" before it is dropped); a final line feed ends
// the last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Blank lines are kept in the middle but dropped at the end, so extra line feeds after the last
  // line do not upset the exact line counts that the parsers require.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Error invalid_encoding() { return error("InvalidEncoding"); }

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; }
    else return false;
    // n is the number of bytes that must follow the first, so the last of them, at i + n, has to
    // lie inside the text.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Refuses forms longer than needed, values past U+10FFFF and surrogates: C0 80 spends two
    // bytes on 0 and fails, while E2 82 AC gives 0x20AC and passes.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

Result<std::string> decode_file_text(std::string_view base64_text) {
  FOLIAN_TRY(std::string text, base64_decode(base64_text));
  if (!valid_utf8(text)) {
    return error("failed to decode base64 text `" + std::string(base64_text) +
                 "`: the decoded bytes are not UTF-8 text, so it cannot be decoded; it should be a valid Base64 "
                 "string. A signature must be given as the contents of the .sig file that the bundler writes, as a "
                 "string");
  }
  return text;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    // Name the first symbol that cannot belong to Base64, when there is one,
    // before complaining about the length.
    for (std::size_t i = 0; i < text.size(); ++i) {
      // "QUJD" followed by a line feed has 5 bytes, for example, and is reported as symbol 10,
      // offset 4.
      auto c = static_cast<unsigned char>(text[i]);
      if (base64_value(c) < 0 && c != '=') {
        return error("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
      }
    }
    return error("Invalid input length.");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if (c == '=') {
        // Padding only in the last quantum, only in its last two places, and
        // nothing but padding after it.
        if (i + 4 != text.size() || k < 2) return error("Invalid padding at offset " + std::to_string(i + static_cast<std::size_t>(k)) + ".");
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return error("Invalid padding at offset " + std::to_string(i + static_cast<std::size_t>(k)) + ".");
        v[k] = base64_value(c);
        if (v[k] < 0) {
          return error("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i + static_cast<std::size_t>(k)) + ".");
        }
      }
    }
    // Four 6-bit values make 24 bits: "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100 and the two
    // bytes out are "Ma".
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // The bits under the padding must be zero, so that each byte string has
    // exactly one encoding.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      // The symbol named is the last one before the padding: "TWF=" makes n 0x4D6140 and reports
      // symbol 70, offset 2.
      return error("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 3 - static_cast<std::size_t>(pad)])) +
                   ", offset " + std::to_string(i + 3 - static_cast<std::size_t>(pad)) + ".");
    }
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

Result<MinisignPublicKey> parse_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 2) return invalid_encoding();
  auto decoded = base64_decode(lines[1]);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key. This size check is what keeps the
  // indexing and copies below in range.
  if (!decoded.ok() || decoded->size() != 42) return invalid_encoding();
  const std::string& bin = *decoded;
  if (bin[0] != 'E' || bin[1] != 'd') return error("UnsupportedAlgorithm");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bin.data() + 2, 8);
  std::memcpy(key.key.data(), bin.data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_signature(std::string_view file_text) {
  static constexpr std::string_view kTrustedPrefix = "trusted comment: ";
  auto lines = split_lines(file_text);
  if (lines.size() != 4) return invalid_encoding();
  auto decoded = base64_decode(lines[1]);
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. The fourth line holds the
  // global signature, 64 bytes without any header.
  if (!decoded.ok() || decoded->size() != 74) return invalid_encoding();
  if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) return invalid_encoding();
  auto global = base64_decode(lines[3]);
  if (!global.ok() || global->size() != 64) return invalid_encoding();
  const std::string& bin = *decoded;
  MinisignSignature sig;
  // "Ed" means that the bytes themselves are signed, "ED" that their 64-byte BLAKE2b hash is.
  if (bin[0] == 'E' && bin[1] == 'd') {
    sig.prehashed = false;
  } else if (bin[0] == 'E' && bin[1] == 'D') {
    sig.prehashed = true;
  } else {
    return error("UnsupportedAlgorithm");
  }
  std::memcpy(sig.key_id.data(), bin.data() + 2, 8);
  std::memcpy(sig.signature.data(), bin.data() + 10, 64);
  // Stored without the prefix, because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<MinisignPublicKey> decode_public_key(std::string_view base64_text) {
  FOLIAN_TRY(std::string text, decode_file_text(base64_text));
  return parse_public_key(text);
}

Result<MinisignSignature> decode_signature(std::string_view base64_text) {
  FOLIAN_TRY(std::string text, decode_file_text(base64_text));
  return parse_signature(text);
}

Blake2bHasher::Blake2bHasher() {
  // state_ is used through a cast as libsodium's hash state, so it has to be at least that large.
  static_assert(sizeof(state_) >= sizeof(crypto_generichash_state));
  sodium_ready();
  // Hashes without a key; the output length of 64 has to match the one passed in finish.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

void Blake2bHasher::update(const std::uint8_t* data, std::size_t size) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_), data, size);
}

// Ends the hash: the state takes no further update afterwards, so a new message needs a new
// hasher.
Blake2b512 Blake2bHasher::finish() {
  Blake2b512 out{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), out.data(), out.size());
  return out;
}

Result<void> verify_signature(std::span<const std::uint8_t> bytes, std::string_view pubkey_base64,
                              std::string_view signature_base64, const std::optional<Blake2b512>& digest) {
  sodium_ready();
  FOLIAN_TRY(MinisignPublicKey key, decode_public_key(pubkey_base64));
  FOLIAN_TRY(MinisignSignature sig, decode_signature(signature_base64));
  if (sig.key_id != key.key_id) return error("UnexpectedKeyId");
  int rc = 0;
  if (sig.prehashed) {
    Blake2b512 hash{};
    // A given digest is used as it is and bytes is not hashed, so it must be the BLAKE2b-512 of
    // these same bytes. When the signature is not prehashed, digest is ignored.
    if (digest) {
      hash = *digest;
    } else {
      Blake2bHasher hasher;
      hasher.update(bytes.data(), bytes.size());
      hash = hasher.finish();
    }
    rc = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), bytes.data(), bytes.size(), key.key.data());
  }
  if (rc != 0) return error("InvalidSignature");
  // The global signature covers the 64 signature bytes followed directly by the comment, so a
  // changed comment fails here even though the first check passed.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return error("InvalidSignature");
  }
  return success();
}

}  // namespace folian::updater
