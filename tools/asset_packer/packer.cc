/*
 * Turns a folder into one byte vector and puts it on disk. Files are read under "/"-rooted keys,
 * compressed on worker threads, and placed by a perfect hash that gives each key its own slot. The
 * bundle is then laid out as header, displacement pairs, entries in slot order, script hash
 * records and finally the data those records point to. Sorted keys and a seeded key generator keep
 * the layout independent of directory order and thread timing. Offsets are computed before the
 * data is appended, so both passes must walk the slots in the same order.
 */
#include "tools/asset_packer/packer.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "config/assets/format.h"

namespace folian::packer {
namespace {

namespace fs = std::filesystem;

// Low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Advances the caller's state on each call, so successive attempts get different hash keys while
// the same seed repeats the same sequence.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Tries one hash key; an empty result when some bucket finds no displacement.
std::optional<PerfectHash> try_hash_key(const std::vector<std::string_view>& keys, std::uint64_t hash_key) {
  // The caller has already handled an empty key list, so n and bucket_count are at least 1 and the
  // modulo below is defined.
  const auto n = static_cast<std::uint32_t>(keys.size());
  // Rounds up: 11 keys give (11 + 4) / 5 = 3 buckets.
  const std::uint32_t bucket_count = (n + 4) / 5;  // five keys per pair on average
  std::vector<assets::format::KeyHashes> hashes;
  hashes.reserve(n);
  for (auto key : keys) hashes.push_back(assets::format::hash_key_bytes(hash_key, key));

  std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
  for (std::uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<std::uint32_t> order(bucket_count);
  for (std::uint32_t b = 0; b < bucket_count; ++b) order[b] = b;
  // Largest buckets first, while the table is still empty enough to place them.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  PerfectHash result;
  result.hash_key = hash_key;
  result.pairs.assign(bucket_count, {0, 0});
  result.slots.assign(n, 0);
  // Cannot collide with a key index, because build_perfect_hash refuses lists of this length or
  // longer.
  constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> owner(n, kFree);
  // A slot counts as taken in this attempt only if its stamp equals the current generation, which
  // saves clearing the array for every pair tried. Generation is raised before its first use, so
  // the initial zeros never match.
  std::vector<std::uint64_t> tried(n, 0);  // generation stamps of the current attempt
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> placed;

  for (std::uint32_t b : order) {
    const auto& bucket = buckets[b];
    // An empty bucket keeps its {0, 0} pair, so that a pair's position remains its bucket number.
    if (bucket.empty()) continue;
    bool found = false;
    // Searches up to n * n pairs for one that sends the whole bucket to free slots.
    for (std::uint32_t d1 = 0; d1 < n && !found; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !found; ++d2) {
        ++generation;
        placed.clear();
        bool clash = false;
        for (std::uint32_t k : bucket) {
          const std::uint32_t slot = assets::format::displace(hashes[k], d1, d2, n);
          // The slot is either held by a bucket placed earlier or already claimed by another key
          // of this bucket under the same pair.
          if (owner[slot] != kFree || tried[slot] == generation) {
            clash = true;
            break;
          }
          tried[slot] = generation;
          placed.push_back(slot);
        }
        if (clash) continue;
        // Slots are claimed only once the whole bucket fits, so a failed pair leaves nothing to
        // undo. placed runs parallel to bucket.
        for (std::size_t i = 0; i < bucket.size(); ++i) {
          owner[placed[i]] = bucket[i];
          result.slots[bucket[i]] = placed[i];
        }
        result.pairs[b] = {d1, d2};
        found = true;
      }
    }
    // Earlier buckets are not moved to make room; the caller starts over with another hash key.
    if (!found) return std::nullopt;
  }
  // All n keys now have distinct slots among n, so no slot is left empty. pack relies on this when
  // it inverts the mapping.
  return result;
}

}  // namespace

Result<std::vector<InputFile>> collect_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return error("not a folder: " + folder.string());
  std::vector<InputFile> files;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return error("cannot read " + folder.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return error("cannot read " + folder.string() + ": " + ec.message());
    if (!it->is_regular_file(ec)) continue;
    const fs::path rel = it->path().lexically_relative(folder);
    std::string key;
    // For folder "web", the file "web/js/a.js" gets the key "/js/a.js".
    for (const auto& part : rel) key += "/" + part.string();
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return error("cannot open " + it->path().string());
    InputFile file{std::move(key), std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})};
    if (in.bad()) return error("cannot read " + it->path().string());
    files.push_back(std::move(file));
  }
  // Directory iteration has no specified order.
  std::sort(files.begin(), files.end(), [](const InputFile& a, const InputFile& b) { return a.key < b.key; });
  return files;
}

Result<PerfectHash> build_perfect_hash(const std::vector<std::string_view>& keys, std::uint64_t seed) {
  if (keys.empty()) return PerfectHash{};
  if (keys.size() >= std::numeric_limits<std::uint32_t>::max()) return error("too many assets");
  std::uint64_t rng = seed;
  // Identical keys hash alike under every hash key and always clash, so they use up all the
  // attempts and end in the error below.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (auto found = try_hash_key(keys, splitmix64(rng))) return std::move(*found);
  }
  return error("no perfect hash found for the asset keys (are two keys the same?)");
}

std::string script_hash_source(std::span<const std::uint8_t> text) {
  std::vector<std::uint8_t> lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only when an LF follows; a lone CR stays. "a\r\nb" is hashed as "a\nb".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf.push_back(text[i]);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(lf.data(), lf.size(), digest, &digest_len, EVP_sha256(), nullptr);
  // Base64 takes 4 characters per 3 bytes, rounded up, and EVP_EncodeBlock adds a terminating NUL.
  // The 32-byte digest yields 44 characters.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int b64_len = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(b64_len)) + "'";
}

// An empty result means failure. It cannot be mistaken for an empty file, whose Brotli stream
// still has at least one byte.
std::vector<std::uint8_t> brotli_encode(std::span<const std::uint8_t> data, int quality, int window) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()));
  if (out.empty()) out.resize(data.size() + 1024);  // sizes too large for the bound's formula
  // Holds the buffer's capacity going in and the length of the stream coming out.
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, data.size(), data.data(), &out_size,
                             out.data()))
    return {};
  out.resize(out_size);
  return out;
}

Result<std::vector<std::uint8_t>> pack(std::vector<InputFile> files, const PackOptions& options) {
  namespace f = assets::format;
  // Sorts again so that the caller's order does not matter, and so that equal keys become
  // neighbours for the duplicate test.
  std::sort(files.begin(), files.end(), [](const InputFile& a, const InputFile& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < files.size(); ++i)
    if (files[i].key == files[i - 1].key) return error("duplicate asset key " + files[i].key);
  for (const auto& file : files)
    if (file.key.size() > std::numeric_limits<std::uint32_t>::max()) return error("asset key too long");

  // Compress in parallel: every file is independent, and the large ones dominate.
  std::vector<std::vector<std::uint8_t>> stored(files.size());
  // fetch_add hands each index to exactly one worker, so no two threads write the same element of
  // stored and no lock is needed.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  unsigned jobs = options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  // No more threads than files: 3 files on 8 hardware threads start 3. With no files a single
  // worker starts and finds nothing to do.
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, std::max<std::size_t>(files.size(), 1)));
  {
    // The jthreads join when this vector leaves the inner scope. Only after that may failed and
    // stored be read.
    std::vector<std::jthread> workers;
    for (unsigned j = 0; j < jobs; ++j) {
      workers.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
          stored[i] = brotli_encode(files[i].bytes, options.quality, options.window);
          if (stored[i].empty()) failed = true;
        }
      });
    }
  }
  if (failed) return error("brotli compression failed");

  std::vector<std::string> script_hashes;
  for (const auto& file : files) {
    // Hashes the original bytes, not the compressed stream, in key order.
    if (file.key.ends_with(".js")) script_hashes.push_back(script_hash_source(file.bytes));
  }

  std::vector<std::string_view> keys;
  keys.reserve(files.size());
  for (const auto& file : files) keys.push_back(file.key);
  FOLIAN_TRY(PerfectHash hash, build_perfect_hash(keys, options.seed));
  // Inverts the key-to-slot mapping, since entries and data are written by slot.
  std::vector<std::size_t> by_slot(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) by_slot[hash.slots[i]] = i;

  // Size of everything before the variable-length data, and so the offset of the first key. Any
  // field added to the output below has to be counted here too, or every stored offset shifts.
  const std::uint64_t tables = f::kHeaderSize + hash.pairs.size() * f::kPairSize +
                               files.size() * f::kEntrySize + script_hashes.size() * f::kHashSize;
  std::uint64_t total = tables;
  for (std::size_t i = 0; i < files.size(); ++i) total += files[i].key.size() + stored[i].size();
  for (const auto& s : script_hashes) total += s.size();

  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), f::kMagic.begin(), f::kMagic.end());
  put_u32(out, f::kVersion);
  put_u32(out, static_cast<std::uint32_t>(files.size()));
  // The pairs place the keys correctly only under the hash key they were found with.
  put_u64(out, hash.hash_key);
  put_u32(out, static_cast<std::uint32_t>(hash.pairs.size()));
  put_u32(out, static_cast<std::uint32_t>(script_hashes.size()));
  put_u32(out, 0);  // the per-page map is empty: no pairs,
  put_u32(out, 0);  // no entries,
  put_u32(out, 0);  // no hashes
  put_u32(out, 0);
  for (auto [d1, d2] : hash.pairs) {
    put_u32(out, d1);
    put_u32(out, d2);
  }
  // Runs ahead of the data not yet written. If tables were 200, a 5-byte key with a 40-byte stream
  // would put the key at 200, the stream at 205 and the next slot's key at 245.
  std::uint64_t at = tables;
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    const std::size_t i = by_slot[slot];
    put_u64(out, at);
    put_u32(out, static_cast<std::uint32_t>(files[i].key.size()));
    put_u32(out, 0);
    at += files[i].key.size();
    put_u64(out, at);
    put_u64(out, stored[i].size());
    at += stored[i].size();
  }
  for (const auto& s : script_hashes) {
    put_u32(out, 0);  // kind: script
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    put_u64(out, at);
    at += s.size();
  }
  // Must append in the order in which at advanced above: key then stream for each slot, then the
  // script hashes.
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    const std::size_t i = by_slot[slot];
    out.insert(out.end(), files[i].key.begin(), files[i].key.end());
    out.insert(out.end(), stored[i].begin(), stored[i].end());
  }
  for (const auto& s : script_hashes) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The temporary name extends the target's own path, which keeps both in one folder for the rename.
// The process id keeps two processes writing the same target from sharing a temporary file. A
// failed write leaves whatever was at path as it was.
Result<void> write_file_atomically(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const fs::path temp = path.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return error("cannot create " + temp.string());
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Pushes buffered bytes out now, so that a write error shows in the stream state before the
    // rename.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      fs::remove(temp, ignored);
      return error("cannot write " + temp.string());
    }
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return error("cannot rename to " + path.string());
  }
  return success();
}

}  // namespace folian::packer
