// One call of the page, as the command bridge hands it to a page service or to
// the host's dispatcher, and the handle through which it is answered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/json.h"
#include "support/result.h"

namespace folian {

namespace access {
struct ResolvedGrant;
}
namespace platform {
class BodyRest;
}

// The answer to one call: JSON text, raw bytes, or a failure value (always a JSON
// string holding one message in this host).
struct CommandReply {
  enum class Kind { json, bytes, failure };
  Kind kind = Kind::json;
  std::string json_text;  // json: the value's JSON text; failure: the JSON text of the failure value
  Bytes bytes;

  // Text that is not UTF-8 is repaired (U+FFFD), never thrown on.
  static CommandReply ok(const Json& value) {
    return {Kind::json, value.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
  }
  static CommandReply ok_text(std::string json_text) { return {Kind::json, std::move(json_text), {}}; }
  static CommandReply ok_bytes(Bytes data) { return {Kind::bytes, {}, std::move(data)}; }
  static CommandReply failure(std::string_view message) {
    return {Kind::failure, Json(std::string(message)).dump(-1, ' ', false, Json::error_handler_t::replace), {}};
  }
};

// Move-only capability to answer one call exactly once, from any thread.
// Dropped unanswered, it still answers: with the message of the exception that
// ended the handler or task holding it (see run_and_release), else with
// kUnansweredCallMessage, so the page's promise always settles. A drop without
// an exception is a bug all the same; the hook set by set_dropped_reply_hook
// sees it (tests make it fail loudly).
class Responder {
 public:
  using Sink = std::function<void(CommandReply)>;

  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::make_unique<Sink>(std::move(sink))) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept {
    if (this != &other) {
      drop();
      sink_ = std::move(other.sink_);
    }
    return *this;
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() { drop(); }

  bool valid() const { return sink_ != nullptr; }

  void reply(CommandReply r) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    (*sink)(std::move(r));
  }
  void ok(const Json& value) { reply(CommandReply::ok(value)); }
  void ok_bytes(Bytes data) { reply(CommandReply::ok_bytes(std::move(data))); }
  void fail(std::string_view message) { reply(CommandReply::failure(message)); }
  // Answers from a Result: the value as JSON, or the failure's message.
  template <class T>
  void from(const Result<T>& r) {
    if (!r.ok()) return fail(r.error());
    if constexpr (std::is_void_v<T>) ok(nullptr); else ok(Json(r.value()));
  }

  static void set_dropped_reply_hook(std::function<void()> hook);

  // The answer of a handle dropped with no exception to name.
  static constexpr std::string_view kUnansweredCallMessage = "the command ended without an answer";

 private:
  void drop();
  std::unique_ptr<Sink> sink_;
};

// Runs work that may hold reply handles and lets go of it: an exception that
// ends the work is written to standard error, and every handle the work still
// holds answers its call with the exception's message when the work is
// released on this thread. A fatal stop is treated the same (it ends only this
// piece of work).
void run_and_release(std::function<void()>& work);

// Request headers as received, in their order; names compared case-insensitively.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

enum class OriginKind { local, remote };

struct Invocation {
  // For a page service the command part ("execute" of plugin:sql|execute); for a
  // host command the whole bare name.
  std::string command;
  std::string key;  // the command name exactly as the page sent it
  std::variant<Json, Bytes> body = Json::object();
  // The rest of a raw body that the web view still holds, for a command whose
  // spec takes the body as it comes (CommandSpec::body_as_it_comes): `body`
  // holds its start. For every other command the bridge has read it into
  // `body` already, and this is null.
  std::shared_ptr<platform::BodyRest> body_rest;
  HeaderList headers;
  std::string page_url;  // serialized URL that decided the origin
  OriginKind origin = OriginKind::remote;
  std::string window_label = "main";
  std::string webview_label = "main";
  std::vector<const access::ResolvedGrant*> grants;  // grants the access check matched
  Responder reply;

  bool has_bytes() const { return std::holds_alternative<Bytes>(body); }
  const Json* json() const { return std::get_if<Json>(&body); }
};

}  // namespace folian
