// The command bridge: the one road by which the page calls the host. It takes
// calls from the command protocol (the "ipc" scheme) and from the fallback
// message channel, checks the per-run invoke key, decides the call's origin,
// asks the access authority, routes the call to the page service of its
// namespace or to the host dispatcher, and encodes the one reply for the
// transport that the call came by.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "framework/bridge_codec.h"
#include "framework/invocation.h"
#include "framework/service.h"
#include "platform/platform.h"

namespace folian {

class App;

class Bridge {
 public:
  explicit Bridge(App& app) : app_(app) {}
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Registers the command protocol's scheme, adds the page scripts and limits
  // them (and the message channel) to documents of these origins.
  void install(std::vector<std::string> page_origins);

  // The two transports; both on the main thread.
  void on_scheme_request(platform::SchemeRequest request, platform::SchemeResponder respond);
  void on_message(platform::ScriptMessage message);

  // The injected scripts, in injection order.
  std::vector<std::string> page_scripts() const;

 private:
  // A call of the command protocol, remembered by its web view and callback
  // ids: a page whose request failed on its side sends the same call again over
  // the message channel, and the command must not run twice.
  struct Sent {
    bool done = false;
    std::optional<CommandReply> reply;           // kept for a late repeat
    std::optional<std::string> repeat_webview;   // a repeat waits for the reply
  };
  using SentKey = std::tuple<std::string, std::uint32_t, std::uint32_t>;

  void dispatch(bridge::CommandCall call, const std::string& webview, Responder reply);
  bool key_matches(const bridge::CommandCall& call) const;
  Responder channel_responder(const std::string& webview, std::uint32_t success, std::uint32_t error);
  std::shared_ptr<Sent> remember(const SentKey& key);
  // Answers a repeat from what the first delivery gave; false when there was none.
  bool answer_repeat(const SentKey& key, const std::string& webview);
  void finish_sent(const SentKey& key, const std::shared_ptr<Sent>& sent, const CommandReply& reply);

  App& app_;
  std::mutex sent_mutex_;
  std::map<SentKey, std::shared_ptr<Sent>> sent_;
  std::deque<SentKey> sent_order_;
  // Requests with a wrong invoke key, held unanswered (the oldest beyond the
  // bound are let go).
  static constexpr std::size_t kParkedRequests = 256;
  std::deque<platform::SchemeResponder> unanswered_;
};

// The bridge's own namespace: the fetch of queued channel messages.
class ChannelNamespace final : public PageService {
 public:
  std::string_view name() const override;
  bool handle(App& app, Invocation& call) override;
};

}  // namespace folian
