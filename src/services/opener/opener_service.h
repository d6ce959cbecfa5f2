// The link opener "opener": hands URLs and paths that its scope admits to the
// system's opener program (or to a program the call names), shows items in the
// file manager, and injects the click script that sends cross-origin links the
// page opens in a new tab to the system's browser.
//
// The opener program is the configuration's setting (xdg-open here; test
// builds point it at a recording stub). It is started directly with the target
// as its one argument, never through a shell, and not waited for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/access/permissions.h"
#include "framework/service.h"
#include "services/fs/fs_service.h"
#include "support/glob.h"

namespace folian {

// Which named program ("with") a scope entry admits. Without a rule an entry
// admits only calls that name no program.
struct OpenerProgramRule {
  enum class Kind { none, any, named };
  Kind kind = Kind::none;
  std::string program;

  bool admits(const std::optional<std::string>& with) const;
};

// One value of the opener scope: {"url": glob} or {"path": glob}, with an
// optional program rule under "app" (true: any program, false: none, a text:
// that program). A URL glob matches the whole URL text, letter case counting,
// "*" matching any run of characters ("/" included); a path glob is the file
// scope's (base-folder variables expanded).
struct OpenerScopeEntry {
  std::optional<LabelGlob> url;
  std::optional<FsScopeEntry> path;
  OpenerProgramRule program;
};

struct OpenerScope {
  std::vector<OpenerScopeEntry> allow;
  std::vector<OpenerScopeEntry> deny;
};

Result<OpenerScopeEntry> make_opener_scope_entry(const access::ScopeValue& value, const std::string& identifier);

// Deny entries win; otherwise an allow entry must match.
bool opener_url_allowed(const OpenerScope& scope, std::string_view url, const std::optional<std::string>& with);
bool opener_path_allowed(const OpenerScope& scope, std::string_view path, const std::optional<std::string>& with);

// "Not allowed to open url <url>" (+ " with <program>").
std::string not_allowed_url_message(std::string_view url, const std::optional<std::string>& with);
std::string not_allowed_path_message(std::string_view path, const std::optional<std::string>& with);

// The program and its one argument. A target that begins with "-" is passed as
// "./" + target, so no program ever reads it as an option.
std::vector<std::string> opener_command(const std::string& opener, std::string_view target,
                                        const std::optional<std::string>& with);

// The page script body: the click listener on the window.
std::string opener_click_script();

class OpenerService final : public PageService {
 public:
  // The call's scope: the global "opener" entries and the matched grants'
  // command scopes. By default taken from the application's access authority.
  using ScopeProvider = std::function<Result<OpenerScope>(App&, const Invocation&)>;

  explicit OpenerService(bool open_links_on_click = true, ScopeProvider provider = {})
      : click_script_(open_links_on_click), provider_(std::move(provider)) {}
  OpenerService(const OpenerService&) = delete;
  OpenerService& operator=(const OpenerService&) = delete;

  std::string_view name() const override { return "opener"; }
  // Takes the opener program from the configuration.
  Result<void> setup(App& app, const Json& settings) override;
  const CommandTable* commands() const override { return &commands_; }
  std::string page_script() const override { return click_script_ ? opener_click_script() : std::string(); }

  const std::string& opener_program() const { return opener_; }

 private:
  Result<OpenerScope> scope(App& app, const Invocation& call) const;
  Result<void> open_target(App& app, const Invocation& call, bool url) const;
  Result<void> reveal_item_in_dir(const Invocation& call) const;
  CommandTable make_commands();

  bool click_script_;
  ScopeProvider provider_;
  std::string opener_ = "xdg-open";
  CommandTable commands_ = make_commands();
};

// The link opener as the host registers it: with its click script switched on.
std::unique_ptr<PageService> make_opener_service(bool open_links_on_click = true);

}  // namespace folian
