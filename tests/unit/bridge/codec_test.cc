// The command protocol's decoding order and texts, the reply encodings of both
// transports and the fallback message decoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/bridge_codec.h"
#include "support/utf8.h"
#include "tests/unit/bridge/fixture.h"

namespace folian::testing_bridge {
namespace {

// A rest longer than the pieces it is gathered in, read in uneven counts,
// joins the start whole and in order.
TEST(ReadRest, PiecesJoinTheStartInOrder) {
  std::string whole;
  // 9 MiB and one byte. The letters repeat every 23 bytes, so a lost byte, or a piece that lands
  // at an offset that isn't off by a multiple of 23, changes the text.
  for (std::size_t i = 0; i < (std::size_t{9} << 20) + 1; ++i) whole += static_cast<char>('a' + i % 23);
  std::vector<std::string> pieces;
  // The pieces start at 2 because the first two bytes are in the body already. Their lengths run
  // 1, 4, 13, 40 and so on; the final + 1 keeps n above zero, so the loop moves on, and substr
  // cuts the last piece short at the end of the text.
  for (std::size_t at = 2, n = 1; at < whole.size(); at += n, n = n * 3 % 1000003 + 1)
    pieces.push_back(whole.substr(at, n));
  // read_rest has to append here: overwriting the two bytes would lose the start of the text.
  Bytes body(whole.begin(), whole.begin() + 2);
  PiecesRest rest(pieces);
  ASSERT_TRUE(platform::read_rest(body, rest).ok());
  EXPECT_EQ(std::string(body.begin(), body.end()), whole);
  Bytes failing;
  // The second argument makes the source fail although it has a piece to give; its error text must
  // come out of read_rest unchanged.
  PiecesRest broken({"xyz"}, true);
  auto r = platform::read_rest(failing, broken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the page went away");
}

using ::testing::ElementsAre;

const std::string kStatus(kReplyStatusHeader);
const std::string kSuccess(kSuccessCallbackHeader);
const std::string kError(kErrorCallbackHeader);
const std::string kKey(kInvokeKeyHeader);

// Each case takes a request that would decode and spoils it. Those with several faults fix the
// order of the checks: the method before any header, then content type, key, origin, success
// callback and error callback. Moving a check changes which text such a request gets.
TEST_F(BridgeTest, RequestsThatDoNotDecodeAreAnsweredInStepOrder) {
  struct Case {
    const char* what;
    std::function<void(platform::SchemeRequest&)> change;
    int status;
    std::string body;
  };
  // The names are captured by value because the returned function runs later, in the loop, when
  // this parameter is gone. Setting a header to nullopt takes it out.
  auto drop = [](std::vector<std::string> names) {
    return [names](platform::SchemeRequest& r) {
      for (const auto& n : names) set_header(r, n, std::nullopt);
    };
  };
  auto with = [](std::string name, std::string value) {
    return [name, value](platform::SchemeRequest& r) { set_header(r, name, value); };
  };
  const std::vector<Case> cases = {
      {"GET", [](auto& r) { r.method = "GET"; }, 405, "only POST and OPTIONS are allowed"},
      {"PUT without anything", [](auto& r) { r.method = "PUT"; r.headers.clear(); }, 405,
       "only POST and OPTIONS are allowed"},
      {"unknown web view", [](auto& r) { r.webview_label = "gone"; }, 500, "failed to acquire webview reference"},
      {"no key, no origin, no callbacks", drop({kKey, "Origin", kSuccess, kError}), 500, "missing " + kKey + " header"},
      {"key not text", with(kKey, "ab\x01"), 500, kKey + " header value must be a string"},
      {"no origin, no callbacks", drop({"Origin", kSuccess, kError}), 500, "missing Origin header"},
      {"origin not text", with("Origin", "http://localhost:1420/\xC3\xA9"), 500, "Origin header value must be a string"},
      {"origin not a URL", with("Origin", "http://"), 500, "Origin header is not a valid URL"},
      {"no callbacks", drop({kSuccess, kError}), 500, "missing " + kSuccess + " header"},
      {"callback not text", with(kSuccess, "1\x7f"), 500, kSuccess + " header value must be a string"},
      {"callback not numeric", with(kSuccess, "12a"), 500, kSuccess + " header value must be a numeric string"},
      {"callback beyond 32 bits", with(kSuccess, "4294967296"), 500, kSuccess + " header value must be a numeric string"},
      {"callback with two signs", with(kSuccess, "++1"), 500, kSuccess + " header value must be a numeric string"},
      {"no error callback", drop({kError}), 500, "missing " + kError + " header"},
      {"error callback negative", with(kError, "-1"), 500, kError + " header value must be a numeric string"},
      {"text/plain", with("Content-Type", "text/plain"), 500, "content type text/plain is not implemented"},
      {"not a media type", with("Content-Type", "json"), 500, "unknown content type"},
      // the content type is judged before the key
      {"not a media type and no key",
       [](auto& r) { set_header(r, "Content-Type", "a b/c"); set_header(r, kKey, std::nullopt); }, 500,
       "unknown content type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh request for each case, so that one case's change doesn't carry over into the next.
    auto r = request("plugin:sql|load");
    c.change(r);
    auto resp = send(r);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(body_text(*resp), c.body);
    // The reply status header is not among the names: it belongs to replies of commands, and here
    // none ran. Its name still appears below as the value of the expose header.
    EXPECT_THAT(header_names(*resp), ElementsAre("content-type", "access-control-allow-origin",
                                                 "access-control-expose-headers"));
    EXPECT_EQ(header(*resp, "content-type"), "text/plain");
    EXPECT_EQ(header(*resp, "access-control-expose-headers"), kStatus);
  }
  EXPECT_TRUE(sql_->calls.empty()) << "no call ran";
}

// A browser's preflight carries none of the page's own headers, so the answer must not depend on
// the key, the origin or the callbacks; clearing the headers shows that.
TEST_F(BridgeTest, OptionsIsAnsweredWithoutRunningAnything) {
  auto r = request("plugin:sql|load");
  r.method = "OPTIONS";
  r.headers.clear();
  auto resp = send(r);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(resp->headers, (HeaderList{{"access-control-allow-headers", "*"},
                                       {"access-control-allow-origin", "*"},
                                       {"access-control-expose-headers", kStatus}}));
  EXPECT_TRUE(sql_->calls.empty());
}

TEST_F(BridgeTest, JsonParseErrorIsThe500Body) {
  auto resp = send(request("plugin:sql|load", "{\"a\":"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 500);
  EXPECT_THAT(body_text(*resp), ::testing::HasSubstr("parse error"));
  // The brackets balance, so the text is valid JSON, one level too deep; only the depth limit can
  // refuse it.
  std::string deep(bridge::kMaxJsonDepth + 1, '[');
  resp = send(request("plugin:sql|load", deep + std::string(bridge::kMaxJsonDepth + 1, ']')));
  ASSERT_TRUE(resp);
  EXPECT_EQ(body_text(*resp), "recursion limit exceeded");
  EXPECT_TRUE(sql_->calls.empty());
}

// A command that fails is still answered with 200, and the page learns of the failure from the
// status header. The 500 answers are for requests that did not decode.
TEST_F(BridgeTest, RepliesOnTheProtocolCarryStatusTypeAndTheCommonHeaders) {
  struct Case {
    std::string body;
    std::string status, type, reply;
  };
  // The first reply is JSON text already and must not be quoted again. The bytes start with a
  // zero, hence the explicit length 3: without it the expected string would be empty.
  const Case cases[] = {
      {R"({"kind":"[1,2]"})", "ok", "application/json", "[1,2]"},
      {R"({"kind":"bytes"})", "ok", "application/octet-stream", std::string("\0\1\xff", 3)},
      {R"({"kind":"fail"})", "error", "application/json", R"("no \"such\" table")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto resp = send(request("plugin:sql|select", c.body));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->headers, (HeaderList{{kStatus, c.status},
                                         {"content-type", c.type},
                                         {"access-control-allow-origin", "*"},
                                         {"access-control-expose-headers", kStatus}}));
    EXPECT_EQ(body_text(*resp), c.reply);
  }
}

TEST_F(BridgeTest, CommandNameIsThePercentDecodedPathWithoutQuery) {
  auto r = request("plugin:sql|load");
  // %3A is the colon and %7C the bar, so the path gives plugin:sql|load; the query and the
  // fragment play no part in the name.
  r.url = "ipc://localhost/plugin%3Asql%7Cload?x=1#y";
  auto resp = send(r);
  ASSERT_TRUE(resp);
  EXPECT_EQ(body_text(*resp), "\"loaded\"");
  // Bytes that are not UTF-8 become U+FFFD and the name is refused as it stands.
  r.url = "ipc://localhost/plugin%3Asql%7Clo%FFad";
  resp = send(r);
  ASSERT_TRUE(resp);
  // The literal is split after \xBD because a and d are hex digits and would be read as part of
  // the escape. The outer quotes are there because the error is sent as a JSON string.
  EXPECT_EQ(body_text(*resp), "\"Command plugin:sql|lo\xEF\xBF\xBD" "ad not allowed by ACL\"");
}

TEST(BridgeCodec, HeaderNumbersAllowOnePlus) {
  EXPECT_EQ(bridge::parse_u32("+7"), 7u);
  EXPECT_EQ(bridge::parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(bridge::parse_u32("007"), 7u);
  // 4294967296 is one above the largest 32-bit value and must be refused, not wrapped to 0. A
  // minus is refused even before a zero.
  for (const char* bad : {"", "+", "++7", "-0", " 7", "7 ", "4294967296", "0x10"}) EXPECT_FALSE(bridge::parse_u32(bad)) << bad;
}

TEST(BridgeCodec, FallbackReplyScripts) {
  const std::string head = "window." + std::string(kPageBridge) + ".runCallback(";
  // Callback 1 is for success and 2 for failure; the outcome picks which id the script names.
  EXPECT_EQ(bridge::encode_fallback_reply(CommandReply::ok(Json{{"a", 1}}), 1, 2), head + "1, {\"a\":1})");
  EXPECT_EQ(bridge::encode_fallback_reply(CommandReply::ok_bytes({0, 7, 255}), 1, 2), head + "1, [0,7,255])");
  EXPECT_EQ(bridge::encode_fallback_reply(CommandReply::failure("it's \"bad\""), 1, 2),
            head + "2, \"it's \\\"bad\\\"\")");

  // Above 10,240 bytes an array or object goes through JSON.parse with its
  // backslashes and single quotes escaped; a string stays a literal.
  Json big_array = Json::array();
  // Each element takes 17 bytes as JSON, since its backslash is doubled and it is quoted. With
  // commas and brackets the array has 21,601 bytes, well above the limit.
  for (int i = 0; i < 1200; ++i) big_array.push_back("it's a \\ value");
  std::string array_text = big_array.dump();
  std::string script = bridge::encode_fallback_reply(CommandReply::ok_text(array_text), 1, 2);
  ASSERT_EQ(script.rfind(head + "1, JSON.parse('", 0), 0u);
  // 15 is the length of "1, JSON.parse('" and 3 that of the closing "'))". The prefix is asserted
  // first because this cut relies on it.
  std::string inner = script.substr(head.size() + 15, script.size() - head.size() - 15 - 3);
  std::string unescaped;
  // Undoes the escaping as a JavaScript string literal would: a backslash is dropped and the
  // character after it is taken as it stands.
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') ++i;
    unescaped += inner[i];
  }
  EXPECT_EQ(unescaped, array_text);
  EXPECT_EQ(script.substr(script.size() - 3), "'))");

  std::string big_string = Json(std::string(20000, 'x')).dump();
  EXPECT_EQ(bridge::encode_fallback_reply(CommandReply::ok_text(big_string), 1, 2), head + "1, " + big_string + ")");

  // 10,238 digits and two brackets make exactly 10,240 bytes, which still go in as a literal; one
  // digit more switches to JSON.parse.
  std::string at_limit = "[" + std::string(10238, '1') + "]";
  ASSERT_EQ(at_limit.size(), 10240u);
  EXPECT_EQ(bridge::js_value_expression(at_limit), at_limit);
  std::string over = "[" + std::string(10239, '1') + "]";
  EXPECT_EQ(bridge::js_value_expression(over), "JSON.parse('" + over + "')");
}

TEST(BridgeCodec, FallbackMessagesThatDoNotDecode) {
  const std::string key_field(kInvokeKeyField);
  Json good = {{"cmd", "plugin:sql|load"}, {"callback", 1}, {"error", 2}, {"payload", Json::object()}, {key_field, "k"}};
  struct Case {
    std::string what;
    std::string text;
  };
  // Both helpers change a copy, so each case differs from the good message in one field.
  auto without = [&](const std::string& field) {
    Json m = good;
    m.erase(field);
    return m.dump();
  };
  auto with = [&](const std::string& field, Json value) {
    Json m = good;
    m[field] = std::move(value);
    return m.dump();
  };
  const std::vector<Case> cases = {
      {"not JSON", "{cmd"},
      {"not an object", "[1]"},
      {"no cmd", without("cmd")},
      {"no key", without(key_field)},
      {"no payload", without("payload")},
      {"callback negative", with("callback", -1)},
      {"callback a string", with("callback", "1")},
      {"error beyond 32 bits", with("error", 4294967296ULL)},
      {"key a number", with(key_field, 5)},
      {"options a string", with("options", "x")},
      {"headers a list", with("options", Json{{"headers", Json::array()}})},
      {"header value a number", with("options", Json{{"headers", {{"path", 1}}}})},
  };
  for (const auto& c : cases) {
    auto r = bridge::decode_message(c.text, "http://localhost:1420/");
    EXPECT_FALSE(r.ok()) << c.what;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty()) << c.what;
    }
  }
  // Null options count as none. As this message is otherwise the good one, it also shows that the
  // cases above fail because of their own change.
  auto ok = bridge::decode_message(with("options", nullptr), "http://localhost:1420/");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->page_url, "http://localhost:1420/");
  EXPECT_EQ(std::get<Json>(ok->body), Json::object());
}

// A header that is text but not valid in HTTP, such as a name with a space or a value with a line
// break, costs the message all its headers, the good ones too, yet it still decodes. A value that
// isn't text fails the whole message, as tested above.
TEST(BridgeCodec, OneBadHeaderLeavesTheMessageWithoutHeaders) {
  const std::string key_field(kInvokeKeyField);
  auto decode = [&](Json headers) {
    Json m = {{"cmd", "c"}, {"callback", 1}, {"error", 2}, {"payload", nullptr}, {key_field, "k"},
              {"options", {{"headers", std::move(headers)}, {"customProtocolIpcBlocked", true}}}};
    auto r = bridge::decode_message(m.dump(), "u");
    // Needed because the empty list returned for a failed decode would otherwise pass for dropped
    // headers.
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->headers : HeaderList{};
  };
  EXPECT_EQ(decode({{"path", "/a"}, {"options", "{}"}}), (HeaderList{{"path", "/a"}, {"options", "{}"}}));
  EXPECT_TRUE(decode({{"path", "/a"}, {"bad name", "x"}}).empty());
  EXPECT_TRUE(decode({{"path", "/a\nb"}}).empty());
}

TEST(BridgeCodec, WrongKeyLineEscapesControlCharacters) {
  // The key comes from the message, so a raw line break in it could split the line in two. Each
  // control character is written as \x and two hex digits: the line feed becomes \x0a, the escape
  // character \x1b.
  std::string line = bridge::wrong_key_line("ab\ncd\x1b");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find(std::string(kInvokeKeyField)), std::string::npos);
  EXPECT_NE(line.find("ab\\x0acd\\x1b"), std::string::npos);
}

TEST(BridgeCodec, LossyUtf8) {
  EXPECT_EQ(to_well_formed_utf8("a\xC3\xA9z"), "a\xC3\xA9z");
  EXPECT_EQ(to_well_formed_utf8("a\xFFz"), "a\xEF\xBF\xBDz");
  // A sequence cut short but correct so far becomes one U+FFFD as a whole. In the next two inputs
  // no byte can begin or continue a valid sequence with its neighbour, so each byte gets its own.
  EXPECT_EQ(to_well_formed_utf8("\xE2\x82"), "\xEF\xBF\xBD");              // truncated
  EXPECT_EQ(to_well_formed_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(to_well_formed_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // Only a percent sign with two hex digits after it is decoded; %zz and the cut-off %4 stay as
  // written.
  EXPECT_EQ(bridge::percent_decode_lossy("a%2Fb%zz%4"), "a/b%zz%4");
}

}  // namespace
}  // namespace folian::testing_bridge
