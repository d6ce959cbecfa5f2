// The page's files, compiled into the program: path-keyed Brotli streams found
// through a perfect hash. The table reads a packed bundle in place and is
// read-only, so any thread may use it at any time without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace folian::assets {

using AssetBytes = std::vector<std::uint8_t>;

enum class ScriptHashKind : std::uint32_t { script = 0, style = 1 };

// One content-security-policy source such as 'sha256-...'.
struct ScriptHash {
  ScriptHashKind kind = ScriptHashKind::script;
  std::string_view source;
};

// A key and its value as stored (still compressed).
struct StoredAsset {
  std::string_view key;
  std::span<const std::uint8_t> value;
};

// Decodes one whole Brotli stream; nothing when it is not one (including a
// stream that ends early or is followed by stray bytes).
std::optional<AssetBytes> brotli_decode(std::span<const std::uint8_t> stream);

class AssetTable {
 public:
  // An empty table: it has no asset.
  AssetTable() = default;

  // Reads a packed bundle in place; the bytes must outlive the table. An empty
  // span gives the empty table. A bundle whose parts do not fit is refused.
  static Result<AssetTable> from_bytes(std::span<const std::uint8_t> bundle);
  // Same, keeping the bundle alive itself (tests, bundles read from a file).
  static Result<AssetTable> from_owned(std::vector<std::uint8_t> bundle);

  // The stored value of the asset whose key equals path byte for byte. One hash,
  // one read of the displacement table and one key comparison; no allocation.
  std::optional<std::span<const std::uint8_t>> find(std::string_view path) const noexcept;

  // The decoded bytes of that asset, decoded anew on every call; nothing when the
  // key is absent or its stored value is not a valid Brotli stream.
  std::optional<AssetBytes> get(std::string_view path) const;

  // The slot the lookup steps lead a path to, whether or not its key matches;
  // nothing for a table without displacement pairs or entries.
  std::optional<std::size_t> slot_of(std::string_view path) const noexcept;

  std::size_t size() const noexcept { return entry_count_; }
  std::size_t pair_count() const noexcept { return pair_count_; }
  std::uint64_t hash_key() const noexcept { return hash_key_; }
  StoredAsset slot(std::size_t index) const noexcept;

  // Every (key, stored value) pair in slot order.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = StoredAsset;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = StoredAsset;
    Iterator() = default;
    Iterator(const AssetTable* table, std::size_t index) : table_(table), index_(index) {}
    StoredAsset operator*() const { return table_->slot(index_); }
    Iterator& operator++() { ++index_; return *this; }
    Iterator operator++(int) { Iterator old = *this; ++index_; return old; }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
   private:
    const AssetTable* table_ = nullptr;
    std::size_t index_ = 0;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, entry_count_}; }

  // The bundle's script hashes followed by those the per-page map holds for
  // page_path.
  std::vector<ScriptHash> script_hashes(std::string_view page_path) const;

  // The table needs no preparation.
  Result<void> setup() const { return success(); }

 private:
  std::optional<std::size_t> lookup(std::size_t pairs_at, std::size_t pair_count,
                                    std::size_t entries_at, std::size_t entry_size,
                                    std::size_t entry_count, std::string_view key) const noexcept;
  ScriptHash hash_at(std::size_t at) const noexcept;

  std::shared_ptr<const std::vector<std::uint8_t>> owned_;
  std::span<const std::uint8_t> bytes_;
  std::uint64_t hash_key_ = 0;
  std::size_t entry_count_ = 0;
  std::size_t pair_count_ = 0;
  std::size_t hash_count_ = 0;
  std::size_t page_pair_count_ = 0;
  std::size_t page_entry_count_ = 0;
  std::size_t page_hash_count_ = 0;
  std::size_t pairs_at_ = 0, entries_at_ = 0, hashes_at_ = 0;
  std::size_t page_pairs_at_ = 0, page_entries_at_ = 0, page_hashes_at_ = 0;
};

}  // namespace folian::assets
