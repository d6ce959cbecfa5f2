// The Shell service "shell": its state, the page service that the host
// registers, the set-up and exit hooks, and the link-click script that sends
// the links the page marks for the desktop to the open command.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/service.h"
#include "plugins/shell/src/child_table.h"
#include "plugins/shell/src/settings.h"

namespace folian {
class App;
}

namespace folian::shell {

// What the service is built with beyond its settings entry.
struct ShellOptions {
  // The program that opens a target with the system's default application;
  // empty: the configuration's opener, else kDefaultOpener.
  std::string opener;
  // The external binaries that a sidecar call may name, in their configured
  // order; none: no sidecar is allowed.
  std::optional<std::vector<std::string>> external_bin;
};

// The service's state, one per application.
struct Shell {
  Shell(App& app, OpenScope scope, std::string opener, std::optional<std::vector<std::string>> external_bin);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  App& app;
  std::shared_ptr<ChildTable> children;
  OpenScope open_scope;
  std::string opener;
  std::optional<std::vector<std::string>> external_bin;
  // Set when the state goes away with the application: event forwarding that
  // is still retrying stops instead of reaching a page that no longer exists.
  std::shared_ptr<std::atomic<bool>> stopped;
};

// The link-click script (the body only; the bridge wraps it in a function).
std::string link_click_script();

// Builds and registers the Shell state. A state registered already stays.
Result<void> setup_shell_service(App& app, const std::optional<Config>& settings, const ShellOptions& options);

// On the exit event only: takes every spawned child out of the table and kills
// it, ignoring failures, without waiting for any of them.
void kill_children_on_exit(App& app, const RunEvent& event);

class ShellService final : public PageService {
 public:
  explicit ShellService(ShellOptions options = {}) : options_(std::move(options)) {}

  std::string_view name() const override { return "shell"; }
  Result<void> setup(App& app, const Json& settings) override;
  const CommandTable* commands() const override;
  bool handle(App& app, Invocation& call) override;
  std::string page_script() const override { return link_click_script(); }
  void on_run_event(App& app, const RunEvent& event) override { kill_children_on_exit(app, event); }
  void exit(App& app) override { kill_children_on_exit(app, RunEvent{RunEventKind::exit}); }

 private:
  ShellOptions options_;
};

// The service as the host registers it (fourth, after the single-instance
// guard, the local asset server and the deep-link receiver).
std::unique_ptr<PageService> init(ShellOptions options = {});

}  // namespace folian::shell

namespace folian {
std::unique_ptr<PageService> make_shell_service();
}
