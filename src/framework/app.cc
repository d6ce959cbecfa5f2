#include "framework/app.h"

#include <unistd.h>

#include <cstdlib>

#include "framework/bridge.h"
#include "framework/channel.h"
#include "framework/event_registry.h"

namespace folian {

App::App(ApplicationContext context, platform::Platform& platform, std::string invoke_key)
    : context_(std::move(context)),
      platform_(platform),
      invoke_key_(std::move(invoke_key)),
      runtime_(std::make_unique<TaskRuntime>()),
      events_(std::make_unique<EventRegistry>(*this)),
      channel_queue_(std::make_unique<ChannelDataQueue>()),
      channel_registry_(std::make_shared<ChannelRegistry>(*this)),
      bridge_(std::make_unique<Bridge>(*this)) {
  builtins_.push_back(std::make_unique<EventNamespace>());
  builtins_.push_back(std::make_unique<ChannelNamespace>());
}

App::~App() {
  // Senders waiting for a page are let go before anything they would touch
  // goes, and the platform calls into this application no more.
  channel_registry_->close();
  platform_.set_hooks({});
  // Bounded (TaskRuntime::Options::shutdown_bound): work that never ends (a
  // stalled transfer, a child that runs on) cannot hold this up for ever, and
  // is left to its thread. The host never gets here: it ends the process
  // right after the exit sequence; tests and tools that let an App go do.
  runtime_->shutdown();
  alive_->store(false);
  services_.clear();
  builtins_.clear();
}

Events& App::events() { return *events_; }

PageService* App::namespace_service(std::string_view ns) const {
  // Registered services are asked first, so one with a built-in's name hides the built-in.
  if (PageService* s = service(ns)) return s;
  for (const auto& b : builtins_)
    if (b->name() == ns) return b.get();
  return nullptr;
}

Result<void> App::evaluate_in(std::string_view webview_label, std::string script) {
  // Off the main thread, success only means that the script was handed over. A web view that turns
  // out to be missing is then not reported, because the posted call drops its result.
  if (!platform_.on_main_thread()) {
    // The script moves to the main thread: a reply of a large read is large.
    run_on_main_while_alive([this, label = std::string(webview_label), script = std::move(script)]() mutable {
      (void)evaluate_in(label, std::move(script));
    });
    return success();
  }
  platform::Window* w = platform_.window(webview_label);
  if (!w) return error("the web view `" + std::string(webview_label) + "` does not exist");
  return w->webview().evaluate(script);
}

ResourceTable& App::webview_resources(const std::string& label) {
  std::lock_guard lock(resources_mutex_);
  auto& slot = webview_resources_[label];
  if (!slot) slot = std::make_unique<ResourceTable>();
  return *slot;
}

PageService* App::service(std::string_view name) const {
  for (const auto& s : services_)
    if (s->name() == name) return s.get();
  return nullptr;
}

void App::add_menu_listener(MenuListener listener) { menu_listeners_.push_back(std::move(listener)); }

// Returns before anything is announced, since the request is posted to the loop. The code is
// stored at once, so a later call replaces it: exit(1) followed by exit(2) ends with 2.
void App::exit(int code) {
  exit_code_ = code;
  platform_.post([this] { on_exit_requested(); });
}

void App::deliver_run_event(const RunEvent& event) {
  for (const auto& s : services_) s->on_run_event(*this, event);
  if (run_handler_) run_handler_(*this, event);
}

void App::dispatch_menu_item(const std::string& id) {
  // A fatal stop inside a menu action stops the loop; the process then ends
  // with status 101 without the exit sequence.
  try {
    // A listener that throws FatalStop keeps the ones after it from seeing the item.
    for (auto& listener : menu_listeners_) listener(*this, id);
  } catch (const FatalStop& stop) {
    write_stderr_line(stop.what());
    menu_fatal_ = true;
    platform_.quit();
  }
}

void App::on_exit_requested() {
  if (exiting_) return;
  // Set before the event goes out, so a further request made while it is handled is neither
  // announced nor acted on again.
  exiting_ = true;
  // The host never prevents an exit: the request is announced, then honoured.
  deliver_run_event(RunEvent{RunEventKind::exit_requested, exit_code_.load()});
  platform_.quit();
}

int App::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  platform::PlatformHooks hooks = bridge_hooks();
  hooks.on_menu_item = [this](const std::string& id) { dispatch_menu_item(id); };
  hooks.on_exit_requested = [this] { on_exit_requested(); };
  hooks.on_window_event = [this](const platform::WindowEvent& event) {
    for (auto& service : services_) service->on_window_event(*this, event);
  };
  platform_.set_hooks(std::move(hooks));

  // The launch event: the set-up hook runs before anything else the loop does.
  platform_.post([this] {
    if (setup_hook_) {
      Result<void> r = [&]() -> Result<void> {
        try {
          return setup_hook_(*this);
        } catch (const FatalStop& stop) {
          write_stderr_line(stop.what());
          std::abort();
        }
      }();
      if (!r.ok()) {
        write_stderr_line("Failed to setup app: error encountered during setup hook: " + r.error());
        std::abort();
      }
    }
    deliver_run_event(RunEvent{RunEventKind::ready, 0});
  });
  platform_.run();
  if (menu_fatal_) return kFatalExitStatus;
  return exit_sequence();
}

platform::PlatformHooks App::bridge_hooks() {
  platform::PlatformHooks hooks;
  hooks.on_message = [this](platform::ScriptMessage m) { bridge_->on_message(std::move(m)); };
  hooks.on_page_gone = [this](const std::string& label, bool view_closed) {
    channel_registry_->page_gone(label, view_closed);
  };
  return hooks;
}

int App::exit_sequence() {
  // The loop is over, so no page takes a channel's message any more: a
  // sender waiting for one must not hold up the exit work below.
  channel_registry_->close();
  // The page services' exit work first, in registration order, while every
  // resource is still there for it.
  for (const auto& s : services_) s->exit(*this);
  // Then the run-event handler's, which may rely on what the services did.
  if (run_handler_) run_handler_(*this, RunEvent{RunEventKind::exit, exit_code_.load()});
  // Resources are let go only after everyone that may still use them.
  app_resources_.clear();
  {
    std::lock_guard lock(resources_mutex_);
    for (auto& [label, table] : webview_resources_) table->clear();
  }
  // A requested restart starts the executable anew with the same arguments,
  // last, so that the new instance finds this one's work done.
  if (restart_requested_) {
    // The new instance must not inherit this one's ignored signals or mask,
    // but keeps its streams and session: it is the same application to the
    // user, whose terminal or log goes on showing its messages.
    if (!platform::executable_path().empty()) {  // empty: no launch was recorded, nothing to start
      std::vector<std::string> argv{platform::executable_path()};
      const auto& args = platform::launch_arguments();
      argv.insert(argv.end(), args.begin(), args.end());
      (void)platform::start_relaunch(argv);  // failure not reported
    }
    return 0;
  }
  // Otherwise the loop's exit code is the process's status.
  return exit_code_.load();
}

}  // namespace folian
