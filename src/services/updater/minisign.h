// The minisign key and signature files and the check of an archive against them.
//
// Public-key file: an untrusted comment line, then the Base64 of "Ed", an 8-byte
// key id and a 32-byte Ed25519 public key. Signature file: an untrusted comment
// line; the Base64 of the algorithm ("Ed": over the bytes, "ED": over their
// BLAKE2b-512 digest), the key id and a 64-byte Ed25519 signature; a line
// "trusted comment: <text>"; and the Base64 of a 64-byte signature over the
// signature bytes followed by the text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace folian::updater {

using KeyId = std::array<std::uint8_t, 8>;
using Blake2b512 = std::array<std::uint8_t, 64>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with its closing "=" characters; the message names the first
// fault and its offset.
Result<std::string> base64_decode(std::string_view text);

// Parse the decoded file texts. Malformed files give "InvalidEncoding", an
// algorithm other than "Ed" ("Ed"/"ED" for signatures) "UnsupportedAlgorithm".
Result<MinisignPublicKey> parse_public_key(std::string_view file_text);
Result<MinisignSignature> parse_signature(std::string_view file_text);

// Decode the Base64 settings texts into the file texts, then parse them.
Result<MinisignPublicKey> decode_public_key(std::string_view base64_text);
Result<MinisignSignature> decode_signature(std::string_view base64_text);

// Checks bytes against a Base64 key and a Base64 signature. A digest that the
// caller already computed over the same bytes (while they arrived) saves
// hashing them again for an "ED" signature.
Result<void> verify_signature(std::span<const std::uint8_t> bytes, std::string_view pubkey_base64,
                              std::string_view signature_base64, const std::optional<Blake2b512>& digest = {});

// Incremental BLAKE2b-512.
class Blake2bHasher {
 public:
  Blake2bHasher();
  void update(const std::uint8_t* data, std::size_t size);
  Blake2b512 finish();

 private:
  alignas(64) unsigned char state_[384];
};

}  // namespace folian::updater
