/*
 * Hands the host's commands to the update code and, once the exit event arrives, installs a staged
 * update.
 */
#include "framework/fatal.h"
#include "main/host.h"
#include "main/update.h"

namespace folian {

void handle_run_event(App& app, const RunEvent& event) {
  if (event.kind != RunEventKind::exit) return;
  install_pending_update_at_exit(app);
}

bool dispatch_command(App& app, Invocation& call) { return dispatch_update_command(app, call); }

}  // namespace folian
