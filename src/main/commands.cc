/*
 * Installs a pending update at the exit event, where a failure is only logged, and passes bare
 * commands to the update dispatcher.
 */
#include "framework/fatal.h"
#include "main/host.h"
#include "main/update.h"

namespace folian {

void handle_run_event(App& app, const RunEvent& event) {
  if (event.kind != RunEventKind::exit) return;
  auto installed = install_pending_update(app);
  if (!installed.ok()) write_stderr_line("failed to install pending update: " + installed.error());
}

bool dispatch_command(App& app, Invocation& call) { return dispatch_update_command(app, call); }

}  // namespace folian
