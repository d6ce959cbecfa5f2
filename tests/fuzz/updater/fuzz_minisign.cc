// Minisign public-key and signature files, and the Base64 around them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "services/updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)folian::updater::parse_public_key(text);
  (void)folian::updater::parse_signature(text);
  (void)folian::updater::decode_public_key(text);
  (void)folian::updater::decode_signature(text);
  if (auto decoded = folian::updater::base64_decode(text); decoded.ok()) {
    // Canonical Base64 only: the decoded length fixes the encoded one.
    if ((decoded->size() + 2) / 3 * 4 != text.size()) std::abort();
  }
  // The input split in two as the settings' key and the record's signature.
  std::size_t half = size / 2;
  (void)folian::updater::verify_signature({data, size}, text.substr(0, half), text.substr(half));
  return 0;
}
