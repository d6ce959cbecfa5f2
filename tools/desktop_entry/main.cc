// Writes the desktop entry of an installed host from the configuration that the
// host embeds, so the install step copies no name, identifier or scheme of its
// own: folian_desktop_entry CONFIG.json INSTALLED-EXECUTABLE OUTPUT.desktop
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "services/deep_link/desktop_entry.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CONFIG.json INSTALLED-EXECUTABLE OUTPUT.desktop\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto context = folian::parse_application_context(text);
  if (!context.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], context.error().c_str());
    return 1;
  }
  auto entry = folian::desktop_entry_for(context.value(), argv[2]);
  if (!entry.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], entry.error().c_str());
    return 1;
  }
  auto written = folian::write_desktop_entry(argv[3], entry.value());
  if (!written.ok()) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
