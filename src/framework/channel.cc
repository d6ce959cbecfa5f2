/*
 * Streams numbered messages from native code to a callback in a page by evaluating scripts on the
 * main thread. Small bodies are written straight into the script, while larger ones wait in the
 * application's queue under an id that the script uses to fetch them. Sends from other threads are
 * posted to the main thread, and destroying the channel sends a closing message with the delivered
 * count. Posted tasks share the channel's state, so they can outlive the channel object.
 */
#include "framework/channel.h"

#include "framework/app.h"
#include "framework/args.h"
#include "framework/bridge_codec.h"
#include "framework/names.h"
#include "framework/page_scripts.h"

namespace folian {

namespace {

using Body = ChannelDataQueue::Body;

// Evaluates one message in the page, on the main thread. The index is the
// number of messages delivered before it; it is used up only by a delivery
// that the web view took.
Result<void> deliver_now(Channel::State& state, Body body) {
  // Reading here and adding at the end is not one atomic step; it holds because deliveries run one
  // after another on the main thread.
  std::uint32_t index = state.counter.load();
  std::string script;
  std::optional<std::uint32_t> queued;
  std::string tail = ", index: " + std::to_string(index) + " }";
  if (auto* json = std::get_if<std::string>(&body)) {
    if (json->size() < kChannelDirectJsonLimit) script = run_callback_script(state.callback_id, "{ message: " + *json + tail);
  } else {
    auto& bytes = std::get<Bytes>(body);
    if (bytes.size() < kChannelDirectBytesLimit)
      script = run_callback_script(state.callback_id,
                                   "{ message: new Uint8Array(" + bridge::bytes_to_json_array(bytes) + ").buffer" + tail);
  }
  // Still empty means the body reached its limit; one of exactly the limit's size is queued too.
  if (script.empty()) {
    queued = state.app.channel_queue().push(std::move(body));
    script = channel_fetch_script(state.callback_id, *queued, index);
  }
  auto r = state.app.evaluate_in(state.webview, script);
  if (!r.ok()) {
    // The page never got the script, so nothing would fetch the body; taking it back keeps it from
    // staying in the queue.
    if (queued) (void)state.app.channel_queue().take(*queued);
    return r;
  }
  // With 4 delivered, a failed attempt leaves the counter at 4 and the next message is sent with
  // index 4 again.
  state.counter.fetch_add(1);
  return success();
}

}  // namespace

// ---- the queue ----

std::uint32_t ChannelDataQueue::push(Body body) {
  std::uint32_t id = next_id_.fetch_add(1);
  std::lock_guard lock(mutex_);
  // Should an id come round again while its old entry still waits, the newer body replaces it.
  entries_.insert_or_assign(id, std::move(body));
  return id;
}

// Each entry can be taken once; a second call with the same id finds nothing.
std::optional<ChannelDataQueue::Body> ChannelDataQueue::take(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  Body body = std::move(it->second);
  entries_.erase(it);
  return body;
}

std::size_t ChannelDataQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- channels ----

Channel::Channel(App& app, std::string webview_label, std::uint32_t callback_id)
    : state_(std::make_shared<State>(app, std::move(webview_label), callback_id)) {}

std::shared_ptr<Channel> Channel::make(App& app, std::string webview_label, std::uint32_t callback_id) {
  return std::shared_ptr<Channel>(new Channel(app, std::move(webview_label), callback_id));
}

Result<std::uint32_t> Channel::parse_id(std::string_view value) {
  std::optional<std::uint32_t> id;
  // substr clamps to the text's length, so an empty or short value just fails the comparison.
  // After the prefix, "7" and "+7" both give 7, while 4294967296 is too large and becomes an
  // error.
  if (value.substr(0, kChannelPrefix.size()) == kChannelPrefix) id = bridge::parse_u32(value.substr(kChannelPrefix.size()));
  if (!id)
    return error("invalid channel value `" + std::string(value) + "`, expected a string in the `" +
                 std::string(kChannelPrefix) + "ID` format");
  return *id;
}

Result<std::shared_ptr<Channel>> Channel::from_arg(App& app, const Invocation& call, std::string_view arg_name,
                                                   const Json& value) {
  auto text = args::Decode<std::string>::from(value);
  if (!text.ok()) return error(args::invalid_args(arg_name, call.command, text.error()));
  FOLIAN_TRY(std::uint32_t id, parse_id(text.value()));
  return make(app, call.webview_label, id);
}

Channel::~Channel() {
  // The lambda needs its own share of the state, since it may run after this object is gone.
  auto state = state_;
  auto send_end = [state] {
    // The counter is read when the script is built, not when the task is posted: with two messages
    // still on their way from zero, the end carries index 2.
    std::string end = "{ end: true, index: " + std::to_string(state->counter.load()) + " }";
    (void)state->app.evaluate_in(state->webview, run_callback_script(state->callback_id, end));
  };
  // The end must follow every message that another thread handed over: its
  // index is the number delivered. With none on its way it goes at once.
  if (state->app.platform().on_main_thread() && state->in_flight.load() == 0) send_end();
  else state->app.run_on_main_while_alive(send_end);
}

Result<void> Channel::send_body(Body body) {
  // A message sent on the main thread can overtake one posted earlier from elsewhere; indexes
  // follow delivery order.
  if (state_->app.platform().on_main_thread()) return deliver_now(*state_, std::move(body));
  auto state = state_;
  auto shared = std::make_shared<Body>(std::move(body));
  // Raised before posting, so a destructor on the main thread cannot see zero while this message
  // is pending.
  state->in_flight.fetch_add(1);
  state->app.run_on_main_while_alive([state, shared] {
    (void)deliver_now(*state, std::move(*shared));
    state->in_flight.fetch_sub(1);
  });
  // Off the main thread, success means handed over; a later delivery failure is not reported.
  return success();
}

Result<void> Channel::send_json(const Json& value) { return send_body(bridge::dump_json(value)); }
// The text goes into the script unparsed, so it must be one complete JSON value.
Result<void> Channel::send_json_text(std::string json_text) { return send_body(std::move(json_text)); }
Result<void> Channel::send_bytes(Bytes bytes) { return send_body(std::move(bytes)); }

}  // namespace folian
