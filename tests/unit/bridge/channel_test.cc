// Channels: the argument form, the direct and the queued deliveries with their
// size limits, the fetch command and the end message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/channel.h"
#include "framework/page_scripts.h"
#include "tests/unit/bridge/fixture.h"

namespace folian::testing_bridge {
namespace {

using ::testing::ElementsAre;

// Adds two helpers to the bridge fixture: one builds the script text that a directly delivered
// message should evaluate to, the other plays the page's part in collecting a queued message.
class ChannelTest : public BridgeTest {
 protected:
  std::string run_callback(std::uint32_t id, const std::string& object) { return run_callback_script(id, object); }
  // Fetches a queued message over the protocol.
  platform::SchemeResponse fetch(std::optional<std::string> id) {
    auto r = request(std::string(kChannelFetchCommand), "null");
    // Without an id the header is left off altogether, which is how the missing-header reply is
    // provoked further down.
    if (id) set_header(r, std::string(kChannelIdHeader), *id);
    auto resp = send(r);
    // A function that returns a value cannot use ASSERT, so a missing response is recorded here
    // and an empty one returned. The caller's own checks then fail instead of dereferencing
    // nothing.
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
  // The lambda holds its own copy of the channel, which is gone after the join, so the reset below
  // releases the last one and triggers the end message.
  std::thread([channel] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(channel->send_json(i).ok());
  }).join();
  channel.reset();  // on the main thread, with three messages still on their way
  EXPECT_THAT(evaluated(), ElementsAre(run_callback(4, "{ message: 0, index: 0 }"),
                                      run_callback(4, "{ message: 1, index: 1 }"),
                                      run_callback(4, "{ message: 2, index: 2 }"),
                                      run_callback(4, "{ end: true, index: 3 }")));
}

}  // namespace
}  // namespace folian::testing_bridge
