#include "plugins/shell/src/opener.h"

#include <cerrno>

#include "plugins/shell/src/process/command.h"
#include "platform/system.h"

namespace folian::shell {

std::string_view program_executable(Program p) {
  switch (p) {
    case Program::Open: return "open";
    case Program::Start: return "start";
    case Program::XdgOpen: return "xdg-open";
    case Program::Gio: return "gio";
    case Program::GnomeOpen: return "gnome-open";
    case Program::KdeOpen: return "kde-open";
    case Program::WslView: return "wslview";
    case Program::Firefox: return "firefox";
    case Program::Chrome: return "google-chrome";
    case Program::Chromium: return "chromium";
    case Program::Safari: return "safari";
  }
  return {};
}

std::vector<std::string> opener_argv(std::string_view opener, std::string_view target, std::optional<Program> with) {
  std::string program = with ? std::string(program_executable(*with)) : std::string(opener);
  return {std::move(program), platform::opener_argument(target)};
}

Result<void, IoError> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return IoError::from_errno(EINVAL);
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return IoError::nul_byte();
  if (int err = platform::start_detached(argv)) return IoError::from_errno(err);
  return {};
}

Result<void, ScopeError> open_with_scope(const OpenScope& scope, std::string_view opener, std::string_view target,
                                          std::optional<Program> with) {
  if (scope.pattern && !scope.pattern->search(target)) return ScopeError::validation(0, scope.pattern->text());
  auto started = start_detached(opener_argv(opener, target, with));
  if (!started.ok()) return ScopeError::io(std::move(started).take_error());
  return {};
}

}  // namespace folian::shell
