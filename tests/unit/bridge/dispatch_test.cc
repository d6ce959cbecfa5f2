// Key check, origin, access check and routing for both transports, and the
// repeat of a protocol call over the message channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "tests/unit/bridge/fixture.h"

namespace folian::testing_bridge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A failure travels as a JSON string, so its quotes and escapes must be undone before comparing. A
// body that isn't a JSON string throws here and fails the test.
std::string failure_text(const platform::SchemeResponse& r) {
  return Json::parse(std::string(r.body.begin(), r.body.end())).get<std::string>();
}

// All rows run against one application, so the lists of recorded calls build up over the whole
// table and are compared once at the end.
TEST_F(BridgeTest, RoutingAndItsTexts) {
  struct Case {
    std::string command;
    std::string body;
    std::optional<std::string> content_type;  // nullopt: no header
    std::string status;
    std::string reply;  // JSON text on success, the message on failure
  };
  const std::string json = "application/json";
  // The failure text shows how far a call got. "not allowed by ACL" means it was stopped before
  // any service. "plugin tray not found" means it passed the check but no service has that name.
  // "Command watch not found" means the fs service was found but its table has no such command.
  const std::vector<Case> cases = {
      {"plugin:sql|load", "", json, "ok", "\"loaded\""},
      {"plugin:sql|execute", "", json, "error",
       "invalid args `db` for command `execute`: command execute missing required key db"},
      {"plugin:sql|execute", "[1]", json, "error",
       "invalid args `db` for command `execute`: command execute has an argument with no name with a non-optional value"},
      {"plugin:sql|execute", "{\"db\":1}", std::nullopt, "error",
       "invalid args `db` for command `execute`: command execute expected a value for key db but the IPC call used a "
       "bytes payload"},
      {"plugin:sql|execute", "{\"db\":\"x.sqlite\"}", json, "ok", "\"x.sqlite\""},
      {"plugin:shell|execute", "", json, "error", "Command plugin:shell|execute not allowed by ACL"},
      {"plugin:nothing|here", "", json, "error", "Command plugin:nothing|here not allowed by ACL"},
      {"plugin:fs", "", json, "error", "Command plugin:fs not allowed by ACL"},
      {"plugin:fs|read_file|x", "", json, "error", "Command plugin:fs|read_file|x not allowed by ACL"},
      {"plugin:tray|new", "", json, "error", "plugin tray not found"},
      {"plugin:fs|watch", "", json, "error", "Command watch not found"},
      {"plugin:fs|scope-app-recursive", "", json, "error", "Command scope-app-recursive not found"},
      {"download_desktop_update", "", json, "ok", "null"},
      {"frobnicate", "", json, "error", "Command frobnicate not found"},
      {"plugin:__folian_channel__|other", "", json, "error",
       "Command plugin:__folian_channel__|other not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    auto r = request(c.command, c.body);
    // request() has already set a JSON content type, so this replaces it. With nullopt the header
    // is removed, and the body {"db":1} then counts as bytes, which is why that row fails although
    // it holds the key.
    set_header(r, "Content-Type", c.content_type);
    auto resp = send(r);
    ASSERT_TRUE(resp);
    // A failed command is still a 200 at this level. Success or failure is told by the reply
    // status header, checked next.
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(header(*resp, std::string(kReplyStatusHeader)), c.status);
    // Success is compared as raw JSON text, so a string keeps its quotes ("loaded" in quotes),
    // while a failure is decoded first and compared without them.
    EXPECT_EQ(c.status == "ok" ? body_text(*resp) : failure_text(*resp), c.reply);
  }
  // FakeSql records a call before it reads the arguments, so the three execute rows with bad
  // arguments count as well as the good one. The calls the access check refused are absent.
  EXPECT_THAT(sql_->calls, ElementsAre("load", "execute", "execute", "execute", "execute"));
  // The dispatcher records the name before it declines, so frobnicate appears although it ends as
  // not found. No "plugin:" command gets here, not even one whose service doesn't exist.
  EXPECT_THAT(host_calls_, ElementsAre("download_desktop_update", "frobnicate"));
}

// A raw body whose rest the web view still holds reaches a command that
// takes it as it comes unread; every other command, and JSON, get it whole.
TEST_F(BridgeTest, ABodysRestIsReadWholeUnlessTheCommandTakesItAsItComes) {
  struct Case {
    std::string command;
    std::string content_type;
    // Handed to PiecesRest, which gives out its pieces first and fails only when asked for more,
    // so the failure comes after part of the body has been read.
    bool fails;
    std::string reply;  // JSON text, or the failure's message
  };
  const std::string bytes = "application/octet-stream";
  // For bytes the body is "abc" with "defghij" still to come. write_file sees 3 bytes at the start
  // and reads the other 7 itself; read_file is handed all 3 + 7 = 10 and no rest.
  const std::vector<Case> cases = {
      {"plugin:fs|write_file", bytes, false, R"({"start":3,"rest":"defghij"})"},
      {"plugin:fs|read_file", bytes, false, R"({"start":10,"rest":null})"},
      {"plugin:fs|read_file", bytes, true, "the page went away"},
      {"plugin:fs|write_file", bytes, true, "the page went away"},  // told by the command, which read it
      {"plugin:sql|execute", "application/json", false, "\"x.sqlite\""},
      {"plugin:sql|execute", "application/json", true, "the page went away"},
      {"download_desktop_update", bytes, false, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.fails ? " failing" : ""));
    bool json = c.content_type == "application/json";
    // The JSON is cut inside the object: {"db" here, then :"x.s and qlite"} from the rest. No part
    // parses alone, so the row succeeds only if they are joined in order.
    auto r = request(c.command, json ? R"({"db")" : "abc");
    set_header(r, "Content-Type", c.content_type);
    // The empty piece in the middle must not pass for the end of the body, since a read of 0 bytes
    // means the end. PiecesRest steps over it, so "hij" still arrives.
    r.rest = std::make_shared<PiecesRest>(
        json ? std::vector<std::string>{R"(:"x.s)", R"(qlite"})"} : std::vector<std::string>{"defg", "", "hij"}, c.fails);
    auto resp = send(r);
    ASSERT_TRUE(resp);
    if (json && c.fails) {
      // JSON is read before the call is made: a body that cannot be read is the request's failure.
      EXPECT_EQ(resp->status, 500);
      // This message is plain text and not a JSON string, so failure_text would throw on it.
      EXPECT_EQ(body_text(*resp), c.reply);
      continue;
    }
    // The table has no status column for bytes: the header picks how the body is decoded, and the
    // text then tells success from failure.
    bool ok = header(*resp, std::string(kReplyStatusHeader)) == "ok";
    EXPECT_EQ(ok ? body_text(*resp) : failure_text(*resp), c.reply);
  }
}

TEST_F(BridgeTest, OriginDecidesTheGrantsAndTheCallOrigin) {
  struct Case {
    std::string origin;
    bool allowed;
    // Compared only in rows where the call is allowed; in the refused rows no handler runs that
    // could record an origin.
    OriginKind kind;
  };
  const Case cases[] = {
      {"http://localhost:1420", true, OriginKind::remote},
      {"http://localhost", true, OriginKind::remote},
      {std::string(kBuiltInAssetOrigin), true, OriginKind::local},
      {"https://localhost:1420", false, OriginKind::remote},
      {"http://127.0.0.1:1420", false, OriginKind::remote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // Cleared for each row, so that the size check and the empty check below speak of this origin
    // alone.
    sql_->calls.clear();
    sql_->origins.clear();
    auto r = request("plugin:sql|load");
    set_header(r, "Origin", c.origin);
    auto resp = send(r);
    ASSERT_TRUE(resp);
    if (c.allowed) {
      EXPECT_EQ(body_text(*resp), "\"loaded\"");
      ASSERT_EQ(sql_->origins.size(), 1u);
      EXPECT_EQ(sql_->origins[0], c.kind);
    } else {
      EXPECT_EQ(failure_text(*resp), "Command plugin:sql|load not allowed by ACL");
      EXPECT_TRUE(sql_->calls.empty());
    }
    // Host commands and the channel fetch are never checked, from any origin.
    r = request("download_desktop_update");
    // r was assigned a new request, which carries the page's origin again, so the row's origin has
    // to be set once more.
    set_header(r, "Origin", c.origin);
    EXPECT_EQ(body_text(*send(r)), "null");
    r = request(std::string(kChannelFetchCommand));
    set_header(r, "Origin", c.origin);
    // This error comes from the fetch itself, as request() sends no channel id. Getting it instead
    // of the ACL text shows that the call passed the origin's grants.
    EXPECT_EQ(failure_text(*send(r)), "missing channel id header");
  }
}

TEST_F(BridgeTest, WrongKeyIsNeverAnsweredAndLoggedWithoutTheRunKey) {
  auto r = request("plugin:sql|load");
  // The tab is there to show that control characters are escaped in the log; it is expected back
  // as \x09.
  set_header(r, std::string(kInvokeKeyHeader), "not-the-key\t!");
  ::testing::internal::CaptureStderr();
  // Both transports must be used while stderr is captured, as the two log lines are counted
  // together below.
  auto resp = send(r);
  // Written out by hand because message() would fill in the right key.
  post(Json({{"cmd", "plugin:sql|load"}, {"callback", 1}, {"error", 2}, {"payload", nullptr},
             {std::string(kInvokeKeyField), "other\x01key"}}).dump());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(resp) << "a wrong key gets no reply";
  EXPECT_TRUE(evaluated().empty()) << "nor a script";
  EXPECT_TRUE(sql_->calls.empty());
  // One line for each refused call. A control character written raw could break a line in two and
  // upset this count.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  // The log uses the message field's name for the key even when the key came in a request header.
  EXPECT_THAT(err, HasSubstr(std::string(kInvokeKeyField) + ": not-the-key\\x09!\n"));
  EXPECT_THAT(err, HasSubstr(std::string(kInvokeKeyField) + ": other\\x01key\n"));
  // key_ is the key the builder made for this run. The log may repeat what the caller sent, but
  // not the value that would have been accepted.
  EXPECT_THAT(err, Not(HasSubstr(key_)));
}

// message() gives 21 as the success id and 22 as the error id, so the number in each script tells
// which of the page's two callbacks is run.
TEST_F(BridgeTest, FallbackChannelRepliesAsScripts) {
  const std::string head = "window." + std::string(kPageBridge) + ".runCallback(";
  post(message("plugin:sql|load"));
  post(message("plugin:sql|select", {{"kind", "bytes"}}));
  post(message("plugin:shell|execute"));
  post(message("frobnicate"));
  // Scripts come out in the order the messages were posted. The bytes 0, 1 and 255 appear as a
  // JSON array of numbers, since the reply is written into script text.
  EXPECT_THAT(evaluated(), ElementsAre(head + "21, \"loaded\")", head + "21, [0,1,255])",
                                      head + "22, \"Command plugin:shell|execute not allowed by ACL\")",
                                      head + "22, \"Command frobnicate not found\")"));
}

TEST_F(BridgeTest, FallbackMessageHeadersReachTheCommand) {
  post(message("plugin:sql|load", Json::object(), Json{{"headers", {{"path", "/x"}}}}));
  // The space makes the second name invalid as a header.
  post(message("plugin:sql|load", Json::object(), Json{{"headers", {{"path", "/x"}, {"bad name", "1"}}}}));
  ASSERT_EQ(sql_->headers.size(), 2u);
  EXPECT_EQ(sql_->headers[0], (HeaderList{{"path", "/x"}}));
  // One bad name empties the whole list, including the valid "path", but the call itself still
  // runs, as the size of 2 shows.
  EXPECT_TRUE(sql_->headers[1].empty());
}

TEST_F(BridgeTest, UndecodableFallbackMessageOnlyLogsInThePage) {
  // Valid JSON with every field but the key. The callback ids 1 and 2 are present, yet neither is
  // used: the message fails as a whole.
  post("{\"cmd\":\"plugin:sql|load\",\"callback\":1,\"error\":2,\"payload\":{}}");
  auto scripts = evaluated();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], "console.error(\"missing field `" + std::string(kInvokeKeyField) + "`\")");
  EXPECT_TRUE(sql_->calls.empty());
}

TEST_F(BridgeTest, FallbackPageUrlDecidesTheOrigin) {
  post(message("plugin:sql|load"), std::string(kBuiltInAssetOrigin) + "/index.html");
  post(message("plugin:sql|load"), "https://elsewhere.example/");
  // Only the first message reached the service; the page at the other address was refused by the
  // access check before any handler ran.
  ASSERT_EQ(sql_->origins.size(), 1u);
  EXPECT_EQ(sql_->origins[0], OriginKind::local);
  EXPECT_THAT(evaluated().back(), HasSubstr("not allowed by ACL"));
}

TEST_F(BridgeTest, RepliesFromAnotherThreadAreAnsweredOnce) {
  // A vector rather than a single value, so that a second answer would show up as a second element
  // instead of overwriting the first.
  auto resp = std::make_shared<std::vector<platform::SchemeResponse>>();
  // Fed directly and not through send(), because "close" keeps its reply handle and there is
  // nothing to return yet.
  platform_.feed_scheme_request("ipc", request("plugin:sql|close"),
                                [resp](platform::SchemeResponse r) { resp->push_back(std::move(r)); });
  post(message("plugin:sql|close"));
  // pending follows the order of arrival: 0 is the scheme request, 1 the posted message.
  ASSERT_EQ(sql_->pending.size(), 2u);
  std::thread([&] {
    // Answered in reverse order, so a reply delivered by order rather than by its own handle would
    // swap the 0 and the 1 checked below.
    sql_->pending[1].ok(1);
    sql_->pending[0].ok(0);
    sql_->pending[0].ok(99);  // a second answer goes nowhere
  }).join();
  platform_.drain();
  ASSERT_EQ(resp->size(), 1u);
  EXPECT_EQ(body_text((*resp)[0]), "0");
  EXPECT_THAT(evaluated(), ElementsAre("window." + std::string(kPageBridge) + ".runCallback(21, 1)"));
}

// Whatever ends a handler or its task, the call gets one failure reply with
// what ended it, over either transport; a handle let go of without an answer
// fails its call too (and is still reported as the bug it is).
TEST_F(BridgeTest, ExceptionsAndDroppedHandlesStillAnswerOnce) {
  int dropped = 0;
  // Replaces the fixture's hook, which would fail the test at the first drop. Here drops are
  // expected and counted.
  Responder::set_dropped_reply_hook([&dropped] { ++dropped; });
  struct Case {
    const char* kind;
    std::string message;
  };
  const Case cases[] = {
      {"throw-now", "[json.exception.type_error.302] type must be boolean, but is string"},
      {"throw-in-task", "[json.exception.type_error.302] type must be string, but is number"},
      {"bad-alloc-in-blocking-task", "std::bad_alloc"},
      {"throw-on-main", "main broke"},
      {"dropped-in-task", std::string(Responder::kUnansweredCallMessage)},
  };
  // Kept outside the loop so that the counts can be read after the application is gone, when a
  // late second answer would have been seen.
  std::vector<std::shared_ptr<std::atomic<int>>> counts;
  for (const auto& c : cases) {
    // Lives for one round only, while the callback refers to it. The callback touches it on the
    // first answer alone; a later one changes just the shared count.
    std::promise<platform::SchemeResponse> answered;
    auto future = answered.get_future();
    auto count = counts.emplace_back(std::make_shared<std::atomic<int>>(0));
    platform_.feed_scheme_request("ipc", request("plugin:sql|select", Json{{"kind", c.kind}}.dump()),
                                  [&answered, count](platform::SchemeResponse r) {
                                    // Setting a promise twice throws, so a second answer is
                                    // counted here but not stored.
                                    if (count->fetch_add(1) == 0) answered.set_value(std::move(r));
                                  });
    // The task's reply arrives from its thread; main-thread work needs a drain.
    // The bound only ends a run whose call is never answered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each round waits up to 10 ms for a reply from a task's thread, then drains so that work
    // queued for the main thread, as in "throw-on-main", gets its turn.
    while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
      platform_.drain();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.kind << " never answered";
    auto r = future.get();
    EXPECT_EQ(header(r, std::string(kReplyStatusHeader)), "error") << c.kind;
    EXPECT_EQ(failure_text(r), c.message) << c.kind;

    // Scripts from earlier rows stay in the list, so a new reply is recognised by the list growing
    // past this size.
    const std::size_t before = evaluated().size();
    post(message("plugin:sql|select", Json{{"kind", c.kind}}));
    // evaluated() drains the platform before it reads, so repeating it in the loop below also runs
    // main-thread work.
    auto scripts = evaluated();
    while (scripts.size() == before && std::chrono::steady_clock::now() < deadline) scripts = evaluated();
    ASSERT_GT(scripts.size(), before) << c.kind << " never answered over the channel";
    // 22 is the error id from message(). Dumping the text through Json gives it the same quoting
    // and escaping as in the script.
    EXPECT_EQ(scripts.back(), "window." + std::string(kPageBridge) + ".runCallback(22, " + Json(c.message).dump() + ")")
        << c.kind;
  }
  app_.reset();  // nothing is left running that could answer again
  // The application owned the service, so this pointer now dangles. TearDown checks it for null
  // before it clears the pending replies.
  sql_ = nullptr;
  for (const auto& count : counts) EXPECT_EQ(count->load(), 1);
  // One row drops its handle, and it is sent once over each transport: 1 x 2 = 2.
  EXPECT_EQ(dropped, 2);  // the two real drops, not the calls an exception ended
}

// A page whose protocol request failed on its side sends the same call over the
// message channel: the command runs once and the page gets its reply there.
TEST_F(BridgeTest, RepeatOverTheChannelDoesNotRunTheCommandAgain) {
  const std::string head = "window." + std::string(kPageBridge) + ".runCallback(";
  // Uses the ids 11 and 12, the same that request() puts in its headers. message() uses 21 and 22
  // and so would count as a new call.
  auto repeat = [&](const std::string& cmd, Json payload) {
    Json m = {{"cmd", cmd}, {"callback", 11}, {"error", 12}, {"payload", std::move(payload)},
              {std::string(kInvokeKeyField), key_}};
    post(m.dump());
  };
  // The repeat arrives while the command still runs.
  auto got = std::make_shared<std::optional<platform::SchemeResponse>>();
  platform_.feed_scheme_request("ipc", request("plugin:sql|close"),
                                [got](platform::SchemeResponse r) { *got = std::move(r); });
  repeat("plugin:sql|close", Json::object());
  // Still one handle: the repeat was held back and did not reach the service.
  ASSERT_EQ(sql_->pending.size(), 1u);
  EXPECT_TRUE(evaluated().empty());
  sql_->pending[0].ok("closed");
  // A single answer serves both sides: the repeat gets its script here, and the request's own
  // callback is filled as well.
  EXPECT_THAT(evaluated(), ElementsAre(head + "11, \"closed\")"));
  EXPECT_TRUE(got->has_value());

  // The repeat arrives after the reply went out.
  view().clear_evaluated();
  // send() returns only after the reply has gone out, so the repeat below can be answered only
  // from what was kept of this call.
  ASSERT_TRUE(send(request("plugin:sql|execute", R"({"db":"a"})")));
  repeat("plugin:sql|execute", Json{{"db", "a"}});
  EXPECT_THAT(evaluated(), ElementsAre(head + "11, \"a\")"));
  // One execute for the request and its repeat together. The ids were also those of the earlier
  // "close", which did not stop execute from running.
  EXPECT_THAT(sql_->calls, ElementsAre("close", "execute"));

  // Another call with fresh ids runs as usual.
  post(message("plugin:sql|execute", Json{{"db", "b"}}));
  EXPECT_THAT(sql_->calls, ElementsAre("close", "execute", "execute"));

  // The same ids with another command are not a repeat: that command runs.
  view().clear_evaluated();
  // A new protocol request with ids 11 and 12 and the same command does run: it adds the third
  // execute to the list below.
  ASSERT_TRUE(send(request("plugin:sql|execute", R"({"db":"c"})")));
  repeat("plugin:sql|select", Json{{"db", "c"}});
  // select is recorded although it then fails for want of "kind"; what counts here is that it ran
  // instead of getting the reply kept for execute.
  EXPECT_THAT(sql_->calls, ElementsAre("close", "execute", "execute", "execute", "select"));
}

// The record of a call is overwritten by later calls, except while a repeat
// waits for its reply: that repeat is still answered once, over the channel.
TEST_F(BridgeTest, WaitingRepeatOutlivesTheCallsThatFollow) {
  const std::string head = "window." + std::string(kPageBridge) + ".runCallback(";
  auto got = std::make_shared<std::optional<platform::SchemeResponse>>();
  platform_.feed_scheme_request("ipc", request("plugin:sql|close"),
                                [got](platform::SchemeResponse r) { *got = std::move(r); });
  Json m = {{"cmd", "plugin:sql|close"}, {"callback", 11}, {"error", 12}, {"payload", Json::object()},
            {std::string(kInvokeKeyField), key_}};
  post(m.dump());
  // Enough calls to push finished ones out of the record. Each has its own pair of ids, from 1000
  // and 1001 up to 1598 and 1599, so none looks like a repeat of another.
  for (int i = 0; i < 300; ++i) {
    auto r = request("plugin:sql|load");
    set_header(r, std::string(kSuccessCallbackHeader), std::to_string(1000 + 2 * i));
    set_header(r, std::string(kErrorCallbackHeader), std::to_string(1001 + 2 * i));
    ASSERT_TRUE(send(std::move(r)));
  }
  ASSERT_EQ(sql_->pending.size(), 1u);
  // The 300 loads were answered over the protocol, so a script here could only be an early answer
  // to the waiting repeat.
  EXPECT_TRUE(evaluated().empty());
  sql_->pending[0].ok("closed");
  EXPECT_THAT(evaluated(), ElementsAre(head + "11, \"closed\")"));
  EXPECT_TRUE(got->has_value());

  // A finished call pushed out of the record runs again when repeated.
  view().clear_evaluated();
  post(Json{{"cmd", "plugin:sql|load"}, {"callback", 1000}, {"error", 1001}, {"payload", Json::object()},
            {std::string(kInvokeKeyField), key_}}.dump());
  // 300 calls from the loop and one more: the first load's ids, 1000 and 1001, are no longer
  // known, so its repeat runs as a new call.
  EXPECT_EQ(std::count(sql_->calls.begin(), sql_->calls.end(), "load"), 301);
  // The newest one is still there and answers without running.
  post(Json{{"cmd", "plugin:sql|load"}, {"callback", 1598}, {"error", 1599}, {"payload", Json::object()},
            {std::string(kInvokeKeyField), key_}}.dump());
  EXPECT_EQ(std::count(sql_->calls.begin(), sql_->calls.end(), "load"), 301);
  // The count stayed at 301, so this reply is the kept one, sent to the id of the loop's last
  // call: 1000 + 2 x 299 = 1598.
  EXPECT_THAT(evaluated().back(), head + "1598, \"loaded\")");
}

TEST_F(BridgeTest, PageScriptsAndWhereTheyGo) {
  EXPECT_TRUE(platform_.has_scheme("ipc"));
  // The built-in origin comes first, then the one the fixture allowed.
  EXPECT_THAT(platform_.injection_origins(), ElementsAre(std::string(kBuiltInAssetOrigin), kPage));
  const auto& scripts = platform_.user_scripts();
  // bootstrap, transport, metadata, core, then path, event, window, web view
  ASSERT_EQ(scripts.size(), 8u);
  EXPECT_THAT(scripts[0].source, HasSubstr(std::string(kHostPresenceFlag)));
  EXPECT_THAT(scripts[1].source, HasSubstr("\"" + key_ + "\""));
  EXPECT_THAT(scripts[2].source, HasSubstr("currentWebview: { label: \"main\" }"));
  EXPECT_THAT(scripts[3].source, HasSubstr("\"brownfield\""));
  // The fixture leaves the freeze setting at its default, which is off; the test below turns it
  // on.
  EXPECT_THAT(scripts[3].source, Not(HasSubstr("Object.freeze(Object.prototype)")));
  for (std::size_t i = 4; i < 8; ++i) {
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(scripts[i].source.rfind("(function () { ", 0), 0u);
    // The closing text is 6 characters long, counting the space before the brace.
    EXPECT_EQ(scripts[i].source.substr(scripts[i].source.size() - 6), " })();");
  }
  EXPECT_THAT(scripts[4].source, HasSubstr("plugins.path"));
  EXPECT_THAT(scripts[5].source, HasSubstr(std::string(kPageEventHelpers)));
  EXPECT_THAT(scripts[6].source, HasSubstr(std::string(kDragRegionAttribute)));
  EXPECT_THAT(scripts[7].source, HasSubstr("plugin:webview|print"));
}

// Services' scripts come after the core block in registration order, wrapped.
class ScriptService final : public PageService {
 public:
  ScriptService(std::string name, std::string script) : name_(std::move(name)), script_(std::move(script)) {}
  std::string_view name() const override { return name_; }
  // An empty text means that the service adds no script at all, not an empty wrapper.
  std::string page_script() const override { return script_; }

 private:
  std::string name_, script_;
};

TEST(BridgeScripts, ServiceScriptsInRegistrationOrderAndTheFreezeSetting) {
  // Declared before the application, so it is destroyed after it; the application works on this
  // platform until its own end.
  platform::HeadlessPlatform platform;
  ApplicationContext ctx;
  ctx.config.security.freeze_prototype = true;
  Builder b;
  b.add_service(std::make_unique<ScriptService>("first", "one();"));
  b.add_service(std::make_unique<ScriptService>("none", ""));
  b.add_service(std::make_unique<ScriptService>("second", "two();"));
  auto app = b.build(std::move(ctx), platform);
  ASSERT_TRUE(app.ok());
  const auto& scripts = platform.user_scripts();
  // The 8 built-in scripts and 2 from services; "none" adds nothing and leaves no gap in the
  // order.
  ASSERT_EQ(scripts.size(), 10u);
  // The freeze stands at the very start of the core block, so it takes effect before the rest of
  // that block and before the services' scripts.
  EXPECT_EQ(scripts[3].source.rfind("Object.freeze(Object.prototype);", 0), 0u);
  EXPECT_EQ(scripts[4].source, "(function () { one(); })();");
  EXPECT_EQ(scripts[5].source, "(function () { two(); })();");
  // No page origin was allowed on this builder, so the built-in one stands alone.
  EXPECT_THAT(platform.injection_origins(), ElementsAre(std::string(kBuiltInAssetOrigin)));
}

}  // namespace
}  // namespace folian::testing_bridge
