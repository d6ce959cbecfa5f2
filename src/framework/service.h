// A page service: the one shape of every service that the page reaches through
// the command bridge (the twelve registered by the host, the Shell service and
// the framework's own namespaces).
#pragma once

#include <string>
#include <string_view>

#include "framework/command_table.h"
#include "framework/invocation.h"
#include "framework/json.h"
#include "platform/platform.h"
#include "support/result.h"

namespace folian {

class App;

enum class RunEventKind { ready, exit_requested, exit };

struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;  // exit_requested: the code the loop was asked to end with
};

class PageService {
 public:
  virtual ~PageService() = default;

  // The registered name, which is also the namespace of its commands
  // ("plugin:<name>|<command>").
  virtual std::string_view name() const = 0;

  // Runs during the build, in registration order, with the service's settings
  // entry (JSON null when it has none). A failure stops the build.
  virtual Result<void> setup(App& app, const Json& settings) {
    (void)app;
    (void)settings;
    return success();
  }

  // The service's commands; handle() routes the calls by them by default.
  // nullptr for a service that routes its own calls in handle().
  virtual const CommandTable* commands() const { return nullptr; }

  // Says at once whether the service handles call.command. When it does, it owns
  // call.reply from then on and answers exactly once, now or from a task; when it
  // does not, it leaves call.reply untouched. By default the command table routes.
  virtual bool handle(App& app, Invocation& call) {
    const CommandTable* table = commands();
    return table != nullptr && table->route(app, call);
  }

  // A script injected into every page load (empty: none), wrapped by the bridge.
  virtual std::string page_script() const { return {}; }

  // Every run event, on the main thread.
  virtual void on_run_event(App& app, const RunEvent& event) {
    (void)app;
    (void)event;
  }

  // Every window event (moves, resizes, focus, close requests), on the main thread.
  virtual void on_window_event(App& app, const platform::WindowEvent& event) {
    (void)app;
    (void)event;
  }

  // Exit work, run on the main thread in registration order when the loop ends.
  virtual void exit(App& app) { (void)app; }
};

}  // namespace folian
