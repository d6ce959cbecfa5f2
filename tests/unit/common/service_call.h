// A command handed to a page service as the bridge hands it, for tests that
// call a service without the bridge: the invocation, its one reply as a
// future, and the reply's text. No test framework here: the fuzz targets use
// it too.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "framework/app.h"
#include "framework/service.h"
#include "framework/invocation.h"
#include "framework/json.h"

namespace folian::testing {

// The invocation of `command` with `body`; the caller adds headers, labels or
// grants where the test needs them.
inline Invocation invocation(const std::string& command, std::variant<Json, Bytes> body = Json::object()) {
  Invocation inv;
  inv.command = command;
  inv.body = std::move(body);
  return inv;
}

// One call of a service's command; the future holds its one reply.
struct PendingCall {
  std::shared_ptr<std::promise<CommandReply>> promise = std::make_shared<std::promise<CommandReply>>();
  std::future<CommandReply> future = promise->get_future();
  bool handled = false;
};

// Hands `inv` to the service under the key the bridge gives it
// ("plugin:<namespace>|<command>"), with a responder that fills the future.
inline PendingCall start_call(App& app, PageService& service, Invocation inv) {
  PendingCall pending;
  inv.key = "plugin:" + std::string(service.name()) + "|" + inv.command;
  inv.reply = Responder([p = pending.promise](CommandReply r) { p->set_value(std::move(r)); });
  pending.handled = service.handle(app, inv);
  return pending;
}

inline PendingCall start_call(App& app, PageService& service, const std::string& command, Json body) {
  return start_call(app, service, invocation(command, std::move(body)));
}

// A reply as the page reads it: a failure's message, else the JSON text.
inline std::string reply_text(const CommandReply& r) {
  return r.kind == CommandReply::Kind::failure ? Json::parse(r.json_text).get<std::string>() : r.json_text;
}

}  // namespace folian::testing
