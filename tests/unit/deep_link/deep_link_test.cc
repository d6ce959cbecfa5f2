// The deep-link receiver: links among a launch's arguments, the event to host
// and page listeners, the stored list behind "get_current", the refused
// registration commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "framework/app.h"
#include "framework/builder.h"
#include "framework/event_registry.h"
#include "platform/headless/headless.h"
#include "platform/system.h"
#include "services/deep_link/deep_link_service.h"
#include "tests/unit/common/service_call.h"

namespace folian {
namespace {

using Urls = std::vector<std::string>;
using MaybeUrls = std::optional<Urls>;

TEST(DeepLinkArguments, LinksOfTheSchemeAreTheOpenedUrls) {
  const Urls schemes{"mothpage"};
  struct Case {
    Urls args;
    MaybeUrls expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--flag", "/home/reader/file.pdf", "https://example.com/", "mothpagex://a"}, std::nullopt},
      {{"mothpage://reader/doc?id=1#top"}, Urls{"mothpage://reader/doc?id=1#top"}},
      // serialized by the URL parser: scheme in lower case, the path escaped
      {{"MOTHPAGE://Reader/a b"}, Urls{"mothpage://Reader/a%20b"}},
      {{"mothpage://x/1", "other", "mothpage://x/2"}, Urls{"mothpage://x/1", "mothpage://x/2"}},
      // a link of the scheme that does not parse leaves an empty batch, not none
      {{"mothpage://exa mple/"}, Urls{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opened_urls_from_arguments(c.args, schemes), c.expected) << ::testing::PrintToString(c.args);
  }
}

// The desktop entry may be one object or an array of them; an array's lists are joined in order
// and lower-cased, so `a` and `B` give {a, b}. Null settings, or settings without a desktop entry,
// succeed with an empty list, while a wrongly typed list or element fails.
TEST(DeepLinkArguments, SchemesFromTheSettings) {
  struct Case {
    Json settings;
    std::optional<Urls> schemes;  // none: the set-up fails
  };
  const Case cases[] = {
      {Json::parse(R"({"desktop": {"schemes": ["mothpage"]}})"), Urls{"mothpage"}},
      {Json::parse(R"({"desktop": [{"schemes": ["a"]}, {"schemes": ["B"]}]})"), Urls{"a", "b"}},
      {Json(nullptr), Urls{}},
      {Json::parse(R"({"mobile": []})"), Urls{}},
      {Json::parse(R"({"desktop": {"schemes": "mothpage"}})"), std::nullopt},
      {Json::parse(R"({"desktop": {"schemes": [1]}})"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = deep_link_schemes(c.settings);
    // Asserted before the lists are compared: past this point r.ok() implies that c.schemes holds
    // a value, which the dereference below needs.
    ASSERT_EQ(r.ok(), c.schemes.has_value()) << c.settings;
    if (r.ok()) {
      EXPECT_EQ(r.value(), *c.schemes) << c.settings;
    }
  }
}

TEST(DeepLinkArguments, HostListenerDecodesOnlyArraysOfUrls) {
  EXPECT_EQ(decode_opened_urls(Json::parse(R"(["mothpage://a/b", "MOTHPAGE://c"])")),
            (Urls{"mothpage://a/b", "mothpage://c"}));
  EXPECT_EQ(decode_opened_urls(Json::array()), Urls{});
  // One unusable element refuses the whole array, and the refusal is std::nullopt, distinct from
  // the empty list that `[]` decodes to.
  for (const char* bad : {R"("mothpage://a")", "null", "[1]", R"(["not a url"])", R"({"url": "mothpage://a"})"})
    EXPECT_EQ(decode_opened_urls(Json::parse(bad)), std::nullopt) << bad;
}

// Runs the deep-link service inside a real App on the headless platform. platform_ is declared
// before app_ so that it is destroyed after the app built on it; receiver_ is a borrowed pointer
// obtained from the app.
class DeepLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApplicationContext ctx;
    ctx.config.identifier = "test.folian.deeplink";
    ctx.config.plugin_settings["deep-link"] = nlohmann::ordered_json::parse(R"({"desktop": {"schemes": ["mothpage"]}})");
    Builder b;
    b.add_service(make_deep_link_service());
    auto built = b.build(std::move(ctx), platform_);
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(built).value();
    receiver_ = static_cast<DeepLinkService*>(app_->service("deep-link"));
  }

  // Waits for the reply without a limit. `pending` keeps the promise alive, so a command that is
  // not answered would block here rather than throw a broken promise.
  CommandReply call(const std::string& command, Json args = Json::object()) {
    auto pending = testing::start_call(*app_, *receiver_, command, std::move(args));
    EXPECT_TRUE(pending.handled) << command;
    return pending.future.get();
  }
  static std::string text(const CommandReply& r) { return testing::reply_text(r); }

  platform::HeadlessPlatform platform_;
  std::unique_ptr<App> app_;
  DeepLinkService* receiver_ = nullptr;
};

TEST_F(DeepLinkTest, EachDeliveryIsEmittedThenStored) {
  EXPECT_EQ(text(call("get_current")), "null");

  std::vector<std::pair<Json, MaybeUrls>> heard;  // payload, and the stored list at that moment
  // Reading current() inside the callback records what was stored while the event was being
  // emitted, which makes the order of emitting and storing visible.
  auto id = app_->events().listen(kDeepLinkEvent, [&](App&, const Json& payload) {
    heard.emplace_back(payload, receiver_->current());
  });
  ASSERT_TRUE(id.ok()) << id.error();

  receiver_->deliver_from_arguments(*app_, {"mothpage://reader/one", "mothpage://reader/two"});
  EXPECT_EQ(text(call("get_current")), R"(["mothpage://reader/one","mothpage://reader/two"])");
  receiver_->deliver_from_arguments(*app_, {"mothpage://reader/three"});
  receiver_->deliver_from_arguments(*app_, {"/no/link/here"});  // no link: no delivery
  EXPECT_EQ(text(call("get_current")), R"(["mothpage://reader/three"])");
  // every later call gets the same answer until the next delivery
  EXPECT_EQ(text(call("get_current")), R"(["mothpage://reader/three"])");
  // The space in the host keeps this link from parsing, but it has the scheme, so an empty batch
  // is still delivered and replaces the stored one.
  receiver_->deliver_from_arguments(*app_, {"mothpage://bad host/"});
  EXPECT_EQ(text(call("get_current")), "[]");

  // Four calls, three events: the launch without a link emitted nothing.
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].first, Json::parse(R"(["mothpage://reader/one","mothpage://reader/two"])"));
  EXPECT_EQ(heard[0].second, std::nullopt);  // the listener runs before the list is replaced
  EXPECT_EQ(heard[1].first, Json::parse(R"(["mothpage://reader/three"])"));
  EXPECT_EQ(heard[1].second, (Urls{"mothpage://reader/one", "mothpage://reader/two"}));
  EXPECT_EQ(heard[2].first, Json::array());
}

TEST_F(DeepLinkTest, PagesThatListenReceiveTheDelivery) {
  for (const char* label : {"main", "other"}) {
    platform::WindowSettings s;
    s.label = label;
    ASSERT_TRUE(platform_.create_window(s).ok());
  }
  ASSERT_TRUE(app_->event_registry().listen_page("main", std::string(kDeepLinkEvent), DeliveryTarget::any(), 7).ok());
  // Drops whatever was evaluated during the preparation, so the count of one below belongs to the
  // delivery alone.
  platform_.webview("main")->clear_evaluated();

  receiver_->deliver(*app_, {"mothpage://reader/doc"});
  auto scripts = platform_.webview("main")->evaluated();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find(R"(["mothpage://reader/doc"])"), std::string::npos) << scripts[0];
  EXPECT_NE(scripts[0].find("deep-link://new-url"), std::string::npos) << scripts[0];
  EXPECT_TRUE(platform_.webview("other")->evaluated().empty());  // no listener, nothing queued

  // a page that cannot be reached does not keep the list from being stored
  platform_.webview("main")->fail_evaluations(true);
  receiver_->deliver(*app_, {"mothpage://reader/next"});
  EXPECT_EQ(receiver_->current(), Urls{"mothpage://reader/next"});
}

TEST_F(DeepLinkTest, TheFirstLaunchsOwnLinksArriveWithTheReadyEvent) {
  std::string program = "folian", link = "mothpage://reader/start";
  char* argv[] = {program.data(), link.data()};
  platform::record_launch(2, argv);
  receiver_->on_run_event(*app_, RunEvent{RunEventKind::ready});
  // Records a launch with the program name alone. The record is kept outside the fixture, so the
  // link would otherwise remain in it for whatever reads it next.
  platform::record_launch(1, argv);
  EXPECT_EQ(text(call("get_current")), R"(["mothpage://reader/start"])");
}

TEST_F(DeepLinkTest, RegistrationIsNotSupportedAtRunTime) {
  for (const char* command : {"register", "unregister", "is_registered"}) {
    // With the key present the refusal is the answer; without it the missing key is reported, so
    // arguments are checked before the refusal is given.
    EXPECT_EQ(text(call(command, {{"protocol", "mothpage"}})), "unsupported platform");
    EXPECT_EQ(text(call(command)), std::string("invalid args `protocol` for command `") + command +
                                       "`: command " + command + " missing required key protocol");
  }
  // Built by hand because call() expects the command to be handled, and here handle() has to
  // return false.
  Invocation other;
  other.command = "open";
  EXPECT_FALSE(receiver_->handle(*app_, other));
}

}  // namespace
}  // namespace folian
