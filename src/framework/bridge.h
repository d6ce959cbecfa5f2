// The command bridge: the one road by which the page calls the host. It takes
// calls from the command protocol (the "ipc" scheme) and from the fallback
// message channel, checks the per-run invoke key, decides the call's origin,
// asks the access authority, routes the call to the page service of its
// namespace or to the host dispatcher, and encodes the one reply for the
// transport that the call came by.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/bridge_codec.h"
#include "framework/invocation.h"
#include "framework/service.h"
#include "platform/platform.h"

namespace folian {

class App;
namespace access {
struct CallOrigin;
}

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
  // the message channel, and the command must not run twice. The records sit in
  // a ring that each protocol call overwrites one slot of, so remembering costs
  // no allocation once the ring's strings have grown.
  struct Sent {
    std::uint64_t serial = 0;  // 0: a free slot
    std::string webview;
    std::string command;  // a repeat must name the same command
    std::uint32_t success = 0;
    std::uint32_t error = 0;
    bool done = false;
    bool has_reply = false;  // `reply` is kept for a late repeat
    CommandReply reply;
    bool repeat_waiting = false;  // a repeat from `repeat_webview` waits for the reply
    std::string repeat_webview;
  };
  static constexpr std::size_t kRememberedCalls = 128;

  // What the bridge remembers of one web view's page URL: the Origin text's
  // parse and the origin decision, both pure functions of their text.
  struct PageOrigin {
    std::string webview;
    bridge::OriginMemo memo;
    std::string page_url;
    std::shared_ptr<const access::CallOrigin> decision;
  };

  void dispatch(bridge::CommandCall call, const std::string& webview, Responder reply);
  bool key_matches(const bridge::CommandCall& call) const;
  Responder channel_responder(const std::string& webview, std::uint32_t success, std::uint32_t error);
  PageOrigin& page_origin(const std::string& webview);  // under origin_mutex_
  std::shared_ptr<const access::CallOrigin> decide_origin(const std::string& webview, const std::string& page_url);
  std::uint64_t remember(const std::string& webview, const std::string& command, std::uint32_t success,
                         std::uint32_t error);
  // Answers a repeat from what the first delivery gave; false when there was none.
  bool answer_repeat(const std::string& webview, const std::string& command, std::uint32_t success,
                     std::uint32_t error);
  void finish_sent(std::uint64_t serial, const CommandReply& reply);

  App& app_;
  std::mutex sent_mutex_;
  std::array<Sent, kRememberedCalls> sent_;
  std::uint64_t last_serial_ = 0;
  // Records pushed out of the ring while a repeat waited for their reply.
  std::vector<Sent> evicted_waiting_;
  std::mutex origin_mutex_;
  std::vector<PageOrigin> page_origins_;
  // Requests with a wrong invoke key, held unanswered (the oldest beyond the
  // bound are let go).
  static constexpr std::size_t kParkedRequests = 256;
  std::deque<platform::SchemeResponder> unanswered_;
};

// The bridge's own namespace: the fetch of queued channel messages.
class ChannelNamespace final : public PageService {
 public:
  std::string_view name() const override;
  const CommandTable* commands() const override;
};

}  // namespace folian
