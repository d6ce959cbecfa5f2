// The Shell service as the bridge reaches it: settings and the open scope,
// dispatch by name, the open command through a recording opener, execute with
// real programs as scope entries delivered by the access authority, and the
// exit hook.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "config/access/authority.h"
#include "framework/builder.h"
#include "framework/names.h"
#include "platform/headless/headless.h"
#include "plugins/shell/src/commands.h"
#include "plugins/shell/src/opener.h"
#include "plugins/shell/src/shell_service.h"
#include "tests/unit/common/fifo_reader.h"
#include "tests/unit/shell/service_fixture.h"

namespace folian::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- settings and the open scope ----------------------------------------------

TEST(ShellSettings, EntryFormsAndRefusals) {
  // pattern is compared only for accepted rows, so refused ones leave it null.
  struct Case {
    const char* entry;
    const char* pattern;  // the open scope's text; "" for none
    const char* refusal;  // nullptr: accepted
  };
  // null, {}, [] and false all give no pattern. The array form takes at most one value, so ["x"]
  // equals {"open":"x"}. A pattern given as text is put between ^ and $, whereas true selects the
  // built-in one, which has no closing anchor.
  const Case cases[] = {
      {R"({"open":true})", "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+", nullptr},
      {"null", "", nullptr},
      {"{}", "", nullptr},
      {"[]", "", nullptr},
      {R"({"open":false})", "", nullptr},
      {R"(["x"])", "^x$", nullptr},
      {R"({"open":"x"})", "^x$", nullptr},
      {R"({"open":null})", nullptr, "data did not match any variant of untagged enum ShellAllowlistOpen"},
      {R"({"open":1})", nullptr, "data did not match any variant of untagged enum ShellAllowlistOpen"},
      {R"({"open":[]})", nullptr, "data did not match any variant of untagged enum ShellAllowlistOpen"},
      {R"({"open":true,"scope":[]})", nullptr, "unknown field `scope`, expected `open`"},
      {R"([true,true])", nullptr, "invalid length 2, expected fewer elements in array"},
      {"true", nullptr, "invalid type: boolean `true`, expected struct Config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto config = read_shell_config(Json::parse(c.entry));
    if (c.refusal) {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(config.ok()) << config.error();
    // A JSON null is read successfully but holds no configuration, hence the second check; it then
    // counts as open:false.
    auto scope = open_scope(config.value() ? config.value()->open : ShellAllowlistOpen(false));
    ASSERT_TRUE(scope.ok()) << scope.error();
    EXPECT_EQ(scope.value().pattern ? scope.value().pattern->text() : "", c.pattern);
  }
}

TEST(ShellSettings, PatternsAnchorWholeTargetsAndBadOnesAreRefused) {
  // A top-level alternation must not escape the anchors: "a|b" may not let
  // through every text that merely starts with a.
  auto alt = open_scope(ShellAllowlistOpen(std::string("a|b")));
  ASSERT_TRUE(alt.ok());
  // text() shows the pattern without any grouping, so it does not prove how the alternatives bind.
  // The two searches below do.
  EXPECT_EQ(alt.value().pattern->text(), "^a|b$");
  EXPECT_TRUE(alt.value().pattern->search("a"));
  EXPECT_FALSE(alt.value().pattern->search("a; anything"));

  auto bad = open_scope(ShellAllowlistOpen(std::string("(")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("invalid regex ^($: ", 0), 0u) << bad.error();
}

TEST(ShellSettings, DefaultOpenPattern) {
  auto scope = open_scope(ShellAllowlistOpen(true));
  ASSERT_TRUE(scope.ok());
  // Refers into scope, which has to stay alive as long as re is used.
  const Regex& re = *scope.value().pattern;
  struct Case {
    const char* target;
    bool accepted;
  };
  // After the scheme the pattern wants one word character and then at least one more of any kind
  // but a line feed: "tel:12" passes as 1 and 2, "tel:1" has nothing left for the second part. The
  // + in "tel:+4912" is no word character, upper-case HTTPS does not match, and a leading blank
  // fails at ^. Nothing anchors the end, so "mailto:ab\nmore" is accepted on the strength of "ab".
  const Case cases[] = {
      {"tel:1", false},          {"tel:12", true},           {"tel:+4912", false},
      {"mailto:a", false},       {"mailto:ab", true},        {"http://a", false},
      {"https://a", false},      {"https://ab", true},       {"HTTPS://example.org", false},
      {"file:///etc/passwd", false}, {"/etc/passwd", false}, {" https://example.org", false},
      {"mailto:ab\nmore", true}, {"https://\xc3\xa9t\xc3\xa9.example", true},
  };
  for (const auto& c : cases) EXPECT_EQ(re.search(c.target), c.accepted) << c.target;
}

// opener_argv only builds the vector and starts nothing. A target that begins with a dash gets ./
// in front, so --help becomes ./--help and reads as a path.
TEST(ShellOpener, ArgumentVector) {
  using V = std::vector<std::string>;
  EXPECT_EQ(opener_argv("xdg-open", "https://example.org", std::nullopt), (V{"xdg-open", "https://example.org"}));
  // An empty target stays in the vector as an empty argument.
  EXPECT_EQ(opener_argv("xdg-open", "", std::nullopt), (V{"xdg-open", ""}));
  // Never an option, whatever the program.
  EXPECT_EQ(opener_argv("xdg-open", "--help", std::nullopt), (V{"xdg-open", "./--help"}));
  // A chosen program takes the opener's place as element 0. The target is one element, so blanks,
  // ; and $(x) stay plain characters of it.
  EXPECT_EQ(opener_argv("xdg-open", "a b;$(x)", Program::Firefox), (V{"firefox", "a b;$(x)"}));
}

// ---- dispatch -------------------------------------------------------------------

TEST_F(ShellServiceTest, UnknownNamesAreNotHandled) {
  build();
  // Names are matched exactly: another case, a trailing blank, a longer name and the empty name
  // are all turned away.
  for (const char* name : {"Kill", "OPEN", "kill ", "", "execute2"}) {
    // Built by hand because call() expects handle to return true.
    Invocation inv;
    inv.command = name;
    bool answered = false;
    inv.reply = Responder([&](CommandReply) { answered = true; });
    EXPECT_FALSE(service()->handle(*app_, inv)) << name;
    EXPECT_TRUE(inv.reply.valid()) << "the reply stays with the bridge";
    // Answering through the same responder shows that handle neither used it up nor moved it away.
    inv.reply.fail("not found");
    EXPECT_TRUE(answered);
  }
}

TEST_F(ShellServiceTest, ArgumentRefusalsNameKeyAndCommand) {
  build();
  struct Case {
    const char* command;
    std::variant<Json, Bytes> body;
    std::string prefix;
  };
  // Only the first offending key is named. For execute, program comes before options, and a Bytes
  // body has no keys, so it fails at the command's first one. pid has to fit 32 unsigned bits:
  // 4294967296 is 2^32, one too many. A buffer element of 256 does not fit a byte. Null is fine
  // for args but not for options.
  const Case cases[] = {
      {"kill", Json::object(), "invalid args `pid` for command `kill`: command kill missing required key pid"},
      {"kill", Json{{"pid", -1}}, "invalid args `pid` for command `kill`: invalid value: integer `-1`"},
      {"kill", Json{{"pid", 1.5}}, "invalid args `pid` for command `kill`: invalid type: floating point `1.5`"},
      {"kill", Json{{"pid", 4294967296}}, "invalid args `pid` for command `kill`: invalid value"},
      {"kill", Bytes{1, 2}, "invalid args `pid` for command `kill`: "},
      {"stdin_write", Bytes{1}, "invalid args `pid` for command `stdin_write`: "},
      {"stdin_write", Json{{"pid", 1}, {"buffer", Json::array({256})}},
       "invalid args `buffer` for command `stdin_write`: data did not match any variant of untagged enum Buffer"},
      {"open", Json::object(), "invalid args `path` for command `open`: command open missing required key path"},
      {"open", Bytes{}, "invalid args `path` for command `open`: "},
      {"open", Json{{"path", "https://example.org"}, {"with", 5}},
       "invalid args `with` for command `open`: invalid type: integer `5`, expected a string"},
      // The program name is refused before the target is looked at.
      {"open", Json{{"path", "file:///x"}, {"with", "opera"}},
       "invalid args `with` for command `open`: unknown program opera"},
      {"open", Json{{"path", "https://example.org"}, {"with", " safari"}},
       "invalid args `with` for command `open`: unknown program  safari"},
      {"execute", Bytes{}, "invalid args `program` for command `execute`: "},
      {"execute", Json{{"program", "echo"}, {"args", nullptr}},
       "invalid args `options` for command `execute`: command execute missing required key options"},
      {"execute", Json{{"program", "echo"}, {"args", nullptr}, {"options", nullptr}},
       "invalid args `options` for command `execute`: invalid type: null, expected struct CommandOptions"},
      {"spawn", Bytes{}, "invalid args `program` for command `spawn`: "},
      {"spawn", Json{{"program", "echo"}, {"args", nullptr}, {"options", Json::object()}},
       "invalid args `onEvent` for command `spawn`: command spawn missing required key onEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // call() also checks that handle returned true: a known command with bad arguments is still
    // handled, and the refusal goes out as its reply.
    auto r = call(c.command, c.body);
    ASSERT_EQ(r.kind, CommandReply::Kind::failure) << r.json_text;
    EXPECT_EQ(text(r).rfind(c.prefix, 0), 0u) << text(r);
  }
}

TEST_F(ShellServiceTest, KillAndWriteOfAnUnknownPidAnswerNull) {
  build();
  // No child with this pid was ever put in the table, and both commands answer success, not an
  // error. The extra key in the second call is ignored.
  EXPECT_EQ(call("kill", Json{{"pid", 4000000}}).json_text, "null");
  EXPECT_EQ(call("stdin_write", Json{{"pid", 4000000}, {"buffer", "ab"}, {"extra", true}}).json_text, "null");
}

// ---- open -----------------------------------------------------------------------

TEST_F(ShellServiceTest, OpenHandsAllowedTargetsToTheOpener) {
  ShellOptions options;
  // Set before build, because the options are handed over when the service is created.
  options.opener = opener_stub();
  build(Json{{"open", true}}, options);

  auto r = call("open", Json{{"path", "https://example.org/a?b=c d"}});
  ASSERT_EQ(r.kind, CommandReply::Kind::json) << text(r);
  EXPECT_EQ(r.json_text, "null");
  // The reply may come before the stub has written its log, so opened() waits for the file. Blank,
  // ? and = arrive within one argument.
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://example.org/a?b=c d"}));

  // A named program gets the target as its one argument.
  r = call("open", Json{{"path", "mailto:ab\nmore"}, {"with", nullptr}});
  // A null `with` counts as not given, so the stub runs. The text after the line feed is passed on
  // too, although the pattern did not need to reach it.
  EXPECT_EQ(r.json_text, "null") << text(r);
  EXPECT_EQ(opened(), (std::vector<std::string>{"mailto:ab\nmore"}));
}

TEST_F(ShellServiceTest, OpenRefusesTargetsOutsideTheScope) {
  ShellOptions options;
  options.opener = opener_stub();
  build(Json{{"open", true}}, options);
  // Scheme, case and minimum length each refuse a target here, and so does the empty one. None of
  // them is repaired or completed first.
  for (const char* target : {"https://a", "HTTPS://example.org", "file:///etc/passwd", "/etc/passwd", ""}) {
    auto r = call("open", Json{{"path", target}});
    EXPECT_EQ(text(r),
              "Scoped command argument at position 0 was found, but failed regex validation "
              "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+")
        << target;
  }
  // Looks at the path directly, since opened() would spend about ten seconds waiting for a run
  // that is not expected.
  EXPECT_FALSE(fs::exists(opener_log())) << "nothing was started";
}

TEST_F(ShellServiceTest, OpenWithoutPatternPassesEverythingButNeverAnOption) {
  ShellOptions options;
  options.opener = opener_stub();
  // false removes the pattern and with it the check: every target passes, where one might expect
  // none to.
  build(Json{{"open", false}}, options);
  EXPECT_EQ(call("open", Json{{"path", "/tmp/some file"}}).json_text, "null");
  EXPECT_EQ(opened(), (std::vector<std::string>{"/tmp/some file"}));
  // Accepted, but handed over as ./--version so that the opener does not take it for an option.
  EXPECT_EQ(call("open", Json{{"path", "--version"}}).json_text, "null");
  EXPECT_EQ(opened(), (std::vector<std::string>{"./--version"}));
}

TEST_F(ShellServiceTest, TheOpenerStartsWithDefaultSignals) {
  // The host ignores the broken-pipe signal and its threads may block others;
  // the opened program must see neither. The stub hands over to grep at once,
  // so grep reads the masks that the started program got: a shell's own status
  // would show the signals it blocks itself while it waits for a command.
  auto stub = root_ / "signals";
  folian::testing::FifoReader log(root_ / "signals.log");
  std::ofstream(stub) << "#!/bin/sh\n"
                         "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$(dirname \"$0\")/signals.log\"\n";
  fs::permissions(stub, fs::perms::owner_all);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked in this thread and so in the runtime's threads, which inherit it:
  // whichever thread starts the opener has it blocked.
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  ShellOptions options;
  options.opener = stub.string();
  build(Json{{"open", true}}, options);
  EXPECT_EQ(call("open", Json{{"path", "https://example.org"}}).json_text, "null");
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  auto written = log.read_all();
  ASSERT_TRUE(written) << "the opener wrote nothing";
  const std::string& all = *written;
  auto mask = [&](const std::string& name) {
    auto at = all.find(name + ":");
    return at == std::string::npos ? ~0ull : std::stoull(all.substr(at + name.size() + 1), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk") & (1ull << (SIGUSR1 - 1)), 0u) << all;
  EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << all;
}

TEST_F(ShellServiceTest, OpenReportsAMissingOpener) {
  ShellOptions options;
  options.opener = (root_ / "no-such-opener").string();
  build(Json{{"open", true}}, options);
  // A program that cannot be started is reported in the reply itself, with the system's own error
  // text for a missing file.
  EXPECT_EQ(text(call("open", Json{{"path", "https://example.org"}})),
            "Scoped shell IO error: No such file or directory (os error 2)");
}

// ---- execute --------------------------------------------------------------------

TEST_F(ShellServiceTest, ExecuteRepliesStatusAndWholeOutput) {
  build_with_scope();
  // The child acts on its arguments in order: out: and err: write bytes given in hex, exit: and
  // signal: end it. So out:610d0a62 writes a, CR, LF, b, and the reply shows line ends kept as
  // they were.
  struct Case {
    Json body;
    std::string reply;
  };
  // The echo row passes $HOME and * through untouched, as no shell is involved. raw turns "hi\n"
  // into the numbers 104, 105, 10. exit:-1 shows as 255 because an exit status keeps eight bits,
  // and a death by signal has a null code. In c328, c3 opens a two-byte sequence that 28 does not
  // continue, so with utf-8 named it becomes the replacement character followed by "(". Blanks
  // around latin1 are tolerated. digits keeps only the position its entry defines.
  const Case cases[] = {
      {exec("echo", Json::array({"a b", "$HOME", "*"})),
       R"({"code":0,"signal":null,"stdout":"a b $HOME *\n","stderr":""})"},
      {exec("echo", "one"), R"({"code":0,"signal":null,"stdout":"one\n","stderr":""})"},
      {exec("echo", Json::array({"hi"}), {{"encoding", "raw"}}),
       R"({"code":0,"signal":null,"stdout":[104,105,10],"stderr":[]})"},
      // The standard input is closed at once.
      {exec("cat", nullptr), R"({"code":0,"signal":null,"stdout":"","stderr":""})"},
      {exec("child", Json::array({"out:610d0a62", "err:7a", "exit:3"})),
       R"({"code":3,"signal":null,"stdout":"a\r\nb","stderr":"z"})"},
      {exec("child", Json::array({"exit:-1"})), R"({"code":255,"signal":null,"stdout":"","stderr":""})"},
      {exec("child", Json::array({"signal:9"})), R"({"code":null,"signal":9,"stdout":"","stderr":""})"},
      // Marks: kept without an encoding, the encoding's own removed with one.
      {exec("child", Json::array({"out:efbbbf41"})),
       "{\"code\":0,\"signal\":null,\"stdout\":\"\xEF\xBB\xBF" "A\",\"stderr\":\"\"}"},
      {exec("child", Json::array({"out:efbbbf41"}), {{"encoding", "utf-8"}}),
       R"({"code":0,"signal":null,"stdout":"A","stderr":""})"},
      {exec("child", Json::array({"out:c328"}), {{"encoding", "utf-8"}}),
       "{\"code\":0,\"signal\":null,\"stdout\":\"\xEF\xBF\xBD(\",\"stderr\":\"\"}"},
      {exec("child", Json::array({"out:e9"}), {{"encoding", " latin1 "}}),
       "{\"code\":0,\"signal\":null,\"stdout\":\"\xC3\xA9\",\"stderr\":\"\"}"},
      // The command's own entry shadows the global one of the same name, and
      // global entries are found too.
      {exec("pwd", nullptr, {{"cwd", "/"}}), R"({"code":0,"signal":null,"stdout":"/\n","stderr":""})"},
      {exec("digits", Json::array({"42", "dropped"})), R"({"code":0,"signal":null,"stdout":"42\n","stderr":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = call("execute", c.body);
    ASSERT_EQ(r.kind, CommandReply::Kind::json) << text(r);
    // Compared as text, so the order of the keys counts and null has to be written out.
    EXPECT_EQ(r.json_text, c.reply);
  }
}

TEST_F(ShellServiceTest, ExecuteEnvironment) {
  build_with_scope();
  ::setenv("SHELL_TEST_INHERITED", "yes", 1);
  // An env object adds to the inherited environment. The variable was set after the build and
  // still reaches the child, so the environment is taken when the program starts.
  auto r = call("execute", exec("child", Json::array({"env:SHELL_TEST_INHERITED", "env:A"}), {{"env", {{"A", "1"}}}}));
  EXPECT_EQ(r.json_text, R"({"code":0,"signal":null,"stdout":"yes\n1\n","stderr":""})");
  // Null is not the same as leaving env out: the child starts with no variables at all.
  r = call("execute", exec("child", Json::array({"envcount"}), {{"env", nullptr}}));
  EXPECT_EQ(r.json_text, R"({"code":0,"signal":null,"stdout":"0\n","stderr":""})");
}

TEST_F(ShellServiceTest, ThePagesEnvironmentNeverChoosesTheProgram) {
  // Stand-ins of the page's choosing, where its PATH and its working folder
  // would find them: each says "page" instead of doing the real thing.
  const auto fake = root_ / "fake";
  fs::create_directories(fake / "bin");
  for (const auto& p : {fake / "echo", fake / "bin" / "tool"}) {
    std::ofstream(p) << "#!/bin/sh\necho page\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  build_with_scope({}, {Json{{"name", "bare-echo"}, {"cmd", "echo"}, {"args", true}},
                        Json{{"name", "relative"}, {"cmd", "bin/tool"}, {"args", true}},
                        Json{{"name", "bare-child"}, {"cmd", fs::path(SHELL_TEST_CHILD).filename().string()},
                         {"args", true}}});
  const std::string page_path = fake.string();
  const std::string loader_refusal = " may not be set: the dynamic loader reads it";
  struct Case {
    Json body;
    bool ok;
    std::string out;  // stdout when ok, else the failure's text
  };
  const Case cases[] = {
      // A bare name is found in the host's PATH; the child still gets the page's.
      {exec("bare-echo", Json::array({"hi"}), {{"env", {{"PATH", page_path}}}}), true, "hi\n"},
      {exec("bare-echo", Json::array({"hi"}), {{"env", nullptr}}), true, "hi\n"},
      // A relative command is the host's, not one under the page's folder.
      {exec("relative", nullptr, {{"cwd", page_path}}), false, "No such file or directory (os error 2)"},
      // Not in the host's PATH: the page's PATH does not make it runnable.
      {exec("bare-child", Json::array({"env:PATH"}), {{"env", {{"PATH", fs::path(SHELL_TEST_CHILD).parent_path()}}}}),
       false, "No such file or directory (os error 2)"},
      {exec("child", Json::array({"env:PATH"}), {{"env", {{"PATH", page_path}}}}), true, page_path + "\n"},
      // The loader's variables are refused whatever the program.
      {exec("echo", nullptr, {{"env", {{"LD_PRELOAD", "/tmp/evil.so"}}}}), false, "environment variable LD_PRELOAD" + loader_refusal},
      {exec("echo", nullptr, {{"env", {{"A", "1"}, {"LD_LIBRARY_PATH", page_path}}}}), false,
       "environment variable LD_LIBRARY_PATH" + loader_refusal},
      {exec("echo", nullptr, {{"env", {{"LD_AUDIT", "x.so"}}}}), false, "environment variable LD_AUDIT" + loader_refusal},
      {exec("echo", nullptr, {{"env", {{"LD_BIND_NOW", "1"}}}}), false, "environment variable LD_BIND_NOW" + loader_refusal},
      {exec("echo", nullptr, {{"env", {{"GLIBC_TUNABLES", "glibc.malloc.check=3"}}}}), false,
       "environment variable GLIBC_TUNABLES" + loader_refusal},
      // So are the others that make a permitted program load or run code the
      // page wrote: the C library's converter modules, a shell's start-up file.
      {exec("echo", nullptr, {{"env", {{"GCONV_PATH", page_path}}}}), false,
       "environment variable GCONV_PATH may not be set: it makes the program load code of the caller's choosing"},
      {exec("echo", nullptr, {{"env", {{"BASH_ENV", page_path + "/echo"}}}}), false,
       "environment variable BASH_ENV may not be set: a shell runs the file it names"},
      {exec("echo", nullptr, {{"env", {{"ENV", page_path + "/echo"}}}}), false,
       "environment variable ENV may not be set: a shell runs the file it names"},
      // The refusal comes before anything runs, spawn included.
      {exec("missing", nullptr, {{"env", {{"LD_PRELOAD", ""}}}}), false, "environment variable LD_PRELOAD" + loader_refusal},
      // Other names pass, those that only look alike included.
      {exec("child", Json::array({"env:ld_preload", "env:XLD_PRELOAD", "env:ENVIRONMENT", "env:GCONV_PATHS"}),
             {{"env", {{"ld_preload", "a"}, {"XLD_PRELOAD", "b"}, {"ENVIRONMENT", "c"}, {"GCONV_PATHS", "d"}}}}), true,
       "a\nb\nc\nd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = call("execute", c.body);
    if (!c.ok) {
      ASSERT_EQ(r.kind, CommandReply::Kind::failure) << r.json_text;
      EXPECT_EQ(text(r), c.out);
      continue;
    }
    ASSERT_EQ(r.kind, CommandReply::Kind::json) << text(r);
    EXPECT_EQ(Json::parse(r.json_text)["stdout"], c.out);
  }
}

TEST_F(ShellServiceTest, ExecuteFailures) {
  build_with_scope();
  // The rows also fix the order of the checks: with rm, the scope refuses before the bad encoding
  // is noticed. Several causes share one text, since a missing program and a missing cwd cannot be
  // told apart in the reply.
  struct Case {
    Json body;
    std::string text;
  };
  // raw has to be spelled exactly, so RAW and " raw" are unknown encodings. Without an encoding
  // the output has to be valid UTF-8, on stderr too: 4142434445e2 is five ASCII bytes and then the
  // first byte of a three-byte sequence, hence "incomplete" from index 5. The string with a NUL is
  // given its length of 3, as it would otherwise end after the a.
  const Case cases[] = {
      {exec("rm", Json::array({"-rf", "/"})), "program not allowed on the configured shell scope: rm"},
      // Refused arguments give the same text as a missing entry.
      {exec("digits", Json::array({"4x"})), "program not allowed on the configured shell scope: digits"},
      {exec("cat", "not allowed"), "program not allowed on the configured shell scope: cat"},
      // The scope comes before the encoding.
      {exec("rm", nullptr, {{"encoding", "nope"}}), "program not allowed on the configured shell scope: rm"},
      {exec("echo", nullptr, {{"encoding", "RAW"}}), "unknown encoding RAW"},
      {exec("echo", nullptr, {{"encoding", " raw"}}), "unknown encoding  raw"},
      {exec("echo", nullptr, {{"sidecar", true}}),
       "sidecar not configured under `folian.conf.json > bundle > externalBin`: echo"},
      {exec("child", Json::array({"out:c328"})), "invalid utf-8 sequence of 1 bytes from index 0"},
      {exec("child", Json::array({"err:4142434445e2"})), "incomplete utf-8 byte sequence from index 5"},
      {exec("echo", Json::array({std::string("a\0b", 3)})), "nul byte found in provided data"},
      {exec("echo", nullptr, {{"cwd", "/no/such/folder"}}), "No such file or directory (os error 2)"},
      {exec("missing", nullptr), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = call("execute", c.body);
    ASSERT_EQ(r.kind, CommandReply::Kind::failure) << r.json_text;
    EXPECT_EQ(text(r), c.text);
  }
}

TEST_F(ShellServiceTest, ExecuteWithConfiguredSidecar) {
  ShellOptions options;
  // bin/other is configured here but has no scope entry, which is what the last check needs.
  options.external_bin = std::vector<std::string>{"bin/other", "bin/" + fs::path(SHELL_TEST_CHILD).filename().string()};
  build_with_scope(options);
  // The configured name has no extension, while the scope entry and the request end in .exe. The
  // call succeeds because the extension is left out when comparing with the configuration.
  const std::string name = "bin/" + fs::path(SHELL_TEST_CHILD).filename().string();
  // The sidecar lies beside the running executable, which is where the test
  // child is built.
  auto r = call("execute", exec(name + ".exe", Json::array({"out:6f6b"}), {{"sidecar", true}}));
  EXPECT_EQ(r.json_text, R"({"code":0,"signal":null,"stdout":"ok","stderr":""})") << text(r);
  // Without the folder the name matches no configured binary.
  r = call("execute", exec(fs::path(SHELL_TEST_CHILD).filename().string(), nullptr, {{"sidecar", true}}));
  EXPECT_EQ(text(r).rfind("sidecar not configured under", 0), 0u) << text(r);
  // A configured binary whose entry is not a sidecar entry: the scope's own text.
  r = call("execute", exec("bin/other", nullptr, {{"sidecar", true}}));
  // Configuration comes first: an unconfigured name gets the configuration text, and only a
  // configured one gets as far as the scope. The scope's own message is passed on here, unlike the
  // general "program not allowed" text for plain programs.
  EXPECT_EQ(text(r), "Scoped command bin/other not found");
}

TEST(ShellSidecarName, ExtensionOfTheLastComponent) {
  EXPECT_EQ(strip_last_extension("bin/tool.exe"), "bin/tool");
  EXPECT_EQ(strip_last_extension("bin/tool"), "bin/tool");
  EXPECT_EQ(strip_last_extension("bin.d/tool"), "bin.d/tool");
  EXPECT_EQ(strip_last_extension("bin/.tool"), "bin/.tool");
  EXPECT_EQ(strip_last_extension("a.b.c"), "a.b");
}

TEST_F(ShellServiceTest, AScopeValueThatCannotBeReadFailsOnlyTheCallsThatNeedIt) {
  build_with_scope({}, {Json{{"name", "bad"}, {"cmd", "/bin/echo"}, {"args", Json::array({{{"validator", "("}}})}}});
  // echo has a valid entry of its own. It fails all the same, because the scope is read as a whole
  // and one bad pattern spoils it.
  auto r = call("execute", exec("echo", nullptr));
  EXPECT_EQ(text(r).rfind("error deserializing scope: invalid regex ^($: ", 0), 0u) << text(r);
  // Asked again, it is read again and refused again.
  EXPECT_EQ(text(call("execute", exec("echo", nullptr))).rfind("error deserializing scope: ", 0), 0u);
  // Open does not read the capability scope.
  EXPECT_EQ(text(call("open", Json{{"path", "x"}})).rfind("Scoped command argument at position 0", 0), 0u);
}

TEST_F(ShellServiceTest, TheBuiltInAuthorityGrantsNoProgram) {
  auto authority = access::build_access_authority();
  ASSERT_TRUE(authority.ok()) << authority.error();
  // Uses build, not build_with_scope, so the fixture's echo entry is not there. The scope can be
  // read but allows nothing, which gives the ordinary refusal and not a deserializing error.
  build(Json{{"open", true}}, {}, std::make_shared<access::AccessAuthority>(std::move(authority).value()));
  EXPECT_EQ(text(call("execute", exec("echo", nullptr))), "program not allowed on the configured shell scope: echo");
}

// ---- the link-click script ---------------------------------------------------

TEST(ShellLinkClickScript, BehavesInAFakePage) {
  // Without node the test is skipped, so a machine that lacks it does not report a failure.
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  auto file = fs::temp_directory_path() / ("folian-link-click-" + std::to_string(::getpid()) + ".js");
  std::ofstream(file) << link_click_script();
  // FOLIAN_SOURCE_DIR has to be a string literal, as it is joined to its neighbours when compiled.
  // Error output is merged into the pipe so that an exception in the harness shows up in the
  // test's message.
  std::string command = "node " FOLIAN_SOURCE_DIR "/tests/unit/shell/link_click_harness.mjs " +
                        std::string(kPageBridge) + " " + file.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // pclose waits for node to finish, so the script file can be removed only after it.
  int status = ::pclose(pipe);
  fs::remove(file);
  EXPECT_EQ(status, 0) << output;
  // Silence is part of passing: printed text fails the test even if the exit status is 0.
  EXPECT_EQ(output, "");
}

// ---- set-up and exit -----------------------------------------------------------

TEST_F(ShellServiceTest, SetupFailuresStopTheBuild) {
  struct Case {
    Json settings;
    std::string prefix;
  };
  const Case cases[] = {
      {Json{{"open", 1}}, "data did not match any variant of untagged enum ShellAllowlistOpen"},
      {Json{{"open", "("}}, "invalid regex ^($: "},
  };
  for (const auto& c : cases) {
    // The fixture's build() asserts success, so the failing builds are put together here, each
    // with its own platform.
    ApplicationContext ctx;
    ctx.config.identifier = "test.folian.shell";
    ctx.config.plugin_settings["shell"] = c.settings;
    Builder b;
    b.add_service(init());
    platform::HeadlessPlatform platform;
    auto built = b.build(std::move(ctx), platform);
    ASSERT_FALSE(built.ok());
    // The message has to name the service as well as give the reason; where each stands in the
    // text is left open.
    EXPECT_NE(built.error().find("shell"), std::string::npos) << built.error();
    EXPECT_NE(built.error().find(c.prefix), std::string::npos) << built.error();
  }
}

TEST_F(ShellServiceTest, ServiceShape) {
  build();
  ASSERT_EQ(app_->services().size(), 1u);
  EXPECT_EQ(app_->services()[0]->name(), "shell");
  EXPECT_FALSE(app_->services()[0]->page_script().empty());
  // The state exists once set-up has run; a second set-up keeps it.
  Shell* state = app_->states().try_get<Shell>();
  ASSERT_NE(state, nullptr);
  // This second set-up passes no settings. Had it replaced the state, the open pattern would be
  // gone and the last check would fail.
  ASSERT_TRUE(setup_shell_service(*app_, std::nullopt, {}).ok());
  EXPECT_EQ(app_->states().try_get<Shell>(), state);
  EXPECT_TRUE(state->open_scope.pattern.has_value());
}

TEST_F(ShellServiceTest, ExitKillsEverySpawnedChildAndOnlyOnExit) {
  build();
  Shell& shell = app_->state<Shell>();
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    // Spawned directly and put in the table by hand, so no scope entry or page call is involved.
    // The long sleep makes sure that a child which disappears was killed and did not simply
    // finish.
    auto child = Command(SHELL_TEST_CHILD).args({"sleep:20000"}).spawn([](CommandEvent&&) {});
    ASSERT_TRUE(child.ok());
    // The pid is noted before the child is moved into the table, since it is needed once the table
    // is empty.
    pids.push_back(static_cast<pid_t>(child.value().pid()));
    (void)shell.children->insert(std::move(child).value());
  }
  // Neither ready nor exit_requested may touch the children; both must still be in the table
  // afterwards.
  kill_children_on_exit(*app_, RunEvent{RunEventKind::ready});
  kill_children_on_exit(*app_, RunEvent{RunEventKind::exit_requested});
  EXPECT_EQ(shell.children->size(), 2u);
  app_->services()[0]->exit(*app_);
  EXPECT_EQ(shell.children->size(), 0u);
  // An empty table shows only that the entries were dropped. Probing each pid shows that the
  // processes have ended and been reaped.
  for (pid_t pid : pids) EXPECT_TRUE(wait_gone(pid)) << pid;
  // Exit with an empty table does nothing.
  app_->services()[0]->exit(*app_);
}

}  // namespace
}  // namespace folian::shell
