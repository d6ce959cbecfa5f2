// Assembles the application: page services in registration order, the set-up
// hook, managed state, the host's command dispatcher and the command bridge
// with its page scripts.
#pragma once

#include <memory>
#include <vector>

#include "framework/app.h"

namespace folian {

class Builder {
 public:
  // Makes the per-run invoke key; without a random source this is a fatal stop.
  Builder();

  Builder& add_service(std::unique_ptr<PageService> service);
  Builder& setup(SetupHook hook);
  Builder& dispatcher(CommandDispatcher dispatcher);
  // A framework namespace beside the page services ("app", "path", ...): it is
  // set up after them and answers "plugin:<name>|..." when no page service of
  // that name does. It has no exit work and no page script.
  Builder& add_builtin(std::unique_ptr<PageService> service);
  // Documents of this origin (serialized, "http://localhost:1420") get the page
  // scripts and reach the message channel. The built-in asset origin always does.
  Builder& allow_page_origin(std::string origin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_.push_back([value](StateManager& s) { s.manage<T>(value); });
    return *this;
  }

  const std::string& invoke_key() const { return invoke_key_; }
  // The page services added so far, in registration order.
  const std::vector<std::unique_ptr<PageService>>& services() const { return services_; }
  // The framework namespaces added so far.
  const std::vector<std::unique_ptr<PageService>>& builtins() const { return builtins_; }

  // Creates the default menu and sets up every page service in registration
  // order; the first failing set-up ends the build with an error naming it.
  Result<std::unique_ptr<App>> build(ApplicationContext context, platform::Platform& platform);

 private:
  std::string invoke_key_;
  std::vector<std::unique_ptr<PageService>> services_;
  std::vector<std::unique_ptr<PageService>> builtins_;
  std::vector<std::string> page_origins_;
  std::vector<std::function<void(StateManager&)>> states_;
  SetupHook setup_;
  CommandDispatcher dispatcher_;
};

// The framework's default menu for the product name.
platform::Menu default_menu(const std::string& product_name);

// Z85 of 16 bytes from the system's random source.
Result<std::string> make_invoke_key();

}  // namespace folian
