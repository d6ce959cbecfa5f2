// The fixture bundle of tests/fixtures/assets, packed in-process, with the files
// that are generated rather than committed (edge sizes, a large script).
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/assets/asset_table.h"
#include "tools/asset_packer/packer.h"

namespace folian::testing {

inline const char* fixture_root() { return FOLIAN_SOURCE_DIR "/tests/fixtures/assets"; }

inline std::string fixture_bytes(const std::string& key) {
  std::ifstream in(std::string(fixture_root()) + key, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A script of exactly size bytes that no signature matches.
inline std::vector<std::uint8_t> script_of_size(std::size_t size, char fill = 'x') {
  std::string text = "//";
  while (text.size() < size) {
    text += "var v";
    text += std::to_string(text.size());
    text += " = '";
    text += fill;
    text += "';\n";
  }
  text.resize(size);
  return {text.begin(), text.end()};
}

inline std::vector<packer::InputFile> fixture_files(bool with_index = true) {
  auto files = packer::collect_folder(fixture_root());
  std::vector<packer::InputFile> out = files.ok() ? std::move(*files) : std::vector<packer::InputFile>{};
  if (!with_index) std::erase_if(out, [](const packer::InputFile& f) { return f.key == "/index.html"; });
  out.push_back({"/sizes/32767.js", script_of_size(32767)});
  out.push_back({"/sizes/32768.js", script_of_size(32768)});
  out.push_back({"/big/8mib.js", script_of_size(8 << 20)});
  return out;
}

inline assets::AssetTable make_fixture_table(bool with_index = true) {
  packer::PackOptions options;
  options.quality = 5;  // fast to pack; the quality does not matter here
  auto bundle = packer::pack(fixture_files(with_index), options);
  auto table = assets::AssetTable::from_owned(bundle.ok() ? std::move(*bundle) : std::vector<std::uint8_t>{});
  return table.ok() ? *table : assets::AssetTable{};
}

// Packed once per test program; shared as the application context shares it.
inline std::shared_ptr<const assets::AssetTable> shared_fixture_table(bool with_index = true) {
  static const auto with = std::make_shared<const assets::AssetTable>(make_fixture_table(true));
  static const auto without = std::make_shared<const assets::AssetTable>(make_fixture_table(false));
  return with_index ? with : without;
}
inline const assets::AssetTable& fixture_table() { return *shared_fixture_table(); }
inline const assets::AssetTable& fixture_table_without_index() { return *shared_fixture_table(false); }

}  // namespace folian::testing
