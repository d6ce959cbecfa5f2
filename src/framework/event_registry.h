// The host's registry of event listeners (its own and the pages'), and the
// framework's "event" namespace that the page reaches it through.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/events.h"
#include "framework/service.h"

namespace folian {

class EventRegistry final : public Events {
 public:
  explicit EventRegistry(App& app) : app_(app) {}

  Result<EventId> listen(std::string_view event, HostEventHandler handler) override;
  void unlisten(std::string_view event, EventId id) override;
  Result<void> emit(std::string_view event, const Json& payload) override;
  Result<void> emit_to(const DeliveryTarget& target, std::string_view event, const Json& payload) override;

  // A listener of a page: evaluates the registration script in the web view,
  // then records it. The name has passed the rule already.
  Result<EventId> listen_page(const std::string& webview, const std::string& event, const DeliveryTarget& target,
                              std::uint32_t handler_id);
  void unlisten_page(const std::string& webview, const std::string& event, EventId id);

  // The ids recorded for a web view and event name, in registration order.
  std::vector<EventId> page_listeners(const std::string& webview, const std::string& event) const;

 private:
  struct PageRecord {
    EventId id;
    DeliveryTarget target;
  };
  struct HostRecord {
    EventId id;
    std::shared_ptr<HostEventHandler> handler;
  };
  // emit when target is null, emit_to otherwise.
  Result<void> deliver(std::string_view event, const Json& payload, const DeliveryTarget* target);

  App& app_;
  std::atomic<EventId> next_id_{0};
  mutable std::mutex mutex_;
  // web-view label -> event name -> records
  std::map<std::string, std::map<std::string, std::vector<PageRecord>, std::less<>>, std::less<>> pages_;
  std::map<std::string, std::vector<HostRecord>, std::less<>> host_;
};

// plugin:event|listen, unlisten, emit and emit_to.
class EventNamespace final : public PageService {
 public:
  std::string_view name() const override { return "event"; }
  const CommandTable* commands() const override;
};

}  // namespace folian
