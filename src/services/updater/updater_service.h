// The page service "updater": its settings, the page's "check" command, and the
// operations the host's update delivery calls (build, check, download with
// verification, installation with the administrator step on the main thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "framework/service.h"
#include "services/updater/updater.h"

namespace folian {
class App;
}

namespace folian::updater {

// What every build of this service starts from. The defaults are the running
// host's; tests point them at their own bundle, authority and file system.
struct UpdaterServiceOptions {
  UpdaterEnvironment environment;  // current_version is always the application's
  InstallEnvironment install;      // run_on_main_thread is always the application's
};

// Per-call options of the check command (the page sends none of them).
struct CheckOptions {
  std::vector<Header> headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  std::optional<std::string> target;  // replaces the platform key and "{{target}}"
  bool allow_downgrades = false;
};

class UpdaterService final : public PageService {
 public:
  explicit UpdaterService(UpdaterServiceOptions options = {});
  UpdaterService(const UpdaterService&) = delete;
  UpdaterService& operator=(const UpdaterService&) = delete;

  std::string_view name() const override { return "updater"; }
  Result<void> setup(App& app, const Json& settings) override;
  const CommandTable* commands() const override { return &commands_; }

  // An updater for one check, from the settings read at start-up.
  Result<Updater> build(App& app, const CheckOptions& options = {}) const;
  const UpdaterSettings& settings() const { return settings_; }
  const UpdaterServiceOptions& options() const { return options_; }

 private:
  CommandTable make_commands();
  void check(App& app, Invocation& call, CheckOptions options) const;

  UpdaterServiceOptions options_;
  UpdaterSettings settings_;
  CommandTable commands_ = make_commands();
};

// The factory the host registers (fifth, under "updater").
std::unique_ptr<PageService> make_updater_service(UpdaterServiceOptions options = {});

// The registered service, or null when the application has none.
UpdaterService* find_updater_service(App& app);

// Builds an updater with no per-call options, as the menu's check does.
Result<Updater> build_updater(App& app);

// Installs verified archive bytes for a record: the service's file system and
// privileged runner, the administrator step handed to the main thread (run in
// place when the caller is the main thread).
// A caller may hand the administrator step to the main thread its own way.
using MainThreadHandoff = std::function<Result<void>(const std::function<Result<void>()>&)>;
Result<void> install_update(App& app, const AvailableUpdate& update, std::span<const std::uint8_t> bytes,
                            MainThreadHandoff handoff = {});

// Runs an installation's step on the main thread and waits for its outcome: in
// place when called there, else handed over by `hand_over` (the app's
// run_on_main when none is given). Work dropped unrun fails the step.
Result<void> run_step_on_main(App& app, const std::function<Result<void>()>& step,
                              const std::function<void(std::function<void()>)>& hand_over = {});

}  // namespace folian::updater
