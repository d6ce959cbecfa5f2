#include "main/host.h"

namespace folian {

void handle_run_event(App& app, const RunEvent& event) {
  (void)app;
  (void)event;
}

bool dispatch_command(App& app, Invocation& call) {
  (void)app;
  (void)call;
  return false;
}

}  // namespace folian
