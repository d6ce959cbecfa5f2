// Channels: a stream of messages from one command to one callback of the page
// that called it. The end message is sent when the last holder lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/invocation.h"
#include "framework/json.h"
#include "support/result.h"

namespace folian {

class App;

class Channel {
 public:
  // Reads a channel argument ("__CHANNEL__:" + decimal callback id) bound to
  // the web view that made the call. A string of another form fails with the
  // invalid channel value text; a value that is not a string fails with the
  // argument decoding text for `arg_name` of `call`.
  static Result<std::shared_ptr<Channel>> from_arg(App& app, const Invocation& call, std::string_view arg_name,
                                                   const Json& value);
  // A channel to a known web view and callback (tests, host code).
  static std::shared_ptr<Channel> make(App& app, std::string webview_label, std::uint32_t callback_id);

  ~Channel();  // sends the end message; a failed evaluation is ignored
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends one message; fails with the web view's message when the evaluation
  // fails. A failed send does not use up its index, so a retry fills the place
  // and the page never waits for a message that was not delivered. Sent from
  // another thread than the main one, the message is handed to the main thread
  // and the result is success: the outcome of the evaluation is known there only.
  Result<void> send_json(const Json& value);
  Result<void> send_json_text(std::string json_text);
  Result<void> send_bytes(Bytes bytes);

  std::uint32_t callback_id() const { return state_->callback_id; }
  const std::string& webview_label() const { return state_->webview; }
  // The number of messages delivered so far (the next index).
  std::uint32_t sent() const { return state_->counter.load(); }

  // The channel argument's form: the prefix and the decimal callback id.
  static Result<std::uint32_t> parse_id(std::string_view value);

  struct State {
    State(App& a, std::string w, std::uint32_t id) : app(a), webview(std::move(w)), callback_id(id) {}
    App& app;
    std::string webview;
    std::uint32_t callback_id;
    std::atomic<std::uint32_t> counter{0};
    std::atomic<int> in_flight{0};  // sends handed to the main thread, not yet evaluated
  };

 private:
  Channel(App& app, std::string webview_label, std::uint32_t callback_id);
  Result<void> send_body(std::variant<std::string, Bytes> body);
  std::shared_ptr<State> state_;
};

// Channel messages too large to be evaluated in the page, waiting for the
// page's fetch (ChannelFetchCommand). An entry stays until it is fetched.
class ChannelDataQueue {
 public:
  using Body = std::variant<std::string, Bytes>;  // JSON text or bytes
  std::uint32_t push(Body body);
  std::optional<Body> take(std::uint32_t id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Body> entries_;
  std::atomic<std::uint32_t> next_id_{0};
};

// Below these sizes a message is evaluated in the page directly.
inline constexpr std::size_t kChannelDirectJsonLimit = 8192;
inline constexpr std::size_t kChannelDirectBytesLimit = 1024;

}  // namespace folian
