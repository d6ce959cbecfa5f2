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
#include "framework/events.h"
#include "framework/resources.h"
#include "framework/runtime.h"
#include "framework/service.h"
#include "framework/state.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace folian {

class App;
class Bridge;
class ChannelDataQueue;
class ChannelRegistry;
class EventRegistry;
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
  // An exception that ends fn is answered to the calls fn held (run_and_release).
  void run_on_main(std::function<void()> fn) {
    platform_.post([fn = std::move(fn)]() mutable { run_and_release(fn); });
  }
  // The same, but fn is skipped when the application is gone by the time the
  // main thread gets to it (work queued by replies and channels that outlive it).
  void run_on_main_while_alive(std::function<void()> fn) {
    platform_.post([alive = alive_, fn = std::move(fn)]() mutable {
      if (alive->load()) run_and_release(fn);
    });
  }

  // The application's folders for its identifier.
  Result<platform::AppFolders> folders() const { return platform::app_folders(context_.config.identifier); }

  const std::string& invoke_key() const { return invoke_key_; }

  // Windows and web views by label.
  platform::Window* window(std::string_view label) { return platform_.window(label); }

  ResourceTable& resources() { return app_resources_; }
  ResourceTable& webview_resources(const std::string& label);

  // Page services in registration order.
  const std::vector<std::unique_ptr<PageService>>& services() const { return services_; }
  PageService* service(std::string_view name) const;

  CommandDispatcher& command_dispatcher() { return dispatcher_; }

  // The page service or built-in namespace that answers "plugin:<ns>|...".
  PageService* namespace_service(std::string_view ns) const;

  // Events to and from the pages and the host's own listeners.
  Events& events();
  EventRegistry& event_registry() { return *events_; }
  // The command bridge and the queue of channel messages waiting for a fetch.
  Bridge& bridge() { return *bridge_; }
  ChannelDataQueue& channel_queue() { return *channel_queue_; }
  // The live channels, which let go of a page that went away.
  const std::shared_ptr<ChannelRegistry>& channel_registry() { return channel_registry_; }

  // Evaluates a script in the web view with this label. On the main thread the
  // result is the web view's; from another thread the script is handed to the
  // main thread (in order) and the result is success.
  Result<void> evaluate_in(std::string_view webview_label, std::string script);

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
  platform::PlatformHooks bridge_hooks();

  ApplicationContext context_;
  platform::Platform& platform_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::string invoke_key_;
  StateManager states_;
  std::unique_ptr<TaskRuntime> runtime_;
  std::vector<std::unique_ptr<PageService>> services_;
  // The framework's own namespaces ("event", the bridge's channel namespace and
  // those added with Builder::add_builtin), consulted after the page services.
  std::vector<std::unique_ptr<PageService>> builtins_;
  std::unique_ptr<EventRegistry> events_;
  std::unique_ptr<ChannelDataQueue> channel_queue_;
  std::shared_ptr<ChannelRegistry> channel_registry_;
  std::unique_ptr<Bridge> bridge_;
  SetupHook setup_hook_;
  CommandDispatcher dispatcher_;
  RunEventHandler run_handler_;

  std::mutex resources_mutex_;
  ResourceTable app_resources_;
  std::map<std::string, std::unique_ptr<ResourceTable>> webview_resources_;

  std::vector<MenuListener> menu_listeners_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_requested_{false};
  bool menu_fatal_ = false;
  bool exiting_ = false;
};

}  // namespace folian
