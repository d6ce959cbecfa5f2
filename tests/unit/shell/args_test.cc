/*
 * Checks how arguments of shell commands are decoded from the JSON body of an IPC call, and the
 * exact refusal text when decoding fails. Each test builds an Invocation from a command name and a
 * JSON literal, hands it to args::get or args::optional with the key to read, and compares the
 * decoded value or the whole error string. The refusals are compared in full, so their wording,
 * key and command name cannot change without these tests changing too.
 */
#include <gtest/gtest.h>

#include "plugins/shell/src/command_args.h"

namespace folian::shell {
namespace {

Invocation call_of(const std::string& command, const std::string& body) {
  Invocation call;
  call.command = command;
  call.body = Json::parse(body);
  return call;
}

// A success becomes "<ok>", so a case that decodes by mistake fails as a plain text mismatch and
// error() is not read from a successful result.
std::string refusal_of(const Result<ExecuteArgs>& r) { return r.ok() ? "<ok>" : r.error(); }

TEST(ShellArgs, ExecuteArgsForms) {
  // Null, an empty list and an empty string must stay three different states: is_none(), a list()
  // of zero entries, and a one() holding "". The accessors return pointers, hence the null checks
  // before they are dereferenced.
  auto none = args::get<ExecuteArgs>(call_of("spawn", R"({"args":null})"), "args");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_none());

  auto empty_list = args::get<ExecuteArgs>(call_of("spawn", R"({"args":[]})"), "args");
  ASSERT_TRUE(empty_list.ok());
  ASSERT_NE(empty_list->list(), nullptr);
  EXPECT_TRUE(empty_list->list()->empty());

  auto empty_one = args::get<ExecuteArgs>(call_of("spawn", R"({"args":""})"), "args");
  ASSERT_TRUE(empty_one.ok());
  ASSERT_NE(empty_one->one(), nullptr);
  EXPECT_EQ(*empty_one->one(), "");

  // Shell metacharacters are ordinary data at this stage: the element arrives unsplit and
  // unescaped.
  auto list = args::get<ExecuteArgs>(call_of("spawn", R"({"args":["a","; rm -rf /"]})"), "args");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list->list(), (std::vector<std::string>{"a", "; rm -rf /"}));
}

TEST(ShellArgs, Refusals) {
  // One bad element refuses the whole list, so ["a",null] gives the same text as an object or a
  // boolean. Only an absent key gets a different message.
  const std::string untagged =
      "invalid args `args` for command `spawn`: data did not match any variant of untagged enum ExecuteArgs";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"args":[1]})", untagged},
      {R"({"args":{}})", untagged},
      {R"({"args":true})", untagged},
      {R"({"args":["a",null]})", untagged},
      {R"({})", "invalid args `args` for command `spawn`: command spawn missing required key args"},
  };
  for (const auto& [body, text] : cases) {
    EXPECT_EQ(refusal_of(args::get<ExecuteArgs>(call_of("spawn", body), "args")), text) << body;
  }

  // A bytes body has no keys to search, so the refusal names the payload kind and does not call
  // the key missing.
  Invocation bytes_call;
  bytes_call.command = "execute";
  bytes_call.body = Bytes{1, 2};
  auto r = args::get<std::string>(bytes_call, "program");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid args `program` for command `execute`: command execute expected a value for key program but "
            "the IPC call used a bytes payload");
}

// One row of the options table. The members after refusal have defaults, so a row such as
// {R"({})", ""} expects a successful decode with every field at its default.
struct OptionsCase {
  const char* body;
  // Expected outcome: a refusal detail, or the decoded fields.
  std::string refusal;
  bool sidecar = false;
  std::optional<std::string> cwd;
  // An absent env and an empty map are both expected to equal default_env(), while an explicit
  // null gives nullopt.
  std::optional<EnvMap> env = default_env();
  std::optional<std::string> encoding;
};

TEST(ShellArgs, CommandOptionsTable) {
  const std::string prefix = "invalid args `options` for command `execute`: ";
  // Keys match by exact case, so "Sidecar" and "ENV" are ignored like any unknown key. When two
  // fields are bad, one is reported: cwd wins over sidecar although sidecar stands first in the
  // text. An array is read by position as sidecar, cwd, env, encoding and needs four elements; for
  // both [] and [true] the refusal says length 1.
  const OptionsCase cases[] = {
      {R"({})", ""},
      {R"({"env":null})", "", false, std::nullopt, std::nullopt},
      {R"({"env":{}})", ""},
      {R"({"env":{"A":"1"}})", "", false, std::nullopt, EnvMap{{"A", "1"}}},
      {R"({"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"env":[]})", "invalid type: sequence, expected a map"},
      {R"({"sidecar":null})", "invalid type: null, expected a boolean"},
      {R"({"Sidecar":5,"ENV":null,"extra":[1]})", ""},
      {R"({"sidecar":"x","cwd":5})", "invalid type: integer `5`, expected path string"},
      {R"({"sidecar":true,"cwd":"/tmp","encoding":" UTF-8 "})", "", true, "/tmp", default_env(), " UTF-8 "},
      {R"({"encoding":5})", "invalid type: integer `5`, expected a string"},
      {R"({"encoding":1.5,"env":3})", "invalid type: floating point `1.5`, expected a string"},
      {R"(null)", "invalid type: null, expected struct CommandOptions"},
      {R"("x")", "invalid type: string \"x\", expected struct CommandOptions"},
      {R"([false,null,null,null])", "", false, std::nullopt, std::nullopt},
      {R"([null,null,null,null])", "invalid type: null, expected a boolean"},
      {R"([true])", "invalid length 1, expected struct CommandOptions with 4 elements"},
      {R"([])", "invalid length 1, expected struct CommandOptions with 4 elements"},
      {R"([false,null,{}])", "invalid length 3, expected struct CommandOptions with 4 elements"},
      {R"([false,null,{},null,null])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // The row's text is spliced in unquoted, so it can be any JSON value, including null or an
    // array.
    auto body = std::string(R"({"options":)") + c.body + "}";
    auto r = args::get<CommandOptions>(call_of("execute", body), "options");
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error(), prefix + c.refusal) << c.body;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
    EXPECT_EQ(r->sidecar, c.sidecar) << c.body;
    EXPECT_EQ(r->cwd, c.cwd) << c.body;
    EXPECT_EQ(r->env, c.env) << c.body;
    EXPECT_EQ(r->encoding, c.encoding) << c.body;
  }
  // An absent key and a null value are told apart: null is refused above for its type, absence as
  // a missing required key.
  auto missing = args::get<CommandOptions>(call_of("execute", R"({"program":"x"})"), "options");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), prefix + "command execute missing required key options");
}

TEST(ShellArgs, BufferTable) {
  const std::string untagged =
      "invalid args `buffer` for command `stdin_write`: data did not match any variant of untagged enum Buffer";
  auto decode = [](const char* v) {
    return args::get<Buffer>(call_of("stdin_write", std::string(R"({"buffer":)") + v + "}"), "buffer");
  };
  // The JSON type picks the alternative: a string becomes text and an array becomes Bytes. Empty
  // values keep that distinction, "" being text and [] being Bytes.
  EXPECT_EQ(std::get<std::string>(decode(R"("ab")").value()), "ab");
  EXPECT_EQ(std::get<std::string>(decode(R"("")").value()), "");
  EXPECT_EQ(std::get<Bytes>(decode("[]").value()), Bytes{});
  EXPECT_EQ(std::get<Bytes>(decode("[0,255]").value()), (Bytes{0, 255}));
  // Array elements must be integers from 0 to 255. 1e2 is refused although it equals 100, because
  // it is written as a floating point number.
  for (const char* bad : {"[256]", "[-1]", "[1.5]", "[1e2]", "null", "true", "{}", "[\"a\"]", "7"}) {
    auto r = decode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), untagged) << bad;
  }
}

TEST(ShellArgs, ProgramWith) {
  auto with = [](const char* v) {
    return args::optional<Program>(call_of("open", std::string(R"({"path":"x","with":)") + v + "}"), "with");
  };
  // Names match without regard to case but are not trimmed: "SAFARI" is accepted, while " safari"
  // is refused and keeps its space, which puts two spaces in the message.
  EXPECT_EQ(with(R"("FireFox")").value(), Program::Firefox);
  EXPECT_EQ(with(R"("SAFARI")").value(), Program::Safari);
  EXPECT_EQ(with(R"("Google Chrome")").value(), Program::Chrome);
  // For an optional argument null and absence both mean nullopt, but a value of the wrong type is
  // still an error.
  EXPECT_EQ(with("null").value(), std::nullopt);
  EXPECT_EQ(args::optional<Program>(call_of("open", R"({"path":"x"})"), "with").value(), std::nullopt);
  EXPECT_EQ(with(R"("opera")").error(), "invalid args `with` for command `open`: unknown program opera");
  EXPECT_EQ(with(R"(" safari")").error(), "invalid args `with` for command `open`: unknown program  safari");
  EXPECT_EQ(with(R"("")").error(), "invalid args `with` for command `open`: unknown program ");
  EXPECT_EQ(with("5").error(), "invalid args `with` for command `open`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(application_name(Program::Chrome), "Google Chrome");
}

}  // namespace
}  // namespace folian::shell
