// The bundle that the build packed with folian_pack_assets and embedded into
// this executable.
#include "config/assets/embedded.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace folian::assets {
namespace {

TEST(EmbeddedAssets, HoldEveryFileOfThePackedFolder) {
  auto table = embedded_asset_table();
  ASSERT_TRUE(table.ok()) << table.error();
  std::size_t files = 0;
  const std::filesystem::path root = FOLIAN_SOURCE_DIR "/tests/fixtures/assets";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + entry.path().lexically_relative(root).generic_string();
    auto got = table->get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(got->size(), entry.file_size()) << key;
  }
  EXPECT_EQ(table->size(), files);
}

}  // namespace
}  // namespace folian::assets
