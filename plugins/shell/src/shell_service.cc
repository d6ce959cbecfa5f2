#include "plugins/shell/src/shell_service.h"

#include "framework/app.h"
#include "framework/names.h"
#include "plugins/shell/src/commands.h"
#include "plugins/shell/src/opener.h"

namespace folian::shell {

Shell::Shell(App& a, OpenScope scope, std::string opener_program, std::optional<std::vector<std::string>> bins)
    : app(a),
      children(std::make_shared<ChildTable>()),
      open_scope(std::move(scope)),
      opener(std::move(opener_program)),
      external_bin(std::move(bins)),
      stopped(std::make_shared<std::atomic<bool>>(false)) {}

Shell::~Shell() { stopped->store(true); }

std::string link_click_script() {
  // One listener on the body serves links added later too. Only the nearest
  // link of the click is judged. The invoke runs inside a promise executor so
  // that a missing bridge rejects that promise and the default action is
  // still prevented.
  std::string bridge(kPageBridge);
  return R"JS("use strict";
var prefixes = ["http://", "https://", "mailto:", "tel:"];
var attach = function () {
  var body = document.querySelector("body");
  if (!body) return;
  body.addEventListener("click", function (event) {
    for (var el = event.target; el; el = el.parentElement) {
      if (typeof el.matches !== "function" || !el.matches("a")) continue;
      var href = el.href;
      if (typeof href === "string" && href !== "" &&
          prefixes.some(function (p) { return href.startsWith(p); }) &&
          el.target === "_blank" && el.dataset && el.dataset.openOnDesktop) {
        new Promise(function (resolve) {
          resolve(window[")JS" + bridge + R"JS("].invoke("plugin:shell|open", { path: href }));
        });
        event.preventDefault();
      }
      return;
    }
  });
};
if (document.readyState === "complete" || document.readyState === "interactive") {
  attach();
} else {
  window.addEventListener("DOMContentLoaded", attach, true);
})JS";
}

Result<void> setup_shell_service(App& app, const std::optional<Config>& settings, const ShellOptions& options) {
  Config config = settings ? *settings : Config{};
  FOLIAN_TRY(OpenScope scope, open_scope(config.open));
  // The state manager keeps one value per type: a state that is there already
  // stays, and this one is dropped.
  if (app.states().try_get<Shell>()) return success();
  std::string opener = options.opener;
  if (opener.empty()) opener = app.config().opener_program;
  if (opener.empty()) opener = std::string(kDefaultOpener);
  app.states().manage<Shell>(std::make_shared<Shell>(app, std::move(scope), std::move(opener), options.external_bin));
  return success();
}

void kill_children_on_exit(App& app, const RunEvent& event) {
  if (event.kind != RunEventKind::exit) return;
  Shell* shell = app.states().try_get<Shell>();
  if (!shell) return;
  // The lock is held only for the swap; each child is released right after
  // its kill, which closes our end of its input and so ends its writes.
  std::vector<ChildInput> inputs;
  for (CommandChild& child : shell->children->take_all()) {
    inputs.push_back(child.input());
    (void)std::move(child).kill();
  }
  // The writes that were waiting answer from their writers' threads; that
  // takes no child's help once the inputs are closed, and it must be over
  // before the application those answers go to is gone.
  for (const ChildInput& input : inputs) input.wait_answered();
}

Result<void> ShellService::setup(App& app, const Json& settings) {
  FOLIAN_TRY(std::optional<Config> config, read_shell_config(settings));
  return setup_shell_service(app, config, options_);
}

const CommandTable* ShellService::commands() const { return &shell_commands(); }

bool ShellService::handle(App& app, Invocation& call) { return dispatch_shell_command(app, call); }

std::unique_ptr<PageService> init(ShellOptions options) { return std::make_unique<ShellService>(std::move(options)); }

}  // namespace folian::shell

namespace folian {
std::unique_ptr<PageService> make_shell_service() { return shell::init(); }
}  // namespace folian
