// folian_asset_packer [--quality N] [--window N] [--jobs N] --output BUNDLE FOLDER
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/asset_packer/packer.h"

namespace {

// Returns 2 so that a bad command line can be told from failed work, which exits with 1.
int usage() {
  std::fputs("usage: folian_asset_packer [--quality N] [--window N] [--jobs N] --output BUNDLE FOLDER\n", stderr);
  return 2;
}

// Accepts text only if strtol consumes all of it and the value lies in low..high, so "9x" and an
// empty string both fail. An overflowing number is clamped to the limits of long and then fails
// the range test. On failure out is left untouched.
bool parse_int(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  folian::packer::PackOptions options;
  std::string output, folder;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    int n = 0;
    // A flag that comes last has no value and falls through to usage. So does one whose number is
    // rejected, because its text starts with "--" and cannot pass as the folder. A second folder
    // also ends there.
    if (arg == "--output" && has_value) {
      output = argv[++i];
    } else if (arg == "--quality" && has_value && parse_int(argv[++i], 0, 11, n)) {
      options.quality = n;
    } else if (arg == "--window" && has_value && parse_int(argv[++i], 10, 24, n)) {
      options.window = n;
    } else if (arg == "--jobs" && has_value && parse_int(argv[++i], 0, 1024, n)) {
      options.jobs = static_cast<unsigned>(n);
    } else if (!arg.starts_with("--") && folder.empty()) {
      folder = argv[i];
    } else {
      return usage();
    }
  }
  if (output.empty() || folder.empty()) return usage();

  auto files = folian::packer::collect_folder(folder);
  if (!files) {
    std::fprintf(stderr, "folian_asset_packer: %s\n", files.error().c_str());
    return 1;
  }
  // Taken now because the next call moves the files away.
  const std::size_t count = files->size();
  auto bundle = folian::packer::pack(std::move(*files), options);
  if (!bundle) {
    std::fprintf(stderr, "folian_asset_packer: %s\n", bundle.error().c_str());
    return 1;
  }
  if (auto written = folian::packer::write_file_atomically(output, *bundle); !written) {
    std::fprintf(stderr, "folian_asset_packer: %s\n", written.error().c_str());
    return 1;
  }
  std::printf("packed %zu assets from %s into %zu bytes\n", count, folder.c_str(), bundle->size());
  return 0;
}
