// Channels: the argument form, the direct and the queued deliveries with their
// size limits, the fetch command and the end message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "framework/channel.h"
#include "framework/page_scripts.h"
#include "tests/unit/bridge/fixture.h"

namespace folian::testing_bridge {
namespace {

using ::testing::ElementsAre;

// Sends texts on a channel from a thread of its own, one after the other, as a
// command's worker would; each result is kept ("" for success).
class SenderThread {
 public:
  SenderThread(std::shared_ptr<Channel> channel, std::vector<std::string> texts) : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([shared = shared_, channel = std::move(channel), texts = std::move(texts)]() mutable {
      for (auto& text : texts) {
        auto r = channel->send_json_text(text);
        std::lock_guard lock(shared->mutex);
        shared->results.push_back(r.ok() ? "" : r.error());
      }
      channel.reset();  // the end, if any, is sent from this thread
      std::lock_guard lock(shared->mutex);
      shared->done = true;
      shared->finished.notify_all();
    });
  }
  // A sender still waiting long after its last send means that the test has
  // failed already; it is let go when the application ends, and then touches
  // only what it shares.
  ~SenderThread() {
    std::unique_lock lock(shared_->mutex);
    bool done = shared_->finished.wait_for(lock, std::chrono::seconds(20), [&] { return shared_->done; });
    lock.unlock();
    if (done) thread_.join();
    else thread_.detach();
  }
  std::vector<std::string> results() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->results;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::string> results;
    bool done = false;
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

class ChannelTest : public BridgeTest {
 protected:
  std::string run_callback(std::uint32_t id, const std::string& object) { return run_callback_script(id, object); }
  // Runs posted work until the condition holds; a bound far beyond any wait
  // turns a hang into a failure.
  bool pump_until(const std::function<bool()>& done) {
    for (int i = 0; i < 20000; ++i) {
      platform_.drain();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  std::size_t waiting() const { return app_->channel_registry()->waiting(); }
  // The data id that a fetch script asks for.
  static std::string fetched_id(const std::string& script) {
    std::smatch m;
    static const std::regex id(": '([0-9]+)' \\}");
    return std::regex_search(script, m, id) ? m[1].str() : "";
  }
  // Fetches a queued message over the protocol.
  platform::SchemeResponse fetch(std::optional<std::string> id) {
    auto r = request(std::string(kChannelFetchCommand), "null");
    if (id) set_header(r, std::string(kChannelIdHeader), *id);
    auto resp = send(r);
    EXPECT_TRUE(resp);
    return resp ? *resp : platform::SchemeResponse{};
  }
};

TEST_F(ChannelTest, ArgumentForms) {
  Invocation call;
  call.command = "spawn";
  call.webview_label = "main";
  auto ok = Channel::from_arg(*app_, call, "onEvent", "__CHANNEL__:+42");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value()->callback_id(), 42u);
  EXPECT_EQ(ok.value()->webview_label(), "main");
  // Each value breaks one rule: no digits, no number, one past the largest 32-bit id (4294967295),
  // an incomplete prefix, and a trailing space. A single leading plus, as in +42 above, is
  // accepted.
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:x", "__CHANNEL__:4294967296", "CHANNEL:1", "__CHANNEL__:1 "}) {
    auto r = Channel::from_arg(*app_, call, "onEvent", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "invalid channel value `" + std::string(bad) + "`, expected a string in the `__CHANNEL__:ID` format");
  }
  // A value that is not a string gets the general argument error, which names the argument and the
  // command taken from the invocation, rather than the channel format text.
  auto not_text = Channel::from_arg(*app_, call, "onEvent", 5);
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error(), "invalid args `onEvent` for command `spawn`: invalid type: integer `5`, expected a string");
}

TEST_F(ChannelTest, SizeLimitsAndTheFetch) {
  auto channel = Channel::make(*app_, "main", 9);
  // Dumping a string adds two quotes, so 8189 letters make 8191 bytes and 8190 make 8192. The
  // first is the largest text sent directly and the second the smallest that is queued. For raw
  // bytes the same edge lies between 1023 and 1024.
  std::string json_8191 = Json(std::string(8189, 'a')).dump();
  std::string json_8192 = Json(std::string(8190, 'b')).dump();
  ASSERT_EQ(json_8191.size(), 8191u);
  Bytes bytes_1023(1023, 7), bytes_1024(1024, 8);
  ASSERT_TRUE(channel->send_json_text(json_8191).ok());
  ASSERT_TRUE(channel->send_json_text(json_8192).ok());
  ASSERT_TRUE(channel->send_bytes(bytes_1023).ok());
  ASSERT_TRUE(channel->send_bytes(bytes_1024).ok());
  // Releasing the channel sends the end message, which takes the next index, 4, after the four
  // messages 0 to 3.
  channel.reset();

  std::string array_1023 = "[";
  for (int i = 0; i < 1023; ++i) array_1023 += (i ? ",7" : "7");
  array_1023 += "]";
  // Queued data has its own numbering: the second and fourth messages carry indexes 1 and 3 but
  // data ids 0 and 1.
  auto queued = [](std::uint32_t data, std::uint32_t index) { return channel_fetch_script(9, data, index); };
  EXPECT_THAT(evaluated(), ElementsAre(run_callback(9, "{ message: " + json_8191 + ", index: 0 }"), queued(0, 1),
                                      run_callback(9, "{ message: new Uint8Array(" + array_1023 + ").buffer, index: 2 }"),
                                      queued(1, 3), run_callback(9, "{ end: true, index: 4 }")));
  // The expectations above build the script with the framework's own function, so its text is
  // spelled out once here to catch a change in that function.
  EXPECT_EQ(queued(1, 3), "window." + std::string(kPageBridge) + ".invoke(\"" + std::string(kChannelFetchCommand) +
                              "\", null, { headers: { \"" + std::string(kChannelIdHeader) +
                              "\": '1' } }).then(function (r) { window." + std::string(kPageBridge) +
                              ".runCallback(9, { message: r, index: 3 }); }).catch(function (e) { console.error(e); })");

  // The channel is already gone, yet its queued data can still be fetched.
  auto json = fetch("0");
  EXPECT_EQ(header(json, std::string(kReplyStatusHeader)), "ok");
  EXPECT_EQ(header(json, "content-type"), "application/json");
  EXPECT_EQ(body_text(json), json_8192);
  auto bytes = fetch("+1");
  EXPECT_EQ(header(bytes, "content-type"), "application/octet-stream");
  EXPECT_EQ(bytes.body, bytes_1024);

  // Id 0 was fetched above, and fetching removed it, so it now answers like the unknown id 7. An
  // id that does not parse gets the same text as an absent header.
  for (const auto& [id, message] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"0", "data not found"}, {"7", "data not found"}, {std::nullopt, "missing channel id header"},
           {"x", "missing channel id header"}, {"-1", "missing channel id header"}}) {
    auto resp = fetch(id);
    EXPECT_EQ(header(resp, std::string(kReplyStatusHeader)), "error");
    EXPECT_EQ(body_text(resp), Json(message).dump()) << id.value_or("(none)");
  }
}

TEST_F(ChannelTest, FailedSendKeepsItsIndexAndLeavesNothingQueued) {
  auto channel = Channel::make(*app_, "main", 3);
  view().fail_evaluations(true);
  EXPECT_FALSE(channel->send_json(1).ok());
  // With its quotes the text is 9002 bytes and takes the queued path. When the script cannot be
  // evaluated, the stored data has to be taken back out, or it would stay in the queue with no
  // page knowing its id.
  EXPECT_FALSE(channel->send_json_text(Json(std::string(9000, 'x')).dump()).ok());
  EXPECT_EQ(app_->channel_queue().size(), 0u);
  view().fail_evaluations(false);
  // Neither failed send used up an index, so this message gets 0 and the end gets 1.
  ASSERT_TRUE(channel->send_json(2).ok());
  channel.reset();
  EXPECT_THAT(evaluated(), ElementsAre(run_callback(3, "{ message: 2, index: 0 }"),
                                      run_callback(3, "{ end: true, index: 1 }")));
}

TEST_F(ChannelTest, SendsFromAnotherThreadArriveInOrderBeforeTheEnd) {
  auto channel = Channel::make(*app_, "main", 4);
  {
    SenderThread sender(channel, {"0", "1", "2"});
    ASSERT_TRUE(pump_until([&] { return sender.results().size() == 3; }));
    EXPECT_THAT(sender.results(), ElementsAre("", "", ""));
  }
  channel.reset();  // on the main thread, once the sender has handed over its last message
  EXPECT_THAT(evaluated(), ElementsAre(run_callback(4, "{ message: 0, index: 0 }"),
                                      run_callback(4, "{ message: 1, index: 1 }"),
                                      run_callback(4, "{ message: 2, index: 2 }"),
                                      run_callback(4, "{ end: true, index: 3 }")));
}

// A page that is busy takes nothing: a sender on another thread hands it one
// message and then waits, and hands over the next only once the page has taken
// that one, by running its script or by fetching its queued body.
TEST_F(ChannelTest, ABusyPageHoldsItsSenderBackOneMessageAtATime) {
  struct Case {
    const char* name;
    std::size_t text_size;
  };
  for (const Case& c : {Case{"evaluated", 10}, Case{"fetched", kChannelDirectJsonLimit + 100}}) {
    SCOPED_TRACE(c.name);
    view().clear_evaluated();
    view().hold_evaluations(true);
    std::vector<std::string> texts;
    for (char fill : {'a', 'b', 'c'}) texts.push_back(Json(std::string(c.text_size - 2, fill)).dump());
    const bool fetched = c.text_size >= kChannelDirectJsonLimit;

    std::vector<std::string> want;
    SenderThread sender(Channel::make(*app_, "main", 5), texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Message i is with the page. Before the last, the sender waits; nothing
      // else has reached the page, and the host holds at most that one body.
      const bool last = i + 1 == texts.size();
      ASSERT_TRUE(pump_until([&] {
        return last ? sender.results().size() == texts.size() : evaluated().size() == i + 1 && waiting() == 1;
      })) << i;
      std::vector<std::string> now = evaluated();
      ASSERT_GE(now.size(), i + 1) << i;
      if (!last) {
        EXPECT_EQ(now.size(), i + 1) << i;
      }
      EXPECT_EQ(app_->channel_queue().size(), fetched ? 1u : 0u);
      if (fetched) {
        const std::string id = fetched_id(now[i]);
        ASSERT_FALSE(id.empty()) << now[i];
        want.push_back(channel_fetch_script(5, static_cast<std::uint32_t>(std::stoul(id)), static_cast<std::uint32_t>(i)));
        EXPECT_EQ(body_text(fetch(id)), texts[i]);
      } else {
        want.push_back(run_callback(5, "{ message: " + texts[i] + ", index: " + std::to_string(i) + " }"));
        view().hold_evaluations(false);  // the page runs what it holds now, then is busy again
        view().hold_evaluations(true);
      }
      EXPECT_EQ(now[i], want.back());
    }
    // The end follows, sent once the sender has let go.
    want.push_back(run_callback(5, "{ end: true, index: 3 }"));
    ASSERT_TRUE(pump_until([&] { return evaluated().size() == want.size(); }));
    EXPECT_EQ(evaluated(), want);
    EXPECT_THAT(sender.results(), ElementsAre("", "", ""));
    view().hold_evaluations(false);
  }
}

// A sender that waits for a page that goes away is let go, and the message that
// waited for the page's fetch is dropped. After a reload the page would only
// have warned about a callback it does not know, so the sends succeed and
// their messages are dropped; a closed web view, or the end of the
// application, fails them.
TEST_F(ChannelTest, APageThatGoesAwayLetsItsSenderAndItsQueuedMessageGo) {
  struct Case {
    const char* name;
    std::function<void()> go;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"reload", [&] { ASSERT_TRUE(view().reload().ok()); }, ""},
      {"closed", [&] { platform_.window("main")->close(); }, "the web view `main` does not exist"},
      // Last: the registry stays closed.
      {"ended", [&] { app_->channel_registry()->close(); }, "the application has ended"},
  };
  const std::string big = Json(std::string(kChannelDirectJsonLimit, 'q')).dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!platform_.window("main")) {
      platform::WindowSettings w;
      w.label = "main";
      w.url = kPage + "/";
      ASSERT_TRUE(platform_.create_window(w).ok());
    }
    view().hold_evaluations(true);
    auto channel = Channel::make(*app_, "main", 6);
    {
      SenderThread sender(channel, {big, big, "3"});
      ASSERT_TRUE(pump_until([&] { return waiting() == 1; }));
      ASSERT_EQ(evaluated().size(), 1u);
      ASSERT_EQ(app_->channel_queue().size(), 1u);

      c.go();
      ASSERT_TRUE(pump_until([&] { return sender.results().size() == 3; }));
      EXPECT_EQ(app_->channel_queue().size(), 0u);
      EXPECT_THAT(sender.results(), ElementsAre("", c.result, c.result));
    }
    // The main thread meets the same, and the channel's end goes nowhere.
    auto on_main = channel->send_json(4);
    EXPECT_EQ(on_main.ok() ? "" : on_main.error(), c.result);
    channel.reset();
    platform_.drain();
    if (platform_.window("main")) {
      // Nothing more reached the page: neither the later messages nor an end.
      EXPECT_EQ(view().evaluated().size(), 1u);
      view().hold_evaluations(false);
      view().clear_evaluated();
    }
  }
}

}  // namespace
}  // namespace folian::testing_bridge
