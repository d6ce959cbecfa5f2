// spawn, stdin_write and kill through the service, with the child's events read
// back from the scripts that its page channel evaluated in the headless web view.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "framework/channel.h"
#include "framework/names.h"
#include "plugins/shell/src/commands.h"
#include "tests/unit/shell/service_fixture.h"

namespace folian::shell {
namespace {

using namespace std::chrono_literals;

class ShellSpawnTest : public ShellServiceTest {
 protected:
  void SetUp() override {
    ShellServiceTest::SetUp();
    platform_.adopt_current_thread();
  }

  // What the page's callback received so far: each message's JSON text in
  // index order, and whether the end came (it must come last).
  struct Received {
    std::vector<std::string> messages;
    bool ended = false;
  };
  Received received(std::uint32_t callback) {
    platform_.drain();
    Received out;
    // The comma after the id closes the prefix, so callback 4 does not also pick up the scripts of
    // callback 40.
    const std::string head = "window." + std::string(kPageBridge) + ".runCallback(" + std::to_string(callback) + ", ";
    // The greedy group runs to the last `, index: `, so a payload that holds that text itself
    // still parses. Static, because the wait loops come through here every 5 ms and compiling a
    // regex is slow.
    static const std::regex message(R"(^\{ message: (.*), index: (\d+) \}\)$)");
    static const std::regex end(R"(^\{ end: true, index: (\d+) \}\)$)");
    for (const auto& script : webview().evaluated()) {
      if (script.rfind(head, 0) != 0) continue;
      // Kept in a named string because the match results point into it.
      std::string rest = script.substr(head.size());
      std::smatch m;
      // Checked before the script is parsed, so a second end fails just as a late message does.
      EXPECT_FALSE(out.ended) << "a message after the end: " << script;
      if (std::regex_match(rest, m, message)) {
        // The index must equal the number of messages gathered so far, so a gap, a repeat or a
        // swap fails here.
        EXPECT_EQ(std::stoul(m[2]), out.messages.size()) << script;
        out.messages.push_back(m[1]);
      } else if (std::regex_match(rest, m, end)) {
        // The end takes the next index in the same count: after messages 0, 1 and 2 it carries 3.
        EXPECT_EQ(std::stoul(m[1]), out.messages.size());
        out.ended = true;
      } else {
        ADD_FAILURE() << "unexpected script " << script;
      }
    }
    return out;
  }
  // Waits until the channel has ended.
  Received until_end(std::uint32_t callback) {
    // 2000 rounds of 5 ms give the child at least ten seconds.
    for (int i = 0; i < 2000; ++i) {
      Received r = received(callback);
      if (r.ended) return r;
      std::this_thread::sleep_for(5ms);
    }
    // Marks the test failed but still returns, so the result may be empty; callers check that
    // before they take back().
    ADD_FAILURE() << "channel " << callback << " never ended";
    return received(callback);
  }
  // Waits until the channel carries `count` messages.
  Received until_count(std::uint32_t callback, std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      Received r = received(callback);
      // May return more than `count` messages, since several can arrive between two polls.
      if (r.messages.size() >= count) return r;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "channel " << callback << " has fewer than " << count << " messages";
    return received(callback);
  }

  // Runs posted work until the condition holds; a bound far beyond any wait
  // turns a hang into a failure.
  bool pump_until(const std::function<bool()>& done) {
    for (int i = 0; i < 20000; ++i) {
      platform_.drain();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // True while the process exists and has not ended (a zombie has).
  static bool running(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  // Passing nullptr for `args` or `options` puts a JSON null in the body, which differs from
  // leaving `options` at its default empty object.
  Json spawn_body(const std::string& program, Json args, std::uint32_t callback, Json options = Json::object()) {
    Json body = exec(program, std::move(args), std::move(options));
    body["onEvent"] = std::string(kChannelPrefix) + std::to_string(callback);
    return body;
  }
  std::uint32_t spawn(const std::string& program, Json args, std::uint32_t callback, Json options = Json::object()) {
    CommandReply r = call("spawn", spawn_body(program, std::move(args), callback, std::move(options)));
    EXPECT_EQ(r.kind, CommandReply::Kind::json) << text(r);
    // 0 stands for a failed spawn, which is why callers assert a non-zero pid before going on.
    if (r.kind != CommandReply::Kind::json) return 0;
    return Json::parse(r.json_text).get<std::uint32_t>();
  }
  static Json with_event(Json body, Json on_event) {
    body["onEvent"] = std::move(on_event);
    return body;
  }
  // The messages of one stream, in order.
  static std::vector<std::string> of(const Received& r, const std::string& event) {
    std::vector<std::string> out;
    for (const auto& m : r.messages) {
      Json j = Json::parse(m);
      // dump() gives JSON text, so a string payload comes back with its quotes and escapes, and
      // expected values are written that way.
      if (j["event"] == event) out.push_back(j["payload"].dump());
    }
    return out;
  }
};

TEST_F(ShellSpawnTest, OutputArrivesInOrderAndTheEndComesLast) {
  build_with_scope();
  // The bytes are in hex: 610a is "a\n", 620d0a is "b\r\n", and 63 is a last "c" without a line
  // end, which must still be delivered. The two streams are compared separately, so their order
  // relative to each other is not tested.
  std::uint32_t pid = spawn("child", Json::array({"out:610a", "err:7a0a", "out:620d0a", "out:63", "exit:4"}), 7);
  ASSERT_NE(pid, 0u);
  Received r = until_end(7);
  EXPECT_EQ(of(r, "Stdout"), (std::vector<std::string>{R"("a\n")", R"("b\r\n")", R"("c")"}));
  EXPECT_EQ(of(r, "Stderr"), (std::vector<std::string>{R"("z\n")"}));
  ASSERT_FALSE(r.messages.empty());
  EXPECT_EQ(r.messages.back(), R"({"event":"Terminated","payload":{"code":4,"signal":null}})");
  // Its entry went before the end reached the page.
  EXPECT_EQ(app_->state<Shell>().children->size(), 0u);
  // A pid that has left the table is answered with null, not with a failure.
  EXPECT_EQ(call("stdin_write", Json{{"pid", pid}, {"buffer", "x"}}).json_text, "null");
  EXPECT_EQ(call("kill", Json{{"pid", pid}}).json_text, "null");
}

TEST_F(ShellSpawnTest, EncodingsApplyToEveryLine) {
  build_with_scope();
  struct Case {
    Json options;
    std::vector<std::string> events;  // every message but the end's
  };
  // Two lines, each starting with a UTF-8 mark, the second with a bad byte.
  const Json lines = Json::array({"out:efbbbf610a", "out:efbbbf626364ff0a"});
  // By default the mark stays in the text and a bad byte turns the line into an Error event; its
  // index counts from the line start: three mark bytes, then b, c, d at 3 to 5, so ff is at 6.
  // "utf-8" drops the mark from each line and puts U+FFFD for the bad byte. "raw" passes the bytes
  // as numbers. The first literal is split before `a` because the hex escape would otherwise
  // swallow it.
  const Case cases[] = {
      {Json::object(),
       {"{\"event\":\"Stdout\",\"payload\":\"\xEF\xBB\xBF" "a\\n\"}",
        R"({"event":"Error","payload":"invalid utf-8 sequence of 1 bytes from index 6"})"}},
      {Json{{"encoding", "utf-8"}},
       {R"({"event":"Stdout","payload":"a\n"})", "{\"event\":\"Stdout\",\"payload\":\"bcd\xEF\xBF\xBD\\n\"}"}},
      {Json{{"encoding", "raw"}}, {R"({"event":"Stdout","payload":[239,187,191,97,10]})",
                                   R"({"event":"Stdout","payload":[239,187,191,98,99,100,255,10]})"}},
  };
  std::uint32_t callback = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    // One write per line, so raw chunks fall on the same boundaries.
    Json args = Json::array({lines[0], "sleep:50", lines[1]});
    ASSERT_NE(spawn("child", args, callback, c.options), 0u);
    Received r = until_end(callback);
    // One more than the listed events, for Terminated. It is an ASSERT because the loop below
    // indexes by the expected size.
    ASSERT_EQ(r.messages.size(), c.events.size() + 1);
    for (std::size_t i = 0; i < c.events.size(); ++i) EXPECT_EQ(r.messages[i], c.events[i]);
    ++callback;
  }
}

TEST_F(ShellSpawnTest, WriteThenKill) {
  build_with_scope();
  std::uint32_t pid = spawn("cat", nullptr, 9);
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(app_->state<Shell>().children->size(), 1u);
  EXPECT_EQ(call("stdin_write", Json{{"pid", pid}, {"buffer", "ab"}}).json_text, "null");
  // The buffer may be a string or an array of bytes; 99 and 10 are "c\n". Only this write
  // completes the line, so both writes come back as the single event "abc\n".
  EXPECT_EQ(call("stdin_write", Json{{"pid", pid}, {"buffer", Json::array({99, 10})}}).json_text, "null");
  Received r = until_count(9, 1);
  EXPECT_EQ(r.messages.front(), R"({"event":"Stdout","payload":"abc\n"})") << "no line end added";
  EXPECT_EQ(call("kill", Json{{"pid", pid}}).json_text, "null");
  // kill has removed the entry by the time it replies, before the Terminated event is awaited.
  EXPECT_EQ(app_->state<Shell>().children->size(), 0u);
  r = until_end(9);
  EXPECT_EQ(r.messages.back(), R"({"event":"Terminated","payload":{"code":null,"signal":9}})");
  EXPECT_EQ(call("kill", Json{{"pid", pid}}).json_text, "null") << "a second kill is no error";
}

TEST_F(ShellSpawnTest, FailuresStartNothingAndReleaseTheChannel) {
  build_with_scope();
  struct Case {
    Json body;
    std::string text;
    bool channel_made;  // the channel was read, so its end is sent
  };
  const Case cases[] = {
      {spawn_body("missing", nullptr, 30), "No such file or directory (os error 2)", true},
      {spawn_body("rm", nullptr, 31), "program not allowed on the configured shell scope: rm", true},
      {spawn_body("echo", nullptr, 32, Json{{"encoding", "RAW"}}), "unknown encoding RAW", true},
      {spawn_body("echo", nullptr, 34, Json{{"env", {{"LD_PRELOAD", "x.so"}}}}),
       "environment variable LD_PRELOAD may not be set: the dynamic loader reads it", true},
      {with_event(exec("echo", nullptr), "channel:5"),
       "invalid channel value `channel:5`, expected a string in the `__CHANNEL__:ID` format", false},
      {with_event(exec("echo", nullptr), 5),
       "invalid args `onEvent` for command `spawn`: invalid type: integer `5`, expected a string", false},
      {spawn_body("echo", nullptr, 33, nullptr),
       "invalid args `options` for command `spawn`: invalid type: null, expected struct CommandOptions", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json body = c.body;
    auto r = call("spawn", body);
    ASSERT_EQ(r.kind, CommandReply::Kind::failure) << r.json_text;
    EXPECT_EQ(text(r), c.text);
    EXPECT_EQ(app_->state<Shell>().children->size(), 0u);
    if (body["onEvent"].is_string() && body["onEvent"].get<std::string>().rfind(kChannelPrefix, 0) == 0) {
      std::uint32_t id = std::stoul(body["onEvent"].get<std::string>().substr(kChannelPrefix.size()));
      Received got = received(id);
      EXPECT_TRUE(got.messages.empty());
      EXPECT_EQ(got.ended, c.channel_made);
    }
  }
}

TEST_F(ShellSpawnTest, ExitKillsRunningChildrenAndTheirEndsStillArrive) {
  build_with_scope();
  std::uint32_t a = spawn("child", Json::array({"sleep:20000"}), 40);
  std::uint32_t b = spawn("cat", nullptr, 41);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(app_->state<Shell>().children->size(), 2u);
  // A write still waiting for the sleeping child is answered before the exit
  // work returns: afterwards the application it answers to may be gone.
  auto pending = std::make_shared<std::promise<CommandReply>>();
  auto answer = pending->get_future();
  Invocation inv = invocation("stdin_write", Json{{"pid", a}, {"buffer", std::string(1u << 20, 'x')}});
  inv.reply = Responder([pending](CommandReply r) { pending->set_value(std::move(r)); });
  ASSERT_TRUE(service()->handle(*app_, inv));
  service()->exit(*app_);
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready) << "a write answered after the exit work";
  EXPECT_EQ(text(answer.get()), "Broken pipe (os error 32)");
  EXPECT_EQ(app_->state<Shell>().children->size(), 0u);
  for (std::uint32_t callback : {40u, 41u}) {
    Received r = until_end(callback);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back(), R"({"event":"Terminated","payload":{"code":null,"signal":9}})");
  }
}


TEST_F(ShellSpawnTest, AChildThatNeverReadsHoldsUpNoOtherCall) {
  build_with_scope();
  std::uint32_t stuck = spawn("child", Json::array({"sleep:60000"}), 50);
  std::uint32_t other = spawn("cat", nullptr, 51);
  ASSERT_NE(stuck, 0u);
  ASSERT_NE(other, 0u);
  // Far more than a pipe holds: this write can end only when the child reads,
  // which it never does, or when its input is closed.
  auto pending = std::make_shared<std::promise<CommandReply>>();
  auto answer = pending->get_future();
  Invocation inv = invocation("stdin_write", Json{{"pid", stuck}, {"buffer", std::string(16u << 20, 'x')}});
  inv.reply = Responder([pending](CommandReply r) { pending->set_value(std::move(r)); });
  auto handled = std::async(std::launch::async, [&] { return service()->handle(*app_, inv); });
  if (handled.wait_for(20s) != std::future_status::ready) {
    ::kill(static_cast<pid_t>(stuck), SIGKILL);  // lets the blocked write end, so the test can
    FAIL() << "stdin_write kept the calling thread until the child read";
  }
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered before the child read anything";

  // Meanwhile the table serves every other call: another child's input, its
  // output, a second write to the stuck child queued behind the first.
  EXPECT_EQ(call("stdin_write", Json{{"pid", other}, {"buffer", "a\n"}}).json_text, "null");
  EXPECT_EQ(until_count(51, 1).messages.front(), R"({"event":"Stdout","payload":"a\n"})");
  auto queued = std::make_shared<std::promise<CommandReply>>();
  auto queued_answer = queued->get_future();
  Invocation second = invocation("stdin_write", Json{{"pid", stuck}, {"buffer", "y"}});
  second.reply = Responder([queued](CommandReply r) { queued->set_value(std::move(r)); });
  EXPECT_TRUE(service()->handle(*app_, second));

  // kill answers without waiting for the write, and the write it ends
  // answers the input's closing; the end still reaches the page.
  EXPECT_EQ(call("kill", Json{{"pid", stuck}}).json_text, "null");
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(text(answer.get()), "Broken pipe (os error 32)");
  ASSERT_EQ(queued_answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(text(queued_answer.get()), "Broken pipe (os error 32)");
  EXPECT_EQ(until_end(50).messages.back(), R"({"event":"Terminated","payload":{"code":null,"signal":9}})");
  EXPECT_EQ(call("kill", Json{{"pid", other}}).json_text, "null");
  until_end(51);
}

TEST_F(ShellSpawnTest, WhatWaitsForAChildThatNeverReadsIsBounded) {
  build_with_scope();
  std::uint32_t stuck = spawn("child", Json::array({"sleep:60000"}), 55);
  ASSERT_NE(stuck, 0u);
  auto write = [&](std::size_t size) {
    auto done = std::make_shared<std::promise<CommandReply>>();
    auto answer = done->get_future();
    Invocation inv = invocation("stdin_write", Json{{"pid", stuck}, {"buffer", std::string(size, 'x')}});
    inv.reply = Responder([done](CommandReply r) { done->set_value(std::move(r)); });
    EXPECT_TRUE(service()->handle(*app_, inv));
    return answer;
  };
  // Four of the largest buffers fill what may wait; nothing of them is answered
  // while the child sleeps.
  std::vector<std::future<CommandReply>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(write(16u << 20));
  const std::string refusal = "the input of child " + std::to_string(stuck) +
                              " has too much queued: more than 64 MiB would wait for it to read";
  for (std::size_t size : {std::size_t{16} << 20, std::size_t{1}}) {
    auto refused = write(size);
    ASSERT_EQ(refused.wait_for(0s), std::future_status::ready) << "a write past the bound was queued";
    EXPECT_EQ(text(refused.get()), refusal);
  }
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(call("kill", Json{{"pid", stuck}}).json_text, "null");
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(text(w.get()), "Broken pipe (os error 32)");
  }
  until_end(55);
}

TEST_F(ShellSpawnTest, WritesToOneChildKeepTheirOrder) {
  build_with_scope();
  std::uint32_t pid = spawn("child", Json::array({"cat"}), 60);
  ASSERT_NE(pid, 0u);
  // Queued back to back without waiting for any answer, more in all than the
  // pipe holds, so the writer waits for the child now and then.
  std::vector<std::string> lines;
  std::vector<std::future<CommandReply>> answers;
  for (int i = 0; i < 200; ++i) {
    lines.push_back(std::string(static_cast<std::size_t>(1 + i * 7919 % 1000), static_cast<char>('a' + i % 26)) + "\n");
    auto done = std::make_shared<std::promise<CommandReply>>();
    answers.push_back(done->get_future());
    Invocation inv = invocation("stdin_write", Json{{"pid", pid}, {"buffer", lines.back()}});
    inv.reply = Responder([done](CommandReply r) { done->set_value(std::move(r)); });
    ASSERT_TRUE(service()->handle(*app_, inv));
  }
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(a.get().json_text, "null");
  }
  Received r = until_count(60, lines.size());
  ASSERT_EQ(r.messages.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(Json::parse(r.messages[i])["payload"].get<std::string>(), lines[i]) << "line " << i;
  EXPECT_EQ(call("kill", Json{{"pid", pid}}).json_text, "null");
  until_end(60);
}

// A page that is busy takes none of a child's output: its forwarding waits
// with one message in the page, and the child, whose output is far more than
// its pipes and the forwarding hold, cannot get to its end. Meanwhile kill, a
// reload and the exit still do their work, and what the page is still there
// for reaches it once it takes messages again, in order, the end last.
TEST_F(ShellSpawnTest, ABusyPageStopsTheChildAtItsFullPipe) {
  build_with_scope();
  auto waiting = [&] { return app_->channel_registry()->waiting(); };
  const std::string line = std::string(3999, 'x') + "\n";
  const std::string stdout_line = Json{{"event", "Stdout"}, {"payload", line}}.dump();
  const std::string killed = R"({"event":"Terminated","payload":{"code":null,"signal":9}})";
  struct Case {
    const char* name;
    const char* output;  // the child's, 4000-byte lines
    std::function<void(std::uint32_t pid, std::uint32_t callback)> meanwhile;
  };
  const Case cases[] = {
      // Released: all of it arrives.
      {"released", "lines:100:4000",
       [&](std::uint32_t, std::uint32_t callback) {
         webview().hold_evaluations(false);
         ASSERT_TRUE(pump_until([&] { return received(callback).ended; }));
         Received r = received(callback);
         ASSERT_EQ(r.messages.size(), 101u);
         for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(r.messages[i], stdout_line) << i;
         EXPECT_EQ(r.messages.back(), R"({"event":"Terminated","payload":{"code":0,"signal":null}})");
       }},
      // Killed: kill answers at once; what the child wrote before still comes
      // (the line it was cut off in as far as it got), the end with the
      // signal last.
      {"killed", "lines:100000:4000",
       [&](std::uint32_t pid, std::uint32_t callback) {
         EXPECT_EQ(call("kill", Json{{"pid", pid}}).json_text, "null");
         EXPECT_EQ(app_->state<Shell>().children->size(), 0u);
         webview().hold_evaluations(false);
         ASSERT_TRUE(pump_until([&] { return received(callback).ended; }));
         Received r = received(callback);
         ASSERT_GE(r.messages.size(), 2u);
         EXPECT_EQ(r.messages.back(), killed);
         r.messages.pop_back();
         std::string cut = Json::parse(r.messages.back())["payload"].get<std::string>();
         EXPECT_EQ(line.substr(0, cut.size()), cut);
         r.messages.pop_back();
         for (std::size_t i = 0; i < r.messages.size(); ++i) ASSERT_EQ(r.messages[i], stdout_line) << i;
       }},
      // Reloaded: the page that wanted the output is gone, so the rest is
      // dropped; the child is no longer held and runs to its end, which takes
      // its entry out of the table. A page of the new document is served anew.
      {"reloaded", "lines:25000:4000",
       [&](std::uint32_t pid, std::uint32_t callback) {
         const std::size_t before = received(callback).messages.size();
         ASSERT_TRUE(webview().reload().ok());
         ASSERT_TRUE(pump_until([&] { return !running(pid) && app_->state<Shell>().children->size() == 0; }));
         EXPECT_EQ(app_->channel_queue().size(), 0u);
         Received r = received(callback);
         EXPECT_EQ(r.messages.size(), before);
         EXPECT_FALSE(r.ended);
         webview().hold_evaluations(false);
         ASSERT_NE(spawn("echo", Json::array({"again"}), callback + 100), 0u);
         EXPECT_EQ(until_end(callback + 100).messages.front(), R"({"event":"Stdout","payload":"again\n"})");
       }},
      // The exit: once the loop is over the channels let their senders go, and
      // the exit work kills the child although its forwarding was waiting.
      {"exit", "lines:100000:4000",
       [&](std::uint32_t pid, std::uint32_t) {
         app_->channel_registry()->close();
         service()->exit(*app_);
         EXPECT_EQ(app_->state<Shell>().children->size(), 0u);
         ASSERT_TRUE(pump_until([&] { return !running(pid) && waiting() == 0; }));
       }},
  };
  std::uint32_t callback = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webview().clear_evaluated();
    webview().hold_evaluations(true);
    std::uint32_t pid = spawn("child", Json::array({c.output}), callback);
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(pump_until([&] { return waiting() == 1; }));
    Received held = received(callback);
    EXPECT_EQ(held.messages.size(), 1u);
    EXPECT_TRUE(running(pid));
    EXPECT_EQ(app_->state<Shell>().children->size(), 1u);
    c.meanwhile(pid, callback);
    ++callback;
  }
}

}  // namespace
}  // namespace folian::shell
