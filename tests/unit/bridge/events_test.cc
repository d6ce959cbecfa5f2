// The listener registry, the event commands, host-side events and the
// delivery scripts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "framework/event_registry.h"
#include "framework/page_scripts.h"
#include "tests/unit/bridge/fixture.h"

namespace folian::testing_bridge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the event system from both ends, by page commands posted as messages and by host calls on
// app_->events(), and compares the scripts that the fake web view was told to evaluate. event_call
// empties the script log, posts one command and reads the reply out of the last script, so
// whatever stands before that script is a side effect of the command. Page and host listeners draw
// their ids from one counter that starts at 0 in each test, so the expected ids depend on the
// order of the listen calls.
class EventsTest : public BridgeTest {
 protected:
  // Calls an event command over the message channel; the reply's value text,
  // or "error: " + the message.
  std::string event_call(const std::string& command, Json payload) {
    // Scripts of earlier calls would otherwise stay in the log and spoil the size and front()
    // checks made after a call.
    view().clear_evaluated();
    post(message("plugin:event|" + command, std::move(payload)));
    auto scripts = evaluated();
    EXPECT_FALSE(scripts.empty());
    if (scripts.empty()) return {};
    // 21 and 22 are the callback and error numbers that message() writes into each posted call, so
    // the prefix alone tells success from failure.
    const std::string ok = "window." + std::string(kPageBridge) + ".runCallback(21, ";
    const std::string fail = "window." + std::string(kPageBridge) + ".runCallback(22, ";
    const std::string& last = scripts.back();
    // Cuts off the prefix and the closing parenthesis: from "...runCallback(21, 0)" the text "0"
    // is left, still as JSON.
    if (last.rfind(ok, 0) == 0) return last.substr(ok.size(), last.size() - ok.size() - 1);
    // A failure carries its message as a JSON string; parsing it undoes the escapes, so tests
    // compare plain text.
    if (last.rfind(fail, 0) == 0)
      return "error: " + Json::parse(last.substr(fail.size(), last.size() - fail.size() - 1)).get<std::string>();
    ADD_FAILURE() << last;
    return {};
  }
  std::string delivery(const std::string& event, const std::string& payload, const std::vector<std::uint32_t>& ids) {
    return event_delivery_script(event, payload, ids);
  }
};

TEST_F(EventsTest, ListenRecordsInThePageThenEmitDeliversToIt) {
  std::string id = event_call("listen", {{"event", "deep-link://new-url"}, {"target", {{"kind", "Any"}}}, {"handler", 77}});
  ASSERT_EQ(id, "0");
  // The page's registry entry was made by the one script before the reply.
  auto scripts = view().evaluated();
  // Two scripts in a fixed order: the registration, then the reply that carries the id. The page
  // knows the listener before the caller learns its id.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], listen_script("deep-link://new-url", 0, R"({"kind":"Any"})", 77));
  view().clear_evaluated();

  ASSERT_TRUE(app_->events().emit("deep-link://new-url", Json::array({1})).ok());
  // The script names listener id 0, not handler 77, which only the registration script passed to
  // the page. The "fn &&" guard makes the script do nothing in a page without the delivery
  // function.
  EXPECT_THAT(evaluated(),
              ElementsAre("(function () { const fn = window['" + std::string(kEventDeliveryFunction) +
                          "']; fn && fn({event: 'deep-link://new-url', payload: [1]}, [0]) })()"));
}

// Page commands and host calls keep the same character rule but word the refusal differently: the
// command names its argument, the host error ends with the refused name.
TEST_F(EventsTest, EventNameRule) {
  const std::string rule =
      "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, `-`, `/`, "
      "`:` and `_`.";
  Json target = {{"kind", "Any"}};
  EXPECT_EQ(event_call("listen", {{"event", "a b"}, {"target", target}, {"handler", 1}}), "error: " + rule);
  EXPECT_EQ(event_call("listen", {{"event", "a.b"}, {"target", target}, {"handler", 1}}), "error: " + rule);
  // An empty name has no forbidden character and passes. Its id is 0, so the two refused calls
  // above used up no id.
  EXPECT_EQ(event_call("listen", {{"event", ""}, {"target", target}, {"handler", 1}}), "0");
  // Letters and digits outside ASCII count as alphanumeric; the escapes are their UTF-8 bytes.
  EXPECT_EQ(event_call("listen", {{"event", "\xC3\xA9v\xC3\xA9nement/\xD9\xA3:x_-9"}, {"target", target}, {"handler", 1}}),
            "1");
  EXPECT_EQ(event_call("emit", {{"event", "a'b"}}),
            "error: invalid args `event` for command `emit`: Event name must include only alphanumeric characters, "
            "`-`, `/`, `:` and `_`.");
  // A "Window" target needs a label, while the "Any" target above is complete without one.
  EXPECT_EQ(event_call("listen", {{"event", "x"}, {"target", {{"kind", "Window"}}}, {"handler", 1}}),
            "error: invalid args `target` for command `listen`: missing field `label`");
  EXPECT_THAT(event_call("listen", {{"event", "x"}, {"target", {{"kind", "Tray"}}}, {"handler", 1}}),
              HasSubstr("invalid args `target` for command `listen`: unknown variant `Tray`"));
  EXPECT_EQ(event_call("listen", {{"event", "x"}, {"target", target}}),
            "error: invalid args `handler` for command `listen`: command listen missing required key handler");

  auto host = app_->events().emit("a b", nullptr);
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names: a b");
  // The line break is refused like any other forbidden character and comes back unescaped in the
  // error.
  auto host_listen = app_->events().listen("a\nb", [](App&, const Json&) {});
  ASSERT_FALSE(host_listen.ok());
  EXPECT_EQ(host_listen.error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names: a\nb");
}

TEST_F(EventsTest, EmitToReachesTheRecordsOfItsTable) {
  struct Listener {
    const char* name;
    Json target;
  };
  const Listener listeners[] = {
      {"any", {{"kind", "Any"}}},
      {"anylabel-main", {{"kind", "AnyLabel"}, {"label", "main"}}},
      {"window-main", {{"kind", "Window"}, {"label", "main"}}},
      {"webview-main", {{"kind", "Webview"}, {"label", "main"}}},
      {"webviewwindow-main", {{"kind", "WebviewWindow"}, {"label", "main"}}},
      {"app", {{"kind", "App"}}},
      {"window-other", {{"kind", "Window"}, {"label", "other"}}},
  };
  std::map<std::uint32_t, std::string> by_id;
  // All listeners share handler 5, so only the id in the reply tells them apart. The ids run from
  // 0 for "any" to 6 for "window-other", in array order.
  for (const auto& l : listeners)
    by_id[std::stoul(event_call("listen", {{"event", "e"}, {"target", l.target}, {"handler", 5}}))] = l.name;
  int host_runs = 0;
  ASSERT_TRUE(app_->events().listen("e", [&](App&, const Json&) { ++host_runs; }).ok());

  struct Case {
    DeliveryTarget target;
    std::set<std::string> reached;
    int host;
  };
  const std::set<std::string> all = {"any", "anylabel-main", "window-main", "webview-main",
                                     "webviewwindow-main", "app", "window-other"};
  // An "Any" listener is reached by every target here. An "AnyLabel" listener is reached by
  // targets that carry its label, whatever their kind; the others need their own kind and label,
  // unless the target is any or any_label. So window("main") reaches three records and
  // webview("nobody") only "any". The host listener runs just for any and app.
  const Case cases[] = {
      {DeliveryTarget::any(), all, 1},
      {DeliveryTarget::any_label("main"), {"any", "anylabel-main", "window-main", "webview-main", "webviewwindow-main"}, 0},
      {DeliveryTarget::window("main"), {"any", "anylabel-main", "window-main"}, 0},
      {DeliveryTarget::webview("main"), {"any", "anylabel-main", "webview-main"}, 0},
      {DeliveryTarget::webview_window("main"), {"any", "anylabel-main", "webviewwindow-main"}, 0},
      {DeliveryTarget::app(), {"any", "app"}, 1},
      {DeliveryTarget::window("other"), {"any", "window-other"}, 0},
      {DeliveryTarget::webview("nobody"), {"any"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.to_json().dump());
    view().clear_evaluated();
    host_runs = 0;
    ASSERT_TRUE(app_->events().emit_to(c.target, "e", "p").ok());
    auto scripts = evaluated();
    // However many listeners match, the page gets one script with all their ids, since they all
    // live in the one page "main".
    ASSERT_EQ(scripts.size(), 1u);
    std::string& s = scripts[0];
    // The id list closes the script, so the last ", [" is its start, whatever brackets come
    // earlier.
    auto open = s.rfind(", [");
    std::set<std::string> reached;
    std::string list = s.substr(open + 3, s.find(']', open) - open - 3);
    // For "0,6" the first pass finds the comma at 1, takes "0" and moves to 2. The second finds no
    // comma, so substr runs to the end and takes "6", and at becomes the list's size, which ends
    // the loop.
    for (std::size_t at = 0; at < list.size();) {
      auto comma = list.find(',', at);
      reached.insert(by_id[std::stoul(list.substr(at, comma - at))]);
      at = comma == std::string::npos ? list.size() : comma + 1;
    }
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(host_runs, c.host);
  }
  // Through the command, with the payload absent: null.
  view().clear_evaluated();
  EXPECT_EQ(event_call("emit_to", {{"target", {{"kind", "Window"}, {"label", "other"}}}, {"event", "e"}}), "null");
  // The delivery is evaluated before the command's reply, so it is the front script. Id 0 is "any"
  // and id 6 is "window-other".
  EXPECT_THAT(view().evaluated().front(), HasSubstr("payload: null}, [0,6]"));
}

TEST_F(EventsTest, UnlistenAndTheSharedCounter) {
  std::vector<Json> seen;
  auto host = app_->events().listen("e", [&](App&, const Json& p) { seen.push_back(p); });
  ASSERT_TRUE(host.ok());
  // The host listener takes id 0, which is why the page listeners below start at 1.
  EXPECT_EQ(host.value(), 0u);
  EXPECT_EQ(event_call("listen", {{"event", "e"}, {"target", {{"kind", "Any"}}}, {"handler", 5}}), "1");
  EXPECT_EQ(event_call("listen", {{"event", "e"}, {"target", {{"kind", "Any"}}}, {"handler", 6}}), "2");
  EXPECT_EQ(event_call("unlisten", {{"event", "e"}, {"eventId", 1}}), "null");
  EXPECT_EQ(view().evaluated().size(), 1u) << "unlisten runs no script of its own";
  // Removing id 1 leaves id 2 in place, although both belong to the same page and event.
  EXPECT_THAT(app_->event_registry().page_listeners("main", "e"), ElementsAre(2u));
  EXPECT_EQ(event_call("unlisten", {{"event", "e"}, {"eventId", 2}}), "null");
  EXPECT_TRUE(app_->event_registry().page_listeners("main", "e").empty());

  // A page emit reaches the host's listener; no page listener is left, so no script runs.
  EXPECT_EQ(event_call("emit", {{"event", "e"}}), "null");
  // A command without a payload gives the host listener a null, and the listener ran exactly once.
  EXPECT_THAT(seen, ElementsAre(Json(nullptr)));
  EXPECT_EQ(view().evaluated().size(), 1u);
  app_->events().unlisten("e", host.value());
  // Emitting with no listener left still succeeds; the unchanged size of seen shows that the host
  // listener is gone.
  ASSERT_TRUE(app_->events().emit("e", 1).ok());
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(EventsTest, FailedListenScriptRecordsNothing) {
  view().fail_evaluations(true);
  // Calls the registry directly, because a command's reply is itself a script and could not get
  // through the failing view. A record kept after a failed script would make later deliveries name
  // an id that the page never registered.
  auto r = app_->event_registry().listen_page("main", "e", DeliveryTarget::any(), 1);
  view().fail_evaluations(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the web view is gone");
  EXPECT_TRUE(app_->event_registry().page_listeners("main", "e").empty());
}

}  // namespace
}  // namespace folian::testing_bridge
