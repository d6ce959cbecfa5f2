#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/bridge_codec.h"
#include "framework/event_registry.h"
#include "framework/page_scripts.h"

namespace folian {

namespace {

// The name is the "kind" tag in both directions; labelled decides whether decode demands a label
// and whether to_json writes one.
struct KindName {
  DeliveryTarget::Kind kind;
  const char* name;
  bool labelled;
};
// Encoding and decoding both read this table. A new kind also needs its name in the error text at
// the end of decode, which is written out by hand. The first entry is what kind_name falls back
// to.
constexpr KindName kKinds[] = {
    {DeliveryTarget::Kind::any, "Any", false},
    {DeliveryTarget::Kind::any_label, "AnyLabel", true},
    {DeliveryTarget::Kind::app, "App", false},
    {DeliveryTarget::Kind::window, "Window", true},
    {DeliveryTarget::Kind::webview, "Webview", true},
    {DeliveryTarget::Kind::webview_window, "WebviewWindow", true},
};

const KindName& kind_name(DeliveryTarget::Kind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k;
  return kKinds[0];
}

constexpr std::string_view kPageNameRule =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// Host callers get the rejected name back in the message; kPageNameRule leaves it out.
Error host_name_error(std::string_view name) {
  return error("only alphanumeric, '-', '/', ':', '_' permitted for event names: " + std::string(name));
}

// The event argument of a page command, checked by the event-name rule.
Result<std::string> event_arg(const Invocation& call) {
  FOLIAN_TRY(std::string event, args::get<std::string>(call, "event"));
  if (!is_valid_event_name(event)) return error(args::invalid_args("event", call.command, kPageNameRule));
  return event;
}

// The argument is taken as raw JSON first, so that decode's own message can be wrapped with the
// argument and command names.
Result<DeliveryTarget> target_arg(const Invocation& call) {
  FOLIAN_TRY(Json value, args::get<Json>(call, "target"));
  auto target = DeliveryTarget::decode(value);
  if (!target.ok()) return error(args::invalid_args("target", call.command, target.error()));
  return std::move(target).value();
}

}  // namespace

// Walks the name by code point, not by byte: "tab:1/é" passes, "a b" stops at the space.
// event_delivery_script pastes the name between single quotes unescaped, so admitting a quote, a
// backslash or a line break here would break that script.
bool is_valid_event_name(std::string_view name) {
  std::int32_t i = 0;
  auto length = static_cast<std::int32_t>(name.size());
  while (i < length) {
    UChar32 c = 0;
    // Moves i past the whole sequence and sets a negative c for a malformed or cut-off one.
    U8_NEXT(name.data(), i, length, c);
    if (c < 0) return false;  // not UTF-8
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
    auto category = u_charType(c);
    // Numbers beyond the decimal digits count too, such as the Roman numeral Ⅷ or ½.
    if (category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER) continue;
    return false;
  }
  return true;
}

// ---- delivery targets ----

Result<DeliveryTarget> DeliveryTarget::decode(const Json& value) {
  if (!value.is_object())
    return error("invalid type: " + args::describe(value) + ", expected internally tagged enum DeliveryTarget");
  auto kind = value.find("kind");
  if (kind == value.end()) return error("missing field `kind`");
  if (!kind->is_string()) return error("invalid type: " + args::describe(*kind) + ", expected variant identifier");
  std::string name = kind->get<std::string>();
  for (const auto& k : kKinds) {
    if (name != k.name) continue;
    // A label sent with an unlabelled kind is ignored: {"kind": "App", "label": "x"} decodes to an
    // empty label.
    DeliveryTarget target{k.kind, {}};
    if (!k.labelled) return target;
    auto label = value.find("label");
    if (label == value.end()) return error("missing field `label`");
    auto text = args::Decode<std::string>::from(*label);
    if (!text.ok()) return std::move(text).take_error();
    target.label = std::move(text).value();
    return target;
  }
  return error("unknown variant `" + name +
               "`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`");
}

Json DeliveryTarget::to_json() const {
  const auto& k = kind_name(kind);
  Json out = {{"kind", k.name}};
  if (k.labelled) out["label"] = label;
  return out;
}

// The object itself is the listener's side. An event emitted to Window "main" reaches listeners on
// Window "main", AnyLabel "main" and Any, but not Webview "main" or Window "other".
bool DeliveryTarget::reached_by(const DeliveryTarget& emitted) const {
  if (kind == Kind::any || emitted.kind == Kind::any) return true;
  if (emitted.kind == Kind::app) return kind == Kind::app;
  // From here emitted carries a label, so an app listener cannot match and the labels must be
  // equal.
  if (kind == Kind::app || label != emitted.label) return false;
  if (emitted.kind == Kind::any_label) return true;
  return kind == Kind::any_label || kind == emitted.kind;
}

// ---- the registry ----

Result<EventId> EventRegistry::listen(std::string_view event, HostEventHandler handler) {
  if (!is_valid_event_name(event)) return host_name_error(event);
  // Drawn before the lock, so two threads may record their ids out of numeric order; removal
  // compares ids and does not rely on it.
  EventId id = next_id_.fetch_add(1);
  std::lock_guard lock(mutex_);
  auto& records = host_[std::string(event)];
  // Shared ownership lets deliver keep the handler alive after the lock is released, even if
  // unlisten removes the record meanwhile.
  records.push_back({id, std::make_shared<HostEventHandler>(std::move(handler))});
  return id;
}

void EventRegistry::unlisten(std::string_view event, EventId id) {
  std::lock_guard lock(mutex_);
  auto it = host_.find(event);
  if (it == host_.end()) return;
  std::erase_if(it->second, [&](const HostRecord& r) { return r.id == id; });
  if (it->second.empty()) host_.erase(it);
}

Result<EventId> EventRegistry::listen_page(const std::string& webview, const std::string& event,
                                           const DeliveryTarget& target, std::uint32_t handler_id) {
  // The script needs the id before anything is recorded, so a failed evaluation leaves a gap in
  // the numbering.
  EventId id = next_id_.fetch_add(1);
  // The page's registry entry comes first: an event emitted before the host
  // records the listener does not reach it, and a failed evaluation records
  // nothing.
  FOLIAN_TRY_VOID(app_.evaluate_in(webview, listen_script(event, id, bridge::dump_json(target.to_json()), handler_id)));
  std::lock_guard lock(mutex_);
  pages_[webview][event].push_back({id, target});
  return id;
}

void EventRegistry::unlisten_page(const std::string& webview, const std::string& event, EventId id) {
  std::lock_guard lock(mutex_);
  auto view = pages_.find(webview);
  if (view == pages_.end()) return;
  auto records = view->second.find(event);
  if (records == view->second.end()) return;
  std::erase_if(records->second, [&](const PageRecord& r) { return r.id == id; });
  // Empty levels are dropped from the inside out, so a web view without listeners leaves no entry
  // for deliver to walk.
  if (records->second.empty()) view->second.erase(records);
  if (view->second.empty()) pages_.erase(view);
}

std::vector<EventId> EventRegistry::page_listeners(const std::string& webview, const std::string& event) const {
  std::vector<EventId> out;
  std::lock_guard lock(mutex_);
  auto view = pages_.find(webview);
  if (view == pages_.end()) return out;
  auto records = view->second.find(event);
  if (records == view->second.end()) return out;
  for (const auto& r : records->second) out.push_back(r.id);
  return out;
}

Result<void> EventRegistry::emit(std::string_view event, const Json& payload) {
  if (!is_valid_event_name(event)) return host_name_error(event);
  return deliver(event, payload, nullptr);
}

Result<void> EventRegistry::emit_to(const DeliveryTarget& target, std::string_view event, const Json& payload) {
  if (!is_valid_event_name(event)) return host_name_error(event);
  // Any becomes null because deliver tests for null or app when it adds host handlers; passed on
  // as it is, Any would miss them.
  return deliver(event, payload, target.kind == DeliveryTarget::Kind::any ? nullptr : &target);
}

Result<void> EventRegistry::deliver(std::string_view event, const Json& payload, const DeliveryTarget* target) {
  std::vector<std::shared_ptr<HostEventHandler>> host_handlers;
  std::vector<std::pair<std::string, std::vector<EventId>>> deliveries;
  {
    std::lock_guard lock(mutex_);
    // The host's own listeners stand for the application itself.
    if (!target || target->kind == DeliveryTarget::Kind::app) {
      if (auto it = host_.find(event); it != host_.end())
        for (const auto& r : it->second) host_handlers.push_back(r.handler);
    }
    for (const auto& [webview, events] : pages_) {
      auto records = events.find(event);
      if (records == events.end()) continue;
      std::vector<EventId> ids;
      for (const auto& r : records->second)
        if (!target || r.target.reached_by(*target)) ids.push_back(r.id);
      // One script carries all the matching ids of a web view; a view with no match gets no
      // script.
      if (!ids.empty()) deliveries.emplace_back(webview, std::move(ids));
    }
  }
  // The mutex is free here, so a handler may itself listen, unlisten or emit. A handler removed
  // after the copy above is still called this once.
  for (const auto& handler : host_handlers) (*handler)(app_, payload);
  std::string payload_json = bridge::dump_json(payload);
  Result<void> outcome = success();
  for (const auto& [webview, ids] : deliveries) {
    auto r = app_.evaluate_in(webview, event_delivery_script(event, payload_json, ids));
    // A failed web view does not stop the others; the first failure is the one returned.
    if (!r.ok() && outcome.ok()) outcome = std::move(r);
  }
  return outcome;
}

// ---- the "event" namespace ----

namespace {

void listen(App& app, Invocation& call) {
  auto run = [&]() -> Result<EventId> {
    FOLIAN_TRY(std::string event, event_arg(call));
    FOLIAN_TRY(DeliveryTarget target, target_arg(call));
    FOLIAN_TRY(std::uint32_t handler, args::get<std::uint32_t>(call, "handler"));
    return app.event_registry().listen_page(call.webview_label, event, target, handler);
  };
  call.reply.from(run());
}

void unlisten(App& app, Invocation& call) {
  auto run = [&]() -> Result<void> {
    FOLIAN_TRY(std::string event, event_arg(call));
    FOLIAN_TRY(std::uint32_t id, args::get<std::uint32_t>(call, "eventId"));
    app.event_registry().unlisten_page(call.webview_label, event, id);
    return success();
  };
  call.reply.from(run());
}

void emit(App& app, Invocation& call) {
  auto run = [&]() -> Result<void> {
    FOLIAN_TRY(std::string event, event_arg(call));
    FOLIAN_TRY(std::optional<Json> payload, args::optional<Json>(call, "payload"));
    return app.event_registry().emit(event, payload.value_or(Json(nullptr)));
  };
  call.reply.from(run());
}

void emit_to(App& app, Invocation& call) {
  auto run = [&]() -> Result<void> {
    FOLIAN_TRY(DeliveryTarget target, target_arg(call));
    FOLIAN_TRY(std::string event, event_arg(call));
    FOLIAN_TRY(std::optional<Json> payload, args::optional<Json>(call, "payload"));
    return app.event_registry().emit_to(target, event, payload.value_or(Json(nullptr)));
  };
  call.reply.from(run());
}

}  // namespace

const CommandTable* EventNamespace::commands() const {
  static const CommandTable kCommands = {
      {"listen", CommandThread::main, listen},
      {"unlisten", CommandThread::main, unlisten},
      {"emit", CommandThread::main, emit},
      {"emit_to", CommandThread::main, emit_to},
  };
  return &kCommands;
}

}  // namespace folian
