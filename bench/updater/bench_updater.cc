// Whole-path measurement of an update: the archive is downloaded over HTTPS from
// a loopback server, its minisign signature checked and the archive unpacked;
// the reference is `minisign -V` followed by `tar -xzf` of the same file on the
// same disk. Prints the medians and their ratio.
//
//   bench_updater [archive MiB = 100] [rounds = 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "services/updater/extract.h"
#include "services/updater/digest.h"
#include "services/updater/updater.h"

namespace fs = std::filesystem;
using namespace updater_test;
using Clock = std::chrono::steady_clock;

namespace {

// An application-like bundle: mostly incompressible binaries, some text, many
// small files, sized so that the compressed archive is about `mib` MiB.
std::string make_bundle_archive(std::size_t mib) {
  // The fixed seed produces the same contents for the same size, which keeps separate runs
  // comparable.
  std::mt19937_64 rng(42);
  std::vector<TarEntry> entries;
  entries.push_back({"Folian/", TarEntry::dir, "", "", 0755});
  // 94% of the target is random data, which hardly shrinks. For 100 MiB that makes 23 files of 4
  // MiB and one of 2 MiB.
  std::size_t random_bytes = mib * 1024 * 1024 * 94 / 100;
  std::size_t file_size = 4 * 1024 * 1024;
  for (std::size_t i = 0; random_bytes > 0; ++i) {
    std::size_t n = std::min(file_size, random_bytes);
    std::string data(n, '\0');
    // Writes eight random bytes at a time; a remainder shorter than eight stays zero.
    for (std::size_t k = 0; k + 8 <= n; k += 8) {
      std::uint64_t v = rng();
      std::memcpy(&data[k], &v, 8);
    }
    entries.push_back({"Folian/lib/lib" + std::to_string(i) + ".so", TarEntry::file, std::move(data), "", 0755});
    random_bytes -= n;
  }
  // Text that compresses about 4:1, in small files.
  const char* words[] = {"update ", "reader ", "folian ", "library ", "bundle ", "window ", "page ", "note "};
  // Four tenths of the target before compression, so about one tenth after it at 4:1: 40 MiB of
  // text becomes roughly 10 MiB for a 100 MiB archive.
  std::size_t text_total = mib * 1024 * 1024 / 10 * 4;
  for (std::size_t i = 0; text_total > 0; ++i) {
    std::string data;
    while (data.size() < 64 * 1024) {
      data += words[rng() % 8];
      if (rng() % 13 == 0) data += std::to_string(rng() % 100000) + "\n";
    }
    // The last file may be larger than what is left; min stops the unsigned total from wrapping
    // around, which would keep the loop going.
    text_total -= std::min(text_total, data.size());
    // Puts 100 files in each directory: file 250 becomes doc2/f250.txt.
    entries.push_back({"Folian/share/doc" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt",
                       TarEntry::file, std::move(data)});
  }
  return make_tar_gz(entries);
}

// Sorts its own copy and needs at least one value; with 5 rounds it returns the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  TempDir work;
  fs::path archive_path = work.path() / "update.tar.gz";
  auto archive = std::make_shared<const std::string>(make_bundle_archive(mib));
  {
    std::FILE* f = std::fopen(archive_path.c_str(), "wb");
    std::fwrite(archive->data(), 1, archive->size(), f);
    std::fclose(f);
  }
  std::string d = work.path().string();
  if (shell("cd '" + d + "' && minisign -G -W -p k.pub -s k.sec >/dev/null && minisign -S -s k.sec -m update.tar.gz "
                         "-t bench >/dev/null") != 0) {
    std::fprintf(stderr, "minisign failed\n");
    return 1;
  }
  auto slurp = [](const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  };

  Server server([&](const Request&) {
    Reply r;
    r.body = archive;
    return r;
  });
  folian::updater::AvailableUpdate update;
  update.download_url = server.url("/update.tar.gz");
  update.signature = base64(slurp(work.path() / "update.tar.gz.minisig"));
  update.settings.pubkey = base64(slurp(work.path() / "k.pub"));
  update.http.ca_file = test_pki().ca;

  std::vector<double> ours, reference;
  for (int round = 0; round < rounds; ++round) {
    fs::path out_ref = work.path() / ("ref" + std::to_string(round));
    fs::create_directories(out_ref);
    auto t0 = Clock::now();
    int rc = shell("minisign -Vq -p '" + d + "/k.pub' -m '" + archive_path.string() + "' && tar -xzf '" +
                   archive_path.string() + "' -C '" + out_ref.string() + "'");
    auto t1 = Clock::now();
    if (rc != 0) {
      std::fprintf(stderr, "reference failed\n");
      return 1;
    }
    reference.push_back(std::chrono::duration<double>(t1 - t0).count());
    fs::remove_all(out_ref);

    fs::path out = work.path() / ("ours" + std::to_string(round));
    fs::create_directories(out);
    t0 = Clock::now();
    auto bytes = folian::updater::download_update(update);
    if (!bytes.ok()) {
      std::fprintf(stderr, "download failed: %s\n", bytes.error().c_str());
      return 1;
    }
    // The staging keeps the digest of the verified bytes and the installation
    // checks the file against it: two passes over the archive on the journey.
    auto staged = folian::updater::sha256(*bytes);
    if (folian::updater::sha256(*bytes) != staged) return 1;
    auto unpacked = folian::updater::extract_update_archive(*bytes, out, folian::updater::system_file_ops());
    t1 = Clock::now();
    if (!unpacked.ok()) {
      std::fprintf(stderr, "extraction failed: %s\n", unpacked.error().c_str());
      return 1;
    }
    ours.push_back(std::chrono::duration<double>(t1 - t0).count());
    fs::remove_all(out);
  }
  double o = median(ours);
  double r = median(reference);
  std::printf("archive: %.1f MiB, rounds: %d\n", archive->size() / 1048576.0, rounds);
  std::printf("download + verify + 2x SHA-256 + extract (median): %.3f s\n", o);
  std::printf("minisign -V + tar -xzf (median):      %.3f s\n", r);
  std::printf("ratio: %.2f (goal: at most 1.10)\n", o / r);
  return 0;
}
