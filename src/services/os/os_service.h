// The operating-system facts service "os": the host's facts injected into
// every page as a read-only global, and the two commands "hostname" and
// "locale", answered at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/service.h"
#include "platform/system.h"

namespace folian {

// The page script body: defines the facts global on the window with default
// attributes (not writable, enumerable or configurable), holding eol, os_type,
// platform, family, version, arch and exe_extension in that order.
std::string os_facts_script(const platform::OsFacts& facts);

// A POSIX locale name ("en_US.UTF-8@euro") as a language tag ("en-US"); none
// for an empty name and for the neutral "C" and "POSIX" locales.
std::optional<std::string> language_tag_from_locale(std::string_view locale);

// The machine's host name, with byte sequences that are not UTF-8 replaced by
// U+FFFD.
std::string host_name();

// The user's preferred locale as a language tag, from the locale settings of
// the environment as GLib reads them; none when only the neutral locale is set.
std::optional<std::string> preferred_locale();

class OsService final : public PageService {
 public:
  // The facts are taken once, here, and the script never changes afterwards.
  explicit OsService(const platform::OsFacts& facts = platform::os_facts());

  std::string_view name() const override { return "os"; }
  const CommandTable* commands() const override { return &kCommands; }
  std::string page_script() const override { return script_; }

 private:
  static const CommandTable kCommands;
  std::string script_;
};

std::unique_ptr<PageService> make_os_service();

}  // namespace folian
