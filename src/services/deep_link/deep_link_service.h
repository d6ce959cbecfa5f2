// The deep-link receiver "deep-link": links of the application's scheme become
// the event "deep-link://new-url" for the page, and the latest list is kept for
// the page's "get_current" when it starts.
//
// This platform hands a link to the program as a command-line argument: links
// among the first launch's arguments, and among a later launch's arguments that
// the single-instance guard forwards, are the opened URLs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"
#include "framework/service.h"

namespace folian {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The URL schemes of the "deep-link" settings: {"desktop": {"schemes": [...]}}
// (or a list of such objects). Null or no "desktop" entry: none.
Result<std::vector<std::string>> deep_link_schemes(const Json& settings);

// The arguments that are links of one of the schemes (a scheme compared
// without regard to letter case, as URL schemes are), in order. Each is parsed
// as a URL; the ones that do not parse are dropped. nullopt when no argument
// names one of the schemes at all, so an ordinary launch delivers nothing.
std::optional<std::vector<std::string>> opened_urls_from_arguments(const std::vector<std::string>& args,
                                                                   const std::vector<std::string>& schemes);

class DeepLinkService final : public PageService {
 public:
  DeepLinkService() = default;
  DeepLinkService(const DeepLinkService&) = delete;
  DeepLinkService& operator=(const DeepLinkService&) = delete;

  std::string_view name() const override { return "deep-link"; }
  Result<void> setup(App& app, const Json& settings) override;
  const CommandTable* commands() const override { return &commands_; }
  // The first launch's own links are delivered once the loop runs.
  void on_run_event(App& app, const RunEvent& event) override;

  // One batch of opened URLs (serialized), on the main thread: emitted as the
  // event to every target (host listeners and every page listening for it),
  // then stored as the current list.
  void deliver(App& app, std::vector<std::string> urls);
  // A launch's arguments (without the program path): delivers their links when
  // there are any.
  void deliver_from_arguments(App& app, const std::vector<std::string>& args);

  std::optional<std::vector<std::string>> current() const;
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  CommandTable make_commands();

  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
  CommandTable commands_ = make_commands();
};

// The receiver as the host registers it, third of the page services.
std::unique_ptr<PageService> make_deep_link_service();

// The payload of "deep-link://new-url" as URLs: a JSON array whose every
// element is a text that the URL parser accepts; nothing otherwise.
std::optional<std::vector<std::string>> decode_opened_urls(const Json& payload);

// The host's own listener of "deep-link://new-url", registered by the set-up
// hook (app.events().listen(kDeepLinkEvent, handle_opened_urls)): decodes the
// payload and discards the list; a payload that does not decode is dropped.
// The host keeps no deep-link state of its own.
void handle_opened_urls(App& app, const Json& payload);

}  // namespace folian
