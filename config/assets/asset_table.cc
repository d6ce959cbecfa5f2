/*
 * Looks up compressed files by path in one packed byte block, without building a map at load time.
 * from_bytes reads the header, works out where each section begins and checks the stored offsets
 * once; later look-ups read straight from the block. Assets and pages go through the same hashed
 * look-up. Views handed out point into the block, which from_owned keeps alive, while a caller of
 * from_bytes must do so itself.
 */
#include "config/assets/asset_table.h"

#include <brotli/decode.h>

#include <cstring>
#include <string>

#include "config/assets/format.h"

namespace folian::assets {
namespace {

// Builds the value byte by byte, lowest first, so it works at unaligned addresses and on hosts of
// either byte order. Bytes 1, 2, 0, 0 give 1 + 2 * 256 = 513.
std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t read_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(read_u32(p)) | static_cast<std::uint64_t>(read_u32(p + 4)) << 32;
}

// True when [offset, offset + length) lies within size, without overflow.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // Subtracting avoids offset + length, which could wrap, and the first test keeps the subtraction
  // from wrapping in turn. With size 100, offset 90 and length 20 fail because 20 exceeds 10.
  return offset <= size && length <= size - offset;
}

}  // namespace

std::optional<AssetBytes> brotli_decode(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  AssetBytes out;
  // The size must not be zero, or doubling would never give room. A 100-byte stream holding 350
  // bytes grows the buffer to 200, then 400, and the result is cut to 350 at the end.
  out.resize(stream.size() < 64 ? 64 : stream.size());
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  std::size_t produced = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (produced == out.size()) out.resize(out.size() * 2);
    // Worked out anew each round because resize may have moved the buffer.
    std::uint8_t* next_out = out.data() + produced;
    std::size_t avail_out = out.size() - produced;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
  }
  BrotliDecoderDestroyInstance(state);
  // NEEDS_MORE_INPUT with nothing left is a stream that ends early; bytes left
  // after the end of the stream mean the value is not one stream either.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(produced);
  return out;
}

Result<AssetTable> AssetTable::from_owned(std::vector<std::uint8_t> bundle) {
  // The vector goes on the heap before the span is taken, so moving the table does not move the
  // bytes it points to.
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bundle));
  FOLIAN_TRY(AssetTable table, from_bytes(std::span<const std::uint8_t>(*owned)));
  table.owned_ = std::move(owned);
  return table;
}

Result<AssetTable> AssetTable::from_bytes(std::span<const std::uint8_t> bundle) {
  AssetTable t;
  // An empty bundle gives a default table, not an error.
  if (bundle.empty()) return t;
  namespace f = format;
  const std::uint8_t* p = bundle.data();
  const std::uint64_t size = bundle.size();
  if (size < f::kHeaderSize || std::memcmp(p, f::kMagic.data(), f::kMagic.size()) != 0)
    return error("not an asset bundle");
  if (read_u32(p + 8) != f::kVersion) return error("unsupported asset bundle version");
  t.bytes_ = bundle;
  t.entry_count_ = read_u32(p + 12);
  t.hash_key_ = read_u64(p + 16);
  t.pair_count_ = read_u32(p + 24);
  t.hash_count_ = read_u32(p + 28);
  t.page_pair_count_ = read_u32(p + 32);
  t.page_entry_count_ = read_u32(p + 36);
  t.page_hash_count_ = read_u32(p + 40);

  // Counts are 32-bit, so these sums cannot overflow 64 bits.
  std::uint64_t at = f::kHeaderSize;
  // The sections follow each other without gaps, each starting at the previous start plus count
  // times record size. This order is part of the format and must match whatever writes the bundle.
  t.pairs_at_ = at;
  at += std::uint64_t{t.pair_count_} * f::kPairSize;
  t.entries_at_ = at;
  at += std::uint64_t{t.entry_count_} * f::kEntrySize;
  t.hashes_at_ = at;
  at += std::uint64_t{t.hash_count_} * f::kHashSize;
  t.page_pairs_at_ = at;
  at += std::uint64_t{t.page_pair_count_} * f::kPairSize;
  t.page_entries_at_ = at;
  at += std::uint64_t{t.page_entry_count_} * f::kPageEntrySize;
  t.page_hashes_at_ = at;
  at += std::uint64_t{t.page_hash_count_} * f::kHashSize;
  if (at > size) return error("asset bundle is truncated");

  for (std::size_t i = 0; i < t.entry_count_; ++i) {
    const std::uint8_t* e = p + t.entries_at_ + i * f::kEntrySize;
    // An entry holds the key's offset and length at 0 and 8, and the value's at 16 and 24, counted
    // from the start of the bundle. slot and lookup read them without a test, so a bad one has to
    // be refused here.
    if (!fits(read_u64(e), read_u32(e + 8), size) || !fits(read_u64(e + 16), read_u64(e + 24), size))
      return error("asset bundle entry out of range");
  }
  for (std::size_t i = 0; i < t.hash_count_ + t.page_hash_count_; ++i) {
    const std::uint8_t* h = p + (i < t.hash_count_ ? t.hashes_at_ + i * f::kHashSize
                                                   : t.page_hashes_at_ + (i - t.hash_count_) * f::kHashSize);
    if (!fits(read_u64(h + 8), read_u32(h + 4), size)) return error("asset bundle hash out of range");
  }
  for (std::size_t i = 0; i < t.page_entry_count_; ++i) {
    const std::uint8_t* e = p + t.page_entries_at_ + i * f::kPageEntrySize;
    // The second range counts hash records, not bytes: with four page hashes, first 3 and count 2
    // fail because 2 exceeds 1.
    if (!fits(read_u64(e), read_u32(e + 8), size) ||
        !fits(read_u32(e + 12), read_u32(e + 16), t.page_hash_count_))
      return error("asset bundle page entry out of range");
  }
  return t;
}

std::optional<std::size_t> AssetTable::lookup(std::size_t pairs_at, std::size_t pair_count,
                                              std::size_t entries_at, std::size_t entry_size,
                                              std::size_t entry_count, std::string_view key) const noexcept {
  // Keeps the remainder below from dividing by zero.
  if (pair_count == 0 || entry_count == 0) return std::nullopt;
  const format::KeyHashes h = format::hash_key_bytes(hash_key_, key);
  const std::uint8_t* pair = bytes_.data() + pairs_at + (h.g % pair_count) * format::kPairSize;
  const std::size_t slot =
      format::displace(h, read_u32(pair), read_u32(pair + 4), static_cast<std::uint32_t>(entry_count));
  const std::uint8_t* e = bytes_.data() + entries_at + slot * entry_size;
  const std::string_view stored(reinterpret_cast<const char*>(bytes_.data() + read_u64(e)), read_u32(e + 8));
  // The hash leads to some slot even for a key that was never stored, so this comparison is what
  // tells a hit from a miss.
  if (stored != key) return std::nullopt;
  return slot;
}

// Does the hashing steps of lookup without the comparison. A path not in the bundle still gets a
// slot, so a caller that needs a true match must compare the key that slot returns.
std::optional<std::size_t> AssetTable::slot_of(std::string_view path) const noexcept {
  if (pair_count_ == 0 || entry_count_ == 0) return std::nullopt;
  const format::KeyHashes h = format::hash_key_bytes(hash_key_, path);
  const std::uint8_t* pair = bytes_.data() + pairs_at_ + (h.g % pair_count_) * format::kPairSize;
  return format::displace(h, read_u32(pair), read_u32(pair + 4), static_cast<std::uint32_t>(entry_count_));
}

StoredAsset AssetTable::slot(std::size_t index) const noexcept {
  const std::uint8_t* e = bytes_.data() + entries_at_ + index * format::kEntrySize;
  return {std::string_view(reinterpret_cast<const char*>(bytes_.data() + read_u64(e)), read_u32(e + 8)),
          bytes_.subspan(read_u64(e + 16), read_u64(e + 24))};
}

std::optional<std::span<const std::uint8_t>> AssetTable::find(std::string_view path) const noexcept {
  auto slot_index = lookup(pairs_at_, pair_count_, entries_at_, format::kEntrySize, entry_count_, path);
  if (!slot_index) return std::nullopt;
  return slot(*slot_index).value;
}

// Decompresses into a new buffer on each call. No result means either an unknown path or a stored
// value that does not decode.
std::optional<AssetBytes> AssetTable::get(std::string_view path) const {
  auto stored = find(path);
  if (!stored) return std::nullopt;
  return brotli_decode(*stored);
}

// at is the byte offset of a record, not an index. The record holds kind, text length and text
// offset at 0, 4 and 8.
ScriptHash AssetTable::hash_at(std::size_t at) const noexcept {
  const std::uint8_t* h = bytes_.data() + at;
  return {static_cast<ScriptHashKind>(read_u32(h)),
          std::string_view(reinterpret_cast<const char*>(bytes_.data() + read_u64(h + 8)), read_u32(h + 4))};
}

std::vector<ScriptHash> AssetTable::script_hashes(std::string_view page_path) const {
  std::vector<ScriptHash> out;
  out.reserve(hash_count_);
  for (std::size_t i = 0; i < hash_count_; ++i) out.push_back(hash_at(hashes_at_ + i * format::kHashSize));
  auto page = lookup(page_pairs_at_, page_pair_count_, page_entries_at_, format::kPageEntrySize,
                     page_entry_count_, page_path);
  // A page without an entry of its own still gets the shared hashes, which come first.
  if (page) {
    const std::uint8_t* e = bytes_.data() + page_entries_at_ + *page * format::kPageEntrySize;
    const std::size_t first = read_u32(e + 12), count = read_u32(e + 16);
    for (std::size_t i = first; i < first + count; ++i)
      out.push_back(hash_at(page_hashes_at_ + i * format::kHashSize));
  }
  return out;
}

}  // namespace folian::assets
