#include "services/framework_ns/resources_ns.h"

#include "framework/app.h"
#include "framework/args.h"

namespace folian {

std::string invalid_resource_message(ResourceId rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

const CommandTable* ResourcesNamespace::commands() const {
  // Ids name entries of the calling web view's table, whatever their kind; a
  // command still working on the object keeps it until it is done (an open
  // file is closed when the last user lets go of it).
  static const CommandTable kCommands = {
      decoded_command("close", CommandThread::main,
                      [](const Invocation& call) { return args::get<ResourceId>(call, "rid"); },
                      [](App& app, Invocation& call, ResourceId rid) {
                        if (!app.webview_resources(call.webview_label).close(rid))
                          return call.reply.fail(invalid_resource_message(rid));
                        call.reply.ok(nullptr);
                      }),
  };
  return &kCommands;
}

}  // namespace folian
