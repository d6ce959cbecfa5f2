#include "services/process/process_service.h"

#include <cstdint>

#include "framework/app.h"
#include "framework/args.h"

namespace folian {

// The reply goes out before the loop is asked to end, so the page still
// receives it while the exit sequence has not begun.
const CommandTable ProcessService::kCommands = {
    decoded_command("exit", CommandThread::main, [](const Invocation& call) { return args::get<std::int32_t>(call, "code"); },
                    [](App& app, Invocation& call, std::int32_t code) {
                      call.reply.ok(nullptr);
                      app.exit(code);
                    }),
    {"restart", CommandThread::main,
     [](App& app, Invocation& call) {
       call.reply.ok(nullptr);
       app.request_restart();
       app.exit(0);
     }},
};

std::unique_ptr<PageService> make_process_service() { return std::make_unique<ProcessService>(); }

}  // namespace folian
