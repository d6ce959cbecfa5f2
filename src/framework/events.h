// Events: the host's registry of listeners (its own and the pages'), and the
// emit operations that reach them. One lock guards the records; scripts are
// evaluated outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/json.h"
#include "support/result.h"

namespace folian {

class App;

using EventId = std::uint32_t;

// Which listeners an event reaches ("kind" tag in JSON).
struct DeliveryTarget {
  enum class Kind { any, any_label, app, window, webview, webview_window };
  Kind kind = Kind::any;
  std::string label;  // every kind but any and app

  static DeliveryTarget any() { return {}; }
  static DeliveryTarget app() { return {Kind::app, {}}; }
  static DeliveryTarget window(std::string label) { return {Kind::window, std::move(label)}; }
  static DeliveryTarget webview(std::string label) { return {Kind::webview, std::move(label)}; }
  static DeliveryTarget any_label(std::string label) { return {Kind::any_label, std::move(label)}; }
  static DeliveryTarget webview_window(std::string label) { return {Kind::webview_window, std::move(label)}; }
  // Decodes {"kind": ..., "label": ...}; the decoder's message when it is not
  // one of the six kinds or lacks its label.
  static Result<DeliveryTarget> decode(const Json& value);
  Json to_json() const;
  // Whether a listener registered with this target receives an event emitted
  // to `emitted`.
  bool reached_by(const DeliveryTarget& emitted) const;
};

// A host-side listener: the payload as JSON (null when absent).
using HostEventHandler = std::function<void(App&, const Json& payload)>;

// The host's event operations (App::events()). Names are checked by the
// event-name rule; a bad name fails with the host-side text.
class Events {
 public:
  virtual ~Events() = default;
  virtual Result<EventId> listen(std::string_view event, HostEventHandler handler) = 0;
  virtual Result<void> emit(std::string_view event, const Json& payload) = 0;
  virtual Result<void> emit_to(const DeliveryTarget& target, std::string_view event, const Json& payload) = 0;
  // Removes a host listener; an unknown id changes nothing.
  virtual void unlisten(std::string_view event, EventId id) {
    (void)event;
    (void)id;
  }
};

// The event-name rule: Unicode letters and digits, "-", "/", ":" and "_"; the
// empty name is valid.
bool is_valid_event_name(std::string_view name);

}  // namespace folian
