// The host's entry: start-up, the registration of the page services and exit.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "config/configuration.h"
#include "framework/app.h"
#include "platform/platform.h"

namespace folian {

// What an executable embeds: its configuration text and its packed asset table.
struct EmbeddedInputs {
  std::string_view config_json;
  std::span<const unsigned char> assets;
};

using PlatformFactory = std::function<std::unique_ptr<platform::Platform>()>;

// Builds the context from the embedded inputs: configuration, permission tables
// and asset table. Runs on the context thread.
Result<ApplicationContext> build_application_context(const EmbeddedInputs& inputs);

// Runs the host and returns the process's exit status.
int host_main(int argc, char** argv, const EmbeddedInputs& inputs, const PlatformFactory& make_platform);

// Runs fn on a thread with an 8 MiB stack and waits for it. A thread that cannot
// be made is a fatal stop "unable to create thread with 8MiB stack: <error>".
void run_on_context_thread(const std::function<void()>& fn);

// The run-event handler: at exit, installs a staged update.
void handle_run_event(App& app, const RunEvent& event);

// The handler of the host's own bare command names.
bool dispatch_command(App& app, Invocation& call);

}  // namespace folian
