// Packs a folder of web assets into the bundle that the asset table reads in
// place (layout in config/assets/format.h): each file a Brotli stream, a
// script hash per script, and a perfect hash over the keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace folian::packer {

struct InputFile {
  std::string key;  // "/" + path relative to the folder, "/" between parts
  std::vector<std::uint8_t> bytes;
};

struct PackOptions {
  // Quality 9 rather than the maximum 11: on script-like text and images 11
  // took thirteen times as long for about one percent less output, which would
  // turn a build of the page into minutes; decoding, which every request pays,
  // is no slower at 9. Window 22 (4 MiB) bounds the decoder's memory per request.
  int quality = 9;
  int window = 22;
  unsigned jobs = 0;  // compression threads; 0: one per hardware thread
  std::uint64_t seed = 0x5eed0f'f011a4ULL;  // fixed so that builds are reproducible
};

// The files of folder, walked recursively, sorted by key.
Result<std::vector<InputFile>> collect_folder(const std::filesystem::path& folder);

// The whole bundle for these files; keys must be distinct.
Result<std::vector<std::uint8_t>> pack(std::vector<InputFile> files, const PackOptions& options = {});

// The perfect hash over keys: a hash key and ceil(n / 5) displacement pairs, and
// the slot each key (by its index in keys) lands in.
struct PerfectHash {
  std::uint64_t hash_key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::vector<std::uint32_t> slots;
};
Result<PerfectHash> build_perfect_hash(const std::vector<std::string_view>& keys, std::uint64_t seed);

// "'sha256-" + Base64(SHA-256(text with CR LF turned into LF)) + "'".
std::string script_hash_source(std::span<const std::uint8_t> text);

std::vector<std::uint8_t> brotli_encode(std::span<const std::uint8_t> data, int quality, int window);

// Writes bytes to path through a temporary file in the same folder and a rename.
Result<void> write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace folian::packer
