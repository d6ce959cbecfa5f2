/*
 * Turns the text of a program name into a Program, by lower-casing it and scanning a fixed table,
 * and a Program into the name handed to the opener. Each application name, lower-cased, is itself
 * a table key, so it can be read back.
 */
#include "plugins/shell/src/program.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>

namespace folian::shell {

namespace {

struct Named {
  std::string_view name;
  Program program;
};

// Keys must be in lower case, because the lookup compares them exactly with lower-cased text. Two
// keys may share a program, as "chrome" and "google chrome" do.
constexpr Named kNames[] = {
    {"open", Program::Open},         {"start", Program::Start},
    {"xdg-open", Program::XdgOpen},  {"gio", Program::Gio},
    {"gnome-open", Program::GnomeOpen}, {"kde-open", Program::KdeOpen},
    {"wslview", Program::WslView},   {"firefox", Program::Firefox},
    {"chrome", Program::Chrome},     {"google chrome", Program::Chrome},
    {"chromium", Program::Chromium}, {"safari", Program::Safari},
};

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the host's language: Turkish rules would turn
  // the "I" of "FIREFOX" into a dotless letter, and the key would not match.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

Result<Program, Error> program_from_str(std::string_view text) {
  std::string lower = unicode_lower(text);
  for (const auto& n : kNames)
    if (n.name == lower) return n.program;
  return Error::unknown_program_name(std::string(text));
}

std::string_view application_name(Program p) {
  switch (p) {
    case Program::Open: return "open";
    case Program::Start: return "start";
    case Program::XdgOpen: return "xdg-open";
    case Program::Gio: return "gio";
    case Program::GnomeOpen: return "gnome-open";
    case Program::KdeOpen: return "kde-open";
    case Program::WslView: return "wslview";
    case Program::Firefox: return "Firefox";
    case Program::Chrome: return "Google Chrome";
    case Program::Chromium: return "Chromium";
    case Program::Safari: return "Safari";
  }
  return {};
}

}  // namespace folian::shell
