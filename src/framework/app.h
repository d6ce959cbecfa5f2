// The application handle that services, hooks and tasks receive.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.h"
#include "framework/resources.h"
#include "framework/runtime.h"
#include "framework/service.h"
#include "framework/state.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace folian {

class App;
using MenuListener = std::function<void(App&, const std::string& item_id)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;
using SetupHook = std::function<Result<void>(App&)>;
// The host's handler of bare command names: true when it took the call.
using CommandDispatcher = std::function<bool(App&, Invocation&)>;

class App {
 public:
  App(ApplicationContext context, platform::Platform& platform, std::string invoke_key);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const ApplicationContext& context() const { return context_; }
  const BuiltInConfiguration& config() const { return context_.config; }
  platform::Platform& platform() { return platform_; }
  StateManager& states() { return states_; }
  template <class T>
  T& state() const {
    return states_.get<T>();
  }
  TaskRuntime& runtime() { return *runtime_; }
  // Runs fn on the main thread (at once when already there is not assumed: it is queued).
  void run_on_main(std::function<void()> fn) { platform_.post(std::move(fn)); }

  // The application's folders for its identifier.
  Result<platform::AppFolders> folders() const { return platform::app_folders(context_.config.identifier); }

  const std::string& invoke_key() const { return invoke_key_; }

  // Windows and web views by label.
  platform::Window* window(std::string_view label) { return platform_.window(label); }

  ResourceTable& resources() { return app_resources_; }
  ResourceTable& window_resources(const std::string& label);
  ResourceTable& webview_resources(const std::string& label);

  // Page services in registration order.
  const std::vector<std::unique_ptr<PageService>>& services() const { return services_; }
  PageService* service(std::string_view name) const;

  CommandDispatcher& command_dispatcher() { return dispatcher_; }

  void add_menu_listener(MenuListener listener);

  // Ends the event loop; the exit sequence then runs. The code becomes the
  // process's status unless a restart was requested.
  void exit(int code);
  void request_restart() { restart_requested_ = true; }
  bool restart_requested() const { return restart_requested_; }

  // Runs the loop with the handler, then the exit sequence. Returns the status
  // to end the process with (after a requested restart was started: 0).
  int run(RunEventHandler handler);

 private:
  friend class Builder;
  void dispatch_menu_item(const std::string& id);
  void on_exit_requested();
  void deliver_run_event(const RunEvent& event);
  int exit_sequence();

  ApplicationContext context_;
  platform::Platform& platform_;
  std::string invoke_key_;
  StateManager states_;
  std::unique_ptr<TaskRuntime> runtime_;
  std::vector<std::unique_ptr<PageService>> services_;
  SetupHook setup_hook_;
  CommandDispatcher dispatcher_;
  RunEventHandler run_handler_;

  std::mutex resources_mutex_;
  ResourceTable app_resources_;
  std::map<std::string, std::unique_ptr<ResourceTable>> window_resources_;
  std::map<std::string, std::unique_ptr<ResourceTable>> webview_resources_;

  std::vector<MenuListener> menu_listeners_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_requested_{false};
  bool menu_fatal_ = false;
  bool exiting_ = false;
};

}  // namespace folian
