// Assembles the application: page services in registration order, the set-up
// hook, managed state and the host's command dispatcher.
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
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_.push_back([value](StateManager& s) { s.manage<T>(value); });
    return *this;
  }

  const std::string& invoke_key() const { return invoke_key_; }

  // Creates the default menu and sets up every page service in registration
  // order; the first failing set-up ends the build with an error naming it.
  Result<std::unique_ptr<App>> build(ApplicationContext context, platform::Platform& platform);

 private:
  std::string invoke_key_;
  std::vector<std::unique_ptr<PageService>> services_;
  std::vector<std::function<void(StateManager&)>> states_;
  SetupHook setup_;
  CommandDispatcher dispatcher_;
};

// The framework's default menu for the product name.
platform::Menu default_menu(const std::string& product_name);

// Z85 of 16 bytes from the system's random source.
Result<std::string> make_invoke_key();

}  // namespace folian
