// The link opener: which URLs and paths its scope lets through, what the
// opener program is handed, and its failures. The opener program is the
// recording stub of the fixtures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "services/opener/opener_service.h"
#include "test_app.h"

namespace folian {
namespace {

using testing::fs::path;
using testing::reply_text;
using testing::start_call;

// Runs the opener service against a stub program that writes its arguments into a folder, so a
// test can check the reply to the page as well as what was launched. SetUp prepares the folder and
// names it in the environment; a test then calls one of the build functions, which set the app and
// the service pointer, before it sends commands. The launched program runs on its own, so its
// records are polled for. The tests move from the built-in scope to custom allow and deny entries,
// canonical paths, revealing and failures.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter gives each test in the process its own folder, so a stub started late in one
    // test cannot add its record to the next one's.
    record_ = testing::test_root() / ("opener-calls-" + std::to_string(++counter_));
    // The count restarts with the process, so a folder of the same name may remain from an earlier
    // run.
    std::filesystem::remove_all(record_);
    std::filesystem::create_directories(record_);
    // The stub inherits the host's environment.
    ::setenv("FOLIAN_OPENER_RECORD", record_.c_str(), 1);
  }
  void TearDown() override {
    app_.reset();
    ::unsetenv("FOLIAN_OPENER_RECORD");
  }

  // A test passes another program to make launching fail. The service pointer is taken before the
  // move gives up ownership.
  void build(std::unique_ptr<OpenerService> service, const std::string& program = FOLIAN_OPENER_STUB) {
    opener_ = service.get();
    Builder b;
    b.add_service(std::move(service));
    auto built = b.build(testing::test_context(program), platform_);
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(built).value();
  }
  void build_default() { build(std::make_unique<OpenerService>()); }
  // A scope of the given values in place of the access authority's.
  void build_with_scope(std::vector<Json> allow, std::vector<Json> deny = {}) {
    // The lists are captured by value because the service keeps this function and can call it
    // after build_with_scope has returned.
    build(std::make_unique<OpenerService>(true, [allow, deny](App& app, const Invocation&) -> Result<OpenerScope> {
      OpenerScope scope;
      for (const auto& v : allow) {
        FOLIAN_TRY(auto e, make_opener_scope_entry(v, app.config().identifier));
        scope.allow.push_back(std::move(e));
      }
      for (const auto& v : deny) {
        FOLIAN_TRY(auto e, make_opener_scope_entry(v, app.config().identifier));
        scope.deny.push_back(std::move(e));
      }
      return scope;
    }));
  }

  CommandReply call(const std::string& command, Json body) {
    // Waits for the reply without draining platform_, unlike the dialog tests, so it suits
    // commands that need no work from the main thread.
    auto pending = start_call(*app_, *opener_, command, std::move(body));
    EXPECT_TRUE(pending.handled) << command;
    return pending.future.get();
  }

  // The argument lists of the stub's calls; waits until `count` have been
  // recorded (the opener is not waited for).
  std::vector<std::vector<std::string>> calls(std::size_t count) {
    std::vector<std::vector<std::string>> out;
    // Up to 2000 passes with 5 ms pauses give the stub at least ten seconds. When time runs out
    // the records found so far are returned without an error, so callers check the size
    // themselves.
    for (int i = 0; i < 2000; ++i) {
      // Each pass reads the folder from the start; keeping the previous results would count
      // records twice.
      out.clear();
      for (const auto& entry : std::filesystem::directory_iterator(record_)) {
        if (entry.path().filename().string().rfind("call.", 0) != 0) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> argv;
        std::size_t start = 0;
        // Each argument ends with a zero byte: "a\0b\0" yields "a", then the search resumes at 2
        // and yields "b". Empty arguments are kept, and text after the last zero byte is dropped.
        for (std::size_t at; (at = content.find('\0', start)) != std::string::npos; start = at + 1)
          argv.push_back(content.substr(start, at - start));
        out.push_back(argv);
      }
      // A count of 0 returns after a single pass. Surplus records are returned too, which lets
      // callers notice a launch they did not expect.
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
  }

  static inline int counter_ = 0;
  path record_;
  platform::HeadlessPlatform platform_;
  std::unique_ptr<App> app_;
  OpenerService* opener_ = nullptr;
};

// The built-in scope admits mailto:, tel:, http:// and https:// URLs as
// written, letter case counting, and no named program.
TEST_F(OpenerTest, BuiltInScopeDecidesOpenUrl) {
  build_default();
  struct Case {
    Json args;
    std::string refusal;  // empty: opened
  };
  // A single slash, a leading space or a capital letter in the scheme is enough for a refusal, and
  // the message repeats the URL unchanged, hence the double space in one of them. Naming "firefox"
  // is refused although the URL alone would pass, while a null `with` counts as left out.
  const Case cases[] = {
      {{{"url", "https://example.com/a?b=c#d"}}, ""},
      {{{"url", "http://localhost:1420/x"}}, ""},
      {{{"url", "mailto:someone@example.com"}}, ""},
      {{{"url", "tel:+15551234"}}, ""},
      {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {{{"url", "HTTPS://example.com"}}, "Not allowed to open url HTTPS://example.com"},
      {{{"url", "Mailto:a@b"}}, "Not allowed to open url Mailto:a@b"},
      {{{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
      {{{"url", "https:/example.com"}}, "Not allowed to open url https:/example.com"},
      {{{"url", " https://example.com"}}, "Not allowed to open url  https://example.com"},
      {{{"url", "https://example.com"}, {"with", "firefox"}}, "Not allowed to open url https://example.com with firefox"},
      {{{"url", "tel:1"}, {"with", nullptr}}, ""},
  };
  std::vector<std::string> opened;
  for (const auto& c : cases) {
    auto r = call("open_url", c.args);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.kind, CommandReply::Kind::json) << c.args.dump() << ": " << reply_text(r);
      EXPECT_EQ(r.json_text, "null");
      // Five of the cases end up here, and that number is what calls() waits for below.
      opened.push_back(c.args["url"].get<std::string>());
    } else {
      EXPECT_EQ(r.kind, CommandReply::Kind::failure) << c.args.dump();
      EXPECT_EQ(reply_text(r), c.refusal);
    }
  }
  // Each opened URL reached the opener as its one argument; nothing else ran.
  auto recorded = calls(opened.size());
  std::vector<std::string> seen;
  for (const auto& argv : recorded) {
    // Must be fatal, since the next line reads argv[0].
    ASSERT_EQ(argv.size(), 1u);
    seen.push_back(argv[0]);
  }
  // Records come in directory order, not launch order, so both lists are sorted. Equal lists then
  // also mean that no URL was opened twice or lost.
  std::sort(seen.begin(), seen.end());
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(seen, opened);
}

TEST_F(OpenerTest, OpenPathIsRefusedByTheBuiltInScope) {
  build_default();
  auto r = call("open_path", {{"path", "/tmp"}});
  EXPECT_EQ(reply_text(r), "Not allowed to open path /tmp");
  r = call("open_path", {{"path", "/tmp"}, {"with", "nautilus"}});
  EXPECT_EQ(reply_text(r), "Not allowed to open path /tmp with nautilus");
  // Does not wait; it looks at what has been recorded by now.
  EXPECT_TRUE(calls(0).empty());
}

TEST_F(OpenerTest, DenyWinsAndProgramRulesAdmitNamedPrograms) {
  std::string stub = FOLIAN_OPENER_STUB;
  build_with_scope({Json{{"url", "https://*"}}, Json{{"url", "https://docs.*"}, {"app", stub}},
                    Json{{"url", "mailto:*"}, {"app", true}}},
                   {Json{{"url", "https://*.bad.example/*"}}});
  struct Case {
    Json args;
    bool opened;
  };
  const Case cases[] = {
      {{{"url", "https://ok.example/"}}, true},
      {{{"url", "https://x.bad.example/p"}}, false},                // denied though allowed
      {{{"url", "https://ok.example/"}, {"with", stub}}, false},    // that entry admits no program
      {{{"url", "https://docs.example/"}, {"with", stub}}, true},   // this one admits the stub
      {{{"url", "https://docs.example/"}, {"with", "other"}}, false},
      {{{"url", "mailto:a@b"}, {"with", stub}}, true},              // any program
      {{{"url", "mailto:a@b"}}, true},
  };
  int opened = 0;
  for (const auto& c : cases) {
    auto r = call("open_url", c.args);
    EXPECT_EQ(r.kind == CommandReply::Kind::json, c.opened) << c.args.dump() << ": " << reply_text(r);
    // Adds 1 for a true case, which makes four here. The sum follows the table and not the
    // replies, so a wrong reply does not shift the expected number of launches.
    opened += c.opened;
  }
  EXPECT_EQ(calls(opened).size(), static_cast<std::size_t>(opened));
}

TEST_F(OpenerTest, PathScopeExpandsFoldersAndJudgesCanonicalPaths) {
  // The test relies on $DOCUMENT standing for this folder in the test context.
  path docs = testing::test_root() / "home" / "Documents";
  std::filesystem::create_directories(docs / "in");
  std::ofstream(docs / "in" / "a.pdf") << "a";
  build_with_scope({Json{{"path", "$DOCUMENT/**"}}});
  EXPECT_EQ(call("open_path", {{"path", (docs / "in" / "a.pdf").string()}}).json_text, "null");
  // ".." that leaves the folder is judged by where it leads
  std::string escape = (docs / "in" / ".." / ".." / "x").string();
  EXPECT_EQ(reply_text(call("open_path", {{"path", escape}})), "Not allowed to open path " + escape);
  auto recorded = calls(1);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], (std::vector<std::string>{(docs / "in" / "a.pdf").string()}));
}

TEST_F(OpenerTest, OptionLikeTargetsAreNeverOptions) {
  // The scope lets this target through, so the test reaches the step that launches the program.
  build_with_scope({Json{{"url", "*"}}});
  EXPECT_EQ(call("open_url", {{"url", "--help"}}).json_text, "null");
  auto recorded = calls(1);
  ASSERT_EQ(recorded.size(), 1u);
  // With "./" in front the program sees a relative path and not one of its own options.
  EXPECT_EQ(recorded[0], (std::vector<std::string>{"./--help"}));
}

TEST_F(OpenerTest, RevealShowsTheFolderThatHoldsTheItem) {
  build_default();
  path folder = testing::test_root() / "reveal";
  std::filesystem::create_directories(folder / "sub");
  std::ofstream(folder / "item.txt") << "x";
  EXPECT_EQ(call("reveal_item_in_dir", {{"path", (folder / "item.txt").string()}}).json_text, "null");
  // "sub/../sub" resolves to "sub", whose parent is `folder`. Cutting off the last part of the
  // text would leave "sub/.." and fail the comparison below.
  EXPECT_EQ(call("reveal_item_in_dir", {{"path", (folder / "sub" / ".." / "sub").string()}}).json_text, "null");
  auto missing = call("reveal_item_in_dir", {{"path", (folder / "missing").string()}});
  EXPECT_EQ(reply_text(missing), "No such file or directory (os error 2)");
  auto recorded = calls(2);
  ASSERT_EQ(recorded.size(), 2u);
  // Both launches should carry the same argument, so the order of the records does not matter.
  for (const auto& argv : recorded) EXPECT_EQ(argv, (std::vector<std::string>{folder.string()}));
}

TEST_F(OpenerTest, FailuresReachThePage) {
  // The URL passes the built-in scope, so the error comes from starting a program that does not
  // exist.
  build(std::make_unique<OpenerService>(), (testing::test_root() / "no-such-opener").string());
  EXPECT_EQ(reply_text(call("open_url", {{"url", "https://example.com"}})), "No such file or directory (os error 2)");
  // The program is still missing here, yet the argument error is what comes back: arguments are
  // judged before anything is launched.
  EXPECT_EQ(reply_text(call("open_url", Json::object())),
            "invalid args `url` for command `open_url`: command open_url missing required key url");
  EXPECT_EQ(reply_text(call("open_url", {{"url", "https://example.com"}, {"with", 1}})),
            "invalid args `with` for command `open_url`: invalid type: integer `1`, expected a string");
}

TEST_F(OpenerTest, TakesTheConfiguredProgramAndOnlyItsCommands) {
  build_default();
  EXPECT_EQ(opener_->opener_program(), FOLIAN_OPENER_STUB);
  Invocation other;
  // A command of the dialog service; returning false tells the caller that the opener does not
  // handle it.
  other.command = "open";
  EXPECT_FALSE(opener_->handle(*app_, other));
  EXPECT_FALSE(OpenerService().page_script().empty());
  // With false passed to the constructor the service offers no page script; the default does.
  EXPECT_TRUE(OpenerService(false).page_script().empty());
}

TEST(OpenerScopeEntry, MalformedValuesFailTheCall) {
  // In turn: a bare string in place of an object, a URL that is not a string, neither `url` nor
  // `path`, a pattern with an unclosed bracket, and a number for `app`, which elsewhere is true or
  // a program name.
  for (const Json& v : {Json("https://*"), Json{{"url", 3}}, Json{{"other", "x"}}, Json{{"url", "a["}},
                        Json{{"url", "https://*"}, {"app", 1}}}) {
    EXPECT_FALSE(make_opener_scope_entry(v, "id").ok()) << v.dump();
  }
}

}  // namespace
}  // namespace folian
