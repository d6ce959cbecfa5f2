// Channels: a stream of messages from one command to one callback of the page
// that called it. The end message is sent when the last holder lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "framework/invocation.h"
#include "framework/json.h"
#include "support/result.h"

namespace folian {

class App;
struct ChannelState;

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
  // and the page never waits for a message that was not delivered.
  //
  // From another thread than the main one, a send first waits until the page
  // has taken the channel's previous message (run its script, or fetched its
  // queued body), then hands this one to the main thread and returns the web
  // view's answer. So one message per channel is on its way at a time, and a
  // page that is busy or slow holds its sender back instead of letting the
  // host and the web process pile up what it has not read. On the main thread
  // the message is evaluated at once: the page takes messages on that very
  // thread, so waiting there would never end.
  //
  // Once the page has gone away, a send no longer waits: after a reload the
  // message is dropped and the send succeeds (the new page has no such
  // callback and would only have warned about it); after the web view was
  // closed, or the application ended, the send fails.
  Result<void> send_json(const Json& value);
  Result<void> send_json_text(std::string json_text);
  Result<void> send_bytes(Bytes bytes);

  std::uint32_t callback_id() const;
  const std::string& webview_label() const;

  // The channel argument's form: the prefix and the decimal callback id.
  static Result<std::uint32_t> parse_id(std::string_view value);

 private:
  explicit Channel(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
  Result<void> send_body(std::variant<std::string, Bytes> body);
  std::shared_ptr<ChannelState> state_;
};

// Channel messages too large to be evaluated in the page, waiting for the
// page's fetch (ChannelFetchCommand). An entry stays until it is fetched, or
// until the page it waits for goes away.
class ChannelDataQueue {
 public:
  using Body = std::variant<std::string, Bytes>;  // JSON text or bytes
  // `taken` runs with the entry's id when the page's fetch takes it (after
  // the lock is let go).
  std::uint32_t push(Body body, std::function<void(std::uint32_t id)> taken = {});
  std::optional<Body> take(std::uint32_t id);
  // Drops an entry that no page will fetch any more; `taken` does not run.
  void discard(std::uint32_t id);
  std::size_t size() const;

 private:
  struct Entry {
    Body body;
    std::function<void(std::uint32_t)> taken;
  };
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Entry> entries_;
  std::atomic<std::uint32_t> next_id_{0};
};

// The live channels of every web view. When a page goes away (another
// document committed in its web view, or the web view destroyed) its channels
// let go of their queued messages and of the senders waiting for that page;
// when the application ends, every channel does.
class ChannelRegistry {
 public:
  explicit ChannelRegistry(App& app) : app_(app) {}
  ChannelRegistry(const ChannelRegistry&) = delete;
  ChannelRegistry& operator=(const ChannelRegistry&) = delete;

  // On the main thread, from the platform's notice.
  void page_gone(const std::string& webview_label, bool view_closed);
  // Once the event loop is over nothing reaches a page any more. Any thread;
  // a second call changes nothing. Afterwards the application is not touched.
  void close();
  // Senders waiting for their page to take the previous message.
  std::size_t waiting() const { return waiting_.load(); }

 private:
  friend class Channel;
  friend struct ChannelState;
  std::uint64_t add(const std::shared_ptr<ChannelState>& state);
  void remove(std::uint64_t key);
  // Hands fn to the main thread; false once closed.
  bool post(std::function<void()> fn);
  // False once closed as well: then nothing may ask the application.
  bool on_main_thread() const;

  App& app_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t next_key_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<ChannelState>> live_;
  std::atomic<std::size_t> waiting_{0};
};

// Below these sizes a message is evaluated in the page directly.
inline constexpr std::size_t kChannelDirectJsonLimit = 8192;
inline constexpr std::size_t kChannelDirectBytesLimit = 1024;

}  // namespace folian
