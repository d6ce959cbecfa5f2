#include "services/process/process_service.h"

#include <cstdint>

#include "framework/app.h"
#include "framework/args.h"

namespace folian {

bool ProcessService::handle(App& app, Invocation& call) {
  if (call.command == "restart") {
    // The reply goes out before the loop is asked to end, so the page still
    // receives it while the exit sequence has not begun.
    call.reply.ok(nullptr);
    app.request_restart();
    app.exit(0);
    return true;
  }
  if (call.command == "exit") {
    auto code = args::get<std::int32_t>(call, "code");
    if (!code.ok()) {
      call.reply.fail(code.error());
      return true;
    }
    call.reply.ok(nullptr);
    app.exit(code.value());
    return true;
  }
  return false;
}

std::unique_ptr<PageService> make_process_service() { return std::make_unique<ProcessService>(); }

}  // namespace folian
