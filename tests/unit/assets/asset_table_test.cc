/*
 * Packs files into a bundle with the packer, opens the bundle as an asset table and checks that
 * lookups return the packed bytes and nothing else. Tables made from bytes point into the bundle
 * they were given, so each test keeps its bundle alive while it uses the table. Some tests change
 * bytes of a finished bundle to see which damage is refused on opening and which only on decoding.
 * Others check the perfect hash, the script hashes and the packer's own rules.
 */
#include "config/assets/asset_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "config/assets/format.h"
#include "tools/asset_packer/packer.h"

namespace folian::assets {
namespace {

using packer::InputFile;

InputFile file(std::string key, std::string_view text) {
  return {std::move(key), std::vector<std::uint8_t>(text.begin(), text.end())};
}

std::string text_of(const AssetBytes& b) { return std::string(b.begin(), b.end()); }

// A helper that returns a value cannot use the ASSERT macros, so a failure is recorded and an
// empty list returned; the calling test goes on and is still marked as failed.
std::vector<InputFile> fixture_files() {
  auto files = packer::collect_folder(FOLIAN_SOURCE_DIR "/tests/fixtures/assets");
  EXPECT_TRUE(files.ok()) << (files.ok() ? "" : files.error());
  return files.ok() ? std::move(*files) : std::vector<InputFile>{};
}

// A tree of the real bundle's size and shape: 545 keys over nested folders.
std::vector<InputFile> tree_of_545() {
  std::vector<InputFile> files;
  const char* folders[] = {"/assets/", "/pdfkit-a-10.12.1/viewer/", "/quotes/", "/", "/onboarding/",
                           "/logo-dock-icon/", "/logo-dock-icon-padded/", "/openapp/"};
  // One count per folder above: 299 + 123 + 48 + 30 + 24 + 10 + 10 + 1 = 545.
  const int counts[] = {299, 123, 48, 30, 24, 10, 10, 1};
  const char* kinds[] = {".js", ".png", ".js.map", ".css", ".mem", ".woff2", ".wasm", ".svg"};
  int n = 0;
  for (int f = 0; f < 8; ++f) {
    // The file number restarts in each folder while n runs on, so the endings keep rotating. The
    // second folder starts at n = 299, and 299 % 8 = 3 makes its first file "file-0.css".
    for (int i = 0; i < counts[f]; ++i, ++n) {
      const std::string key = std::string(folders[f]) + "file-" + std::to_string(i) + kinds[n % 8];
      files.push_back(file(key, "content of " + key));
    }
  }
  return files;
}

// The returned table refers to the bundle's bytes without copying them, so the bundle must outlive
// it. When opening fails, the failure is recorded and an empty table returned.
AssetTable table_of(const std::vector<std::uint8_t>& bundle) {
  auto table = AssetTable::from_bytes(bundle);
  EXPECT_TRUE(table.ok()) << (table.ok() ? "" : table.error());
  return table.ok() ? *table : AssetTable{};
}

// Brotli quality runs from 0 to 11, and 5 takes far less time than the top level. The decoded
// bytes are the same at each level.
packer::PackOptions fast() {
  packer::PackOptions o;
  o.quality = 5;
  return o;
}

TEST(AssetTable, FindsKeysByteForByteOnly) {
  const auto bundle = packer::pack(fixture_files(), fast());
  ASSERT_TRUE(bundle.ok());
  const AssetTable table = table_of(*bundle);
  ASSERT_TRUE(table.get("/index.html"));
  EXPECT_NE(text_of(*table.get("/index.html")).find("fixture index"), std::string::npos);
  EXPECT_TRUE(table.get("/docs/read me.txt"));
  // Nothing is normalised before the lookup: no slash is added or trimmed and letter case is kept.
  // find and get must agree on each of these paths.
  for (const char* refused : {"index.html", "/INDEX.HTML", "/index.html/", "//index.html", "", "/", "/missing.js"}) {
    EXPECT_FALSE(table.find(refused)) << refused;
    EXPECT_FALSE(table.get(refused)) << refused;
  }
  // An empty asset is found and yields zero bytes.
  auto empty = table.get("/empty.css");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Every get decodes anew into a buffer of its own.
  auto a = table.get("/app.js"), b = table.get("/app.js");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->data(), b->data());
}

TEST(AssetTable, EveryKeyOfTheFullSizeTreeHasASlotOfItsOwn) {
  const auto files = tree_of_545();
  const auto bundle = packer::pack(files, fast());
  ASSERT_TRUE(bundle.ok());
  const AssetTable table = table_of(*bundle);
  ASSERT_EQ(table.size(), 545u);
  EXPECT_EQ(table.pair_count(), 109u);

  std::set<std::string> keys;
  std::size_t slot = 0;
  for (const StoredAsset& stored : table) {
    // Iteration runs in slot order, so hashing a stored key must lead back to the running count.
    // Two keys in one slot would break this.
    EXPECT_EQ(table.slot_of(stored.key), slot) << stored.key;
    keys.insert(std::string(stored.key));
    ++slot;
  }
  EXPECT_EQ(slot, 545u);
  for (const auto& f : files) {
    ASSERT_EQ(keys.count(f.key), 1u) << f.key;
    auto got = table.get(f.key);
    ASSERT_TRUE(got) << f.key;
    EXPECT_EQ(*got, f.bytes);
  }
  // Paths that are no key land in some other key's slot and are refused there.
  for (const char* foreign : {"/assets/file-299.js", "/ASSETS/file-0.js", "/assets/file-0.js ", "/x"}) {
    // The hash gives a slot for a path it was not built from, so only the comparison with the key
    // stored there tells a hit from a miss.
    auto landed = table.slot_of(foreign);
    ASSERT_TRUE(landed);
    EXPECT_NE(table.slot(*landed).key, foreign);
    EXPECT_FALSE(table.get(foreign)) << foreign;
  }
}

TEST(AssetTable, PerfectHashUsesOnePairPerFiveKeys) {
  // Sizes on both sides of a multiple of five: 4 and 5 keys need one pair, 6 need two, and 545
  // need (545 + 4) / 5 = 109.
  for (std::size_t n : {1u, 4u, 5u, 6u, 100u, 545u}) {
    std::vector<std::string> owned;
    for (std::size_t i = 0; i < n; ++i) owned.push_back("/k" + std::to_string(i));
    // These views point into the strings of owned, which must not grow or change from here on.
    std::vector<std::string_view> keys(owned.begin(), owned.end());
    auto hash = packer::build_perfect_hash(keys, 7);
    ASSERT_TRUE(hash.ok()) << n;
    EXPECT_EQ(hash->pairs.size(), (n + 4) / 5) << n;
    std::set<std::uint32_t> slots(hash->slots.begin(), hash->slots.end());
    EXPECT_EQ(slots.size(), n);
  }
}

// The offset of the entry for slot in a bundle, to tamper with it.
std::size_t entry_offset(const AssetTable& table, std::size_t slot) {
  // The bundle starts with the header, followed by the hash pairs and then the entries in slot
  // order, each part with records of a fixed size.
  return format::kHeaderSize + table.pair_count() * format::kPairSize + slot * format::kEntrySize;
}

TEST(AssetTable, AStoredValueThatIsNoBrotliStreamIsNoAsset) {
  // The second file shows that damage to one value leaves the other readable.
  auto bundle = packer::pack({file("/index.html", "<p>hello, hello, hello</p>"), file("/a.js", "let a;")}, fast());
  ASSERT_TRUE(bundle.ok());
  const AssetTable good = table_of(*bundle);
  const std::size_t slot = *good.slot_of("/index.html");
  const auto stored = *good.find("/index.html");
  // The stored value is a view into the bundle, so the difference of the two pointers is its
  // offset, which is equally valid in a copy.
  const std::size_t value_at = static_cast<std::size_t>(stored.data() - bundle->data());
  // Byte 24 of an entry is where the stored length begins. The value is shorter than 256 bytes, so
  // changing this one byte is enough to change the length.
  const std::size_t length_at = entry_offset(good, slot) + 24;

  struct Case {
    const char* what;
    // Plain function pointers suffice as the lambdas capture nothing; each takes the same
    // arguments and uses those it needs.
    void (*tamper)(std::vector<std::uint8_t>&, std::size_t value_at, std::size_t length_at, std::size_t size);
  } cases[] = {
      {"garbage", [](auto& b, std::size_t at, std::size_t, std::size_t n) { std::memset(&b[at], 0xFF, n); }},
      {"ends early", [](auto& b, std::size_t, std::size_t len_at, std::size_t) { b[len_at] -= 1; }},
      {"stray bytes behind the stream", [](auto& b, std::size_t, std::size_t len_at, std::size_t) { b[len_at] += 1; }},
      {"empty", [](auto& b, std::size_t, std::size_t len_at, std::size_t) { b[len_at] = 0; }},
  };
  for (const auto& c : cases) {
    auto copy = *bundle;
    c.tamper(copy, value_at, length_at, stored.size());
    const AssetTable table = table_of(copy);
    // find hands out the stored bytes without decoding them, so it still succeeds; the damage
    // shows once get decodes the value.
    EXPECT_TRUE(table.find("/index.html")) << c.what;
    EXPECT_FALSE(table.get("/index.html")) << c.what;
    EXPECT_TRUE(table.get("/a.js")) << c.what;
  }
}

TEST(AssetTable, RefusesBundlesWhosePartsDoNotFit) {
  auto bundle = packer::pack(fixture_files(), fast());
  ASSERT_TRUE(bundle.ok());
  auto truncated = *bundle;
  truncated.resize(truncated.size() - 1);
  EXPECT_FALSE(AssetTable::from_bytes(truncated).ok());
  auto bad_magic = *bundle;
  bad_magic[0] = 'X';
  EXPECT_FALSE(AssetTable::from_bytes(bad_magic).ok());
  auto huge_count = *bundle;
  // Setting a high byte of the count claims far more entries than the bundle has room for.
  huge_count[15] = 0x7f;  // entry count
  EXPECT_FALSE(AssetTable::from_bytes(huge_count).ok());
  EXPECT_FALSE(AssetTable::from_bytes(std::vector<std::uint8_t>(10, 0)).ok());

  // No bytes at all is the empty table, which finds nothing.
  auto empty = AssetTable::from_bytes({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_FALSE(empty->get("/index.html"));
  EXPECT_TRUE(empty->setup().ok());
}

TEST(AssetTable, IteratesStoredValuesInSlotOrder) {
  const auto files = fixture_files();
  auto bundle = packer::pack(files, fast());
  ASSERT_TRUE(bundle.ok());
  // The table takes over the bytes here, so the bundle variable is not used again.
  auto table = AssetTable::from_owned(std::move(*bundle));
  ASSERT_TRUE(table.ok());
  std::size_t seen = 0;
  for (const StoredAsset& stored : *table) {
    auto decoded = brotli_decode(stored.value);
    ASSERT_TRUE(decoded) << stored.key;
    EXPECT_EQ(*decoded, *table->get(stored.key));
    ++seen;
  }
  EXPECT_EQ(seen, files.size());
}

TEST(AssetTable, ScriptHashesCoverEveryScriptWithLineEndsNormalised) {
  std::vector<InputFile> files = fixture_files();
  // Has the same text as the fixture's /crlf.js, which gives two files with one hash.
  files.push_back(file("/copy-1/crlf.js", "const a = 1;\r\nconst b = 2;\r\n"));
  auto bundle = packer::pack(files, fast());
  ASSERT_TRUE(bundle.ok());
  const AssetTable table = table_of(*bundle);

  // A multiset, because the same hash is expected twice and a set would merge the two.
  std::multiset<std::string> sources;
  for (const ScriptHash& h : table.script_hashes("/index.html")) {
    EXPECT_EQ(h.kind, ScriptHashKind::script);
    // A SHA-256 digest is 32 bytes, or 44 Base64 characters; with "sha256-" and the two quotes
    // that makes 7 + 44 + 2 = 53.
    EXPECT_EQ(h.source.size(), 53u) << h.source;
    sources.insert(std::string(h.source));
  }
  std::size_t scripts = 0;
  // Adds one for each match. Source maps end in ".js.map" and are not counted.
  for (const auto& f : files) scripts += f.key.ends_with(".js");
  EXPECT_EQ(sources.size(), scripts);
  // SHA-256 of the text with LF line ends (computed apart from this code), once
  // per file even when two files are alike; the served bytes keep their CR LF.
  EXPECT_EQ(sources.count("'sha256-G/dJwy5EehbC6pvV6p7sck3EVOhak5l8o3tyPiuIL2o='"), 2u);
  EXPECT_EQ(sources.count("'sha256-UxLQZcvBGuavuxGazpaI7oZJ1ldiIyBFSHV/rpBKXso='"), 0u);
  EXPECT_EQ(sources.count("'sha256-gKKkSAoN/jDuQmf3sqwxiQwat9TEfkCa83uxW9ricqo='"), 1u);
  EXPECT_EQ(text_of(*table.get("/crlf.js")), "const a = 1;\r\nconst b = 2;\r\n");
  // The per-page map is empty, so every page gets the same list.
  EXPECT_EQ(table.script_hashes("/other.html").size(), scripts);
}

TEST(AssetPacker, RefusesDuplicateKeysAndPacksReproducibly) {
  // The key alone decides; that the contents differ does not matter.
  EXPECT_FALSE(packer::pack({file("/a", "1"), file("/a", "2")}).ok());
  auto one = packer::pack(fixture_files(), fast());
  auto two = packer::pack(fixture_files(), fast());
  ASSERT_TRUE(one.ok() && two.ok());
  // Equal input must give equal bytes, so nothing that varies between runs may enter the bundle.
  EXPECT_EQ(*one, *two);
  // Packing no files succeeds, and the result opens as a table that finds nothing.
  auto none = packer::pack({});
  ASSERT_TRUE(none.ok());
  const AssetTable table = table_of(*none);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.get("/index.html"));
}

}  // namespace
}  // namespace folian::assets
