/*
 * Checks how a JSON scope entry is read, built into an allowed command and matched with a caller's
 * arguments, and which patterns the regex compiler accepts. An entry passes through
 * read_scope_entry, then build_scope_allowed_command for folder variables and patterns, and
 * finally ShellScope::prepare or prepare_sidecar, which returns a Command or a ScopeError.
 * Commands are only inspected, not started. The sidecar test changes the recorded executable path,
 * which outlives the test, and restores it at its end.
 */
#include <gtest/gtest.h>

#include <map>

#include "plugins/shell/src/scope.h"

namespace folian::shell {
namespace {

// Resolver backed by a map that the test fills. A folder missing from the map gives nullopt, as on
// a system that doesn't have it.
class FakeFolders : public FolderResolver {
 public:
  std::map<BaseFolder, std::filesystem::path> folders;
  std::optional<std::filesystem::path> folder(BaseFolder which) const override {
    auto it = folders.find(which);
    if (it == folders.end()) return std::nullopt;
    return it->second;
  }
};

// Accepted entries give "<ok>", so accepted and refused input can share one table.
std::string read_error(const char* json) {
  auto r = read_scope_entry(Json::parse(json));
  return r.ok() ? "<ok>" : r.error();
}

// An entry may be an object or an array whose elements are taken by position. The command may be
// absent or null only when the entry is a sidecar. Unknown keys are ignored in the entry itself
// but refused inside an argument object, and every wrong shape of args gives the same untagged
// text.
TEST(ShellScopeEntry, ReadingRefusals) {
  const std::string untagged = "data did not match any variant of untagged enum ShellAllowedArgs";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"name":"x","cmd":"/bin/ls"})", "<ok>"},
      {R"({"name":"x","cmd":"/bin/ls","other":[1,2]})", "<ok>"},
      {R"({"name":"x","sidecar":true})", "<ok>"},
      {R"(["x","/bin/ls"])", "<ok>"},
      {R"(["x",null,true,true])", "<ok>"},
      {R"({"name":"x","command":"/bin/ls"})", "The shell scope `command` value is required."},
      {R"({"name":"x","cmd":null})", "The shell scope `command` value is required."},
      {R"({"cmd":"/bin/ls"})", "missing field `name`"},
      {R"({"name":5,"cmd":"x"})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"x","cmd":5})", "invalid type: integer `5`, expected path string"},
      {R"({"name":"x","cmd":"x","sidecar":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"x","cmd":"x","args":null})", untagged},
      {R"({"name":"x","cmd":"x","args":"a"})", untagged},
      {R"({"name":"x","cmd":"x","args":[5]})", untagged},
      {R"({"name":"x","cmd":"x","args":["a",{"validator":"a","extra":1}]})", untagged},
      {R"({"name":"x","cmd":"x","args":[{"raw":true}]})", untagged},
      {R"({"name":"x","cmd":"x","args":[{"validator":1}]})", untagged},
      {R"({"name":"x","cmd":"x","args":[{"validator":"a","raw":"yes"}]})", untagged},
      {R"(["x"])", "invalid length 1, expected struct EntryRaw with 4 elements"},
      {R"([])", "invalid length 0, expected struct EntryRaw with 4 elements"},
      {R"(["x","a",true,false,1])", "invalid length 5, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct EntryRaw"},
      {R"(null)", "invalid type: null, expected struct EntryRaw"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(read_error(json), text) << json;

  // Two elements are enough; args and sidecar then both default to false.
  auto pair = read_scope_entry(Json::parse(R"(["x","/bin/ls"])"));
  EXPECT_EQ(std::get<bool>(pair->args), false);
  EXPECT_FALSE(pair->sidecar);
}

TEST(ShellScopeEntry, BuildCompilesOnceAndResolvesFolders) {
  FakeFolders folders;
  folders.folders[BaseFolder::app_data] = "/data/app.id";
  auto build = [&](const char* json) { return build_scope_allowed_command(folders, Json::parse(json)); };

  // The ".." is dropped, not applied: "bin/../tool" becomes "bin/tool" and not "tool".
  EXPECT_EQ(build(R"({"name":"x","cmd":"$APPDATA/bin/../tool"})").value()->command, "/data/app.id/bin/tool");
  // A known variable without a folder and an unknown variable are treated alike: the command stays
  // as written and building succeeds.
  EXPECT_EQ(build(R"({"name":"x","cmd":"$HOME/tool"})").value()->command, "$HOME/tool");  // unknown folder
  EXPECT_EQ(build(R"({"name":"x","cmd":"$NOPE/tool"})").value()->command, "$NOPE/tool");
  EXPECT_EQ(build(R"({"name":"x","cmd":"/usr/bin/ls"})").value()->command, "/usr/bin/ls");

  // A missing list means that any arguments pass, while an empty list means that none reach the
  // program. Mixing up the two would turn "args": false into full permission.
  EXPECT_FALSE(build(R"({"name":"x","cmd":"a","args":true})").value()->args.has_value());
  EXPECT_TRUE(build(R"({"name":"x","cmd":"a","args":false})").value()->args->empty());
  EXPECT_TRUE(build(R"({"name":"x","cmd":"a","args":[]})").value()->args->empty());

  auto bad = build(R"({"name":"x","cmd":"a","args":[{"validator":"(a"}]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Json);
  // rfind(prefix, 0) == 0 tests for a prefix. Only that much is compared, because what follows is
  // the detail of why the pattern failed.
  EXPECT_EQ(bad.error().text().rfind("invalid regex ^(a$: ", 0), 0u) << bad.error().text();

  // A pattern that would close the anchoring group from inside is refused.
  auto escape = build(R"({"name":"x","cmd":"a","args":[{"validator":"a)|(b"}]})");
  ASSERT_FALSE(escape.ok());
  EXPECT_EQ(escape.error().text().rfind("invalid regex ^a)|(b$: ", 0), 0u) << escape.error().text();

  // A raw pattern gets no anchors, so the message shows it without ^ and $.
  auto raw_bad = build(R"({"name":"x","cmd":"a","args":[{"validator":"[","raw":true}]})");
  ASSERT_FALSE(raw_bad.ok());
  EXPECT_EQ(raw_bad.error().text().rfind("invalid regex [: ", 0), 0u) << raw_bad.error().text();
}

TEST(ShellScopeEntry, VariablesNameTheFoldersOfThePathNamespace) {
  // The entry's "$" variables and the path namespace's numbers go through one
  // resolver: every variable gives the folder of its number, and the folders
  // this system does not have leave the command exactly as written.
  PlatformFolderResolver folders("test.folian.shell");
  // Covers each BaseDirectory number from 1 to 23.
  for (int n = 1; n <= 23; ++n) {
    const auto dir = static_cast<platform::BaseDirectory>(n);
    const auto expected = platform::base_directory(dir, "test.folian.shell");
    std::string variable;
    // Finds the variable that belongs to this number. There are 23 names for 23 numbers and each
    // number must have one, so no two names can share a folder.
    for (const char* v : {"$AUDIO", "$CACHE", "$CONFIG", "$DATA", "$LOCALDATA", "$DOCUMENT", "$DOWNLOAD", "$PICTURE",
                          "$PUBLIC", "$VIDEO", "$RESOURCE", "$TEMP", "$APPCONFIG", "$APPDATA", "$APPLOCALDATA",
                          "$APPCACHE", "$APPLOG", "$DESKTOP", "$EXE", "$FONT", "$HOME", "$RUNTIME", "$TEMPLATE"})
      if (base_folder_for_variable(v) == dir) variable = v;
    SCOPED_TRACE(variable);
    ASSERT_FALSE(variable.empty()) << "no variable for " << n;
    auto built = build_scope_allowed_command(folders, Json{{"name", "x"}, {"cmd", variable + "/tool"}});
    ASSERT_TRUE(built.ok());
    // A folder that the platform can't give is no build error; the variable stays in the command.
    EXPECT_EQ(built.value()->command, expected.ok() ? expected.value() + "/tool" : variable + "/tool");
  }
  // The loop above accepts either outcome, following what the platform reports. For these three
  // the folder must be missing.
  for (const char* none : {"$EXE", "$RUNTIME", "$TEMPLATE"}) {
    auto built = build_scope_allowed_command(folders, Json{{"name", "x"}, {"cmd", std::string(none) + "/tool"}});
    EXPECT_EQ(built.value()->command, std::string(none) + "/tool");
  }
  EXPECT_EQ(build_scope_allowed_command(folders, Json{{"name", "x"}, {"cmd", "$APPDATA/bin/tool"}}).value()->command,
            platform::base_directory(platform::BaseDirectory::app_data, "test.folian.shell").value() + "/bin/tool");
}

// One call of ShellScope::prepare. The program is looked up as an entry's name, not as a path, and
// a non-empty error means that the call must fail with that text.
struct PrepareCase {
  const char* label;
  const char* program;
  ExecuteArgs args;
  std::vector<std::string> argv;  // expected when error is empty
  std::string error;
};

// With a configured list, the caller's element at a validator's position is checked and passed on,
// while fixed elements replace the caller's and surplus ones are dropped. For "mixed", {"ignored",
// "héllo"} gives {"--fixed", "héllo"}. A list without validators accepts any caller list but
// refuses a non-empty single argument.
TEST(ShellScope, PrepareTable) {
  FakeFolders folders;
  auto entry = [&](const char* json) { return build_scope_allowed_command(folders, Json::parse(json)).value(); };
  // The name "any" appears twice on purpose: the later entry must never be used.
  ShellScope scope({
      entry(R"({"name":"any","cmd":"/bin/any","args":true})"),
      entry(R"({"name":"none","cmd":"/bin/none"})"),
      entry(R"({"name":"fixed","cmd":"/bin/fixed","args":["-a","b"]})"),
      entry(R"({"name":"digits","cmd":"/bin/digits","args":[{"validator":"[0-9]+"}]})"),
      entry(R"({"name":"rawdigits","cmd":"/bin/raw","args":[{"validator":"[0-9]+","raw":true}]})"),
      entry(R"({"name":"mixed","cmd":"/bin/mixed","args":["--fixed",{"validator":"\\w+"}]})"),
      entry(R"({"name":"alt","cmd":"/bin/alt","args":[{"validator":"a|b"}]})"),
      entry(R"({"name":"any","cmd":"/bin/shadowed","args":false})"),
      entry(R"({"name":"car","sidecar":true})"),
  });
  // The pattern as error messages print it. "12\n" must fail it, so "$" means the very end of the
  // text and not the place before a final line feed.
  const std::string v_digits = "^[0-9]+$";
  // The pattern a|b is anchored as a whole, so "ab" and "a;b" are refused, although ^a|b$ in the
  // message would accept both if read literally. A raw validator only has to match somewhere:
  // "ab12\n" contains "12" and is passed on unchanged.
  const PrepareCase cases[] = {
      {"unknown", "nope", ExecuteArgs::none(), {}, "Scoped command nope not found"},
      {"case matters", "ANY", ExecuteArgs::none(), {}, "Scoped command ANY not found"},
      {"any none", "any", ExecuteArgs::none(), {}, ""},
      {"any empty one", "any", ExecuteArgs::single(""), {""}, ""},
      {"any list as is", "any", ExecuteArgs::of({"; rm -rf /", "$(id)", "-x"}), {"; rm -rf /", "$(id)", "-x"}, ""},
      {"false list", "none", ExecuteArgs::of({"a", "b"}), {}, ""},
      {"false none", "none", ExecuteArgs::none(), {}, ""},
      {"false empty one", "none", ExecuteArgs::single(""), {}, ""},
      {"false one", "none", ExecuteArgs::single("a"), {},
       "Scoped command none received arguments in an unexpected format"},
      {"fixed none", "fixed", ExecuteArgs::none(), {"-a", "b"}, ""},
      {"fixed list replaced", "fixed", ExecuteArgs::of({"x"}), {"-a", "b"}, ""},
      {"fixed one", "fixed", ExecuteArgs::single("x"), {},
       "Scoped command fixed received arguments in an unexpected format"},
      {"validator match", "digits", ExecuteArgs::of({"123", "extra"}), {"123"}, ""},
      {"validator miss", "digits", ExecuteArgs::of({"12a"}), {},
       "Scoped command argument at position 0 was found, but failed regex validation " + v_digits},
      {"validator newline", "digits", ExecuteArgs::of({"12\n"}), {},
       "Scoped command argument at position 0 was found, but failed regex validation " + v_digits},
      {"validator missing", "digits", ExecuteArgs::of({}), {},
       "Scoped command argument at position 0 must match regex validation " + v_digits + " but it was not found"},
      {"validator none", "digits", ExecuteArgs::none(), {},
       "Scoped command digits received arguments in an unexpected format"},
      {"raw finds anywhere", "rawdigits", ExecuteArgs::of({"ab12\n"}), {"ab12\n"}, ""},
      {"mixed", "mixed", ExecuteArgs::of({"ignored", "h\xC3\xA9llo"}), {"--fixed", "h\xC3\xA9llo"}, ""},
      {"mixed short", "mixed", ExecuteArgs::of({"only"}), {},
       "Scoped command argument at position 1 must match regex validation ^\\w+$ but it was not found"},
      {"alternation whole", "alt", ExecuteArgs::of({"b"}), {"b"}, ""},
      {"alternation ab", "alt", ExecuteArgs::of({"ab"}), {},
       "Scoped command argument at position 0 was found, but failed regex validation ^a|b$"},
      {"alternation axb", "alt", ExecuteArgs::of({"a;b"}), {},
       "Scoped command argument at position 0 was found, but failed regex validation ^a|b$"},
      {"sidecar flag", "car", ExecuteArgs::none(), {},
       "The scoped command was called with the improper sidecar flag set"},
  };
  for (const auto& c : cases) {
    auto r = scope.prepare(c.program, c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.label;
      EXPECT_EQ(r.error().text(), c.error) << c.label;
      // A failed result holds no command, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().text();
    EXPECT_EQ(r->arguments(), c.argv) << c.label;
  }
  EXPECT_EQ(scope.prepare("any", ExecuteArgs::none()).value().program(), "/bin/any");  // first entry wins
  EXPECT_EQ(ShellScope().prepare("x", ExecuteArgs::none()).error().text(), "Scoped command x not found");
}

TEST(ShellScope, Sidecars) {
  FakeFolders folders;
  auto entry = [&](const char* json) { return build_scope_allowed_command(folders, Json::parse(json)).value(); };
  // A sidecar's own cmd value isn't used, as the program path checked below shows.
  ShellScope scope({entry(R"({"name":"bin/tool","cmd":"/ignored","sidecar":true,"args":["-v"]})"),
                    entry(R"({"name":"plain","cmd":"/bin/plain"})")});
  // A relative sidecar path resolves to its last component beside the host executable:
  // /opt/app/host and "bin/tool" give /opt/app/tool.
  record_current_exe("/opt/app/host");
  auto cmd = scope.prepare_sidecar("bin/tool", "bin/tool", ExecuteArgs::none());
  ASSERT_TRUE(cmd.ok()) << cmd.error().text();
  EXPECT_EQ(cmd->program(), "/opt/app/tool");
  EXPECT_EQ(cmd->arguments(), std::vector<std::string>{"-v"});
  EXPECT_EQ(scope.prepare_sidecar("bin/tool", "bin/tool/", ExecuteArgs::none())->program(), "/opt/app/tool");
  // The flag is checked in both directions: a plain entry is refused here, and prepare() refuses a
  // sidecar entry in the table above.
  EXPECT_EQ(scope.prepare_sidecar("plain", "plain", ExecuteArgs::none()).error().kind(),
            ScopeError::Kind::BadSidecarFlag);
  // An absolute path is returned as it is, without looking at the executable's folder.
  EXPECT_EQ(relative_command_path("/abs/tool").value(), "/abs/tool");

  // The root has no parent folder, which makes the path step fail after the arguments have been
  // accepted.
  record_current_exe("/");
  auto no_parent = scope.prepare_sidecar("bin/tool", "bin/tool", ExecuteArgs::none());
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().text(),
            "The scoped sidecar command was validated, but failed to create the path to the command: current "
            "executable path has no parent");
  // Puts the real path back for tests that run later in this process.
  record_current_exe(std::filesystem::read_symlink("/proc/self/exe"));
}

TEST(ShellRegex, UnicodeClassesAndRefusals) {
  // The pattern is anchored before the search, so true means that the whole text matched. value()
  // requires the pattern to compile.
  auto whole = [](const char* p, const char* s) { return compile_anchored(p).value().search(s); };
  EXPECT_TRUE(whole("\\w+", "h\xC3\xA9llo"));            // é is a word character
  EXPECT_TRUE(whole("\\d", "\xD9\xA3"));                  // ARABIC-INDIC DIGIT THREE
  EXPECT_TRUE(whole("a\\sb", "a\xE3\x80\x80" "b"));       // IDEOGRAPHIC SPACE
  EXPECT_FALSE(whole("\\W", "\xC3\xA9"));
  EXPECT_TRUE(whole("[\\w-]+", "\xC3\xA9-x"));
  EXPECT_TRUE(whole("(?<n>x)(?P<m>y)", "xy"));
  EXPECT_TRUE(whole("(?i)abc", "ABC"));
  // A "]" directly after the opening bracket is an ordinary member of the set.
  EXPECT_TRUE(whole("[]a]+", "]a"));
  EXPECT_TRUE(whole("[[:digit:]]+", "12"));
  EXPECT_FALSE(whole("a.b", "a\nb"));
  EXPECT_TRUE(whole("a$|b", "b"));
  // These forms must be refused when compiled, so that a scope never runs with a pattern that is
  // read differently from what was written.
  for (const char* refused : {"\\bword\\b", "a\\B", "[a-z&&[^x]]", "[a[b]]", "[a--b]", "(?x)a b", "(?u)a",
                              "(?-u:\\w)", "\\C", "\\Qa\\E", "\\<a", "[\\W]", "abc\\"}) {
    auto r = compile_anchored(refused);
    EXPECT_FALSE(r.ok()) << refused;
    if (!r.ok()) {
      EXPECT_EQ(r.error().rfind(std::string("invalid regex ^") + refused + "$: ", 0), 0u) << r.error();
    }
  }
}

TEST(ShellRegex, LongArgumentAgainstOpenPattern) {
  const char* open_pattern = "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+";
  // Long enough to exhaust the stack of a matcher that recurses once per character.
  std::string long_arg = "https://" + std::string(100000, 'a');
  std::string long_bad(100000, 'a');
  for (bool raw : {true, false}) {
    auto re = raw ? compile_regex(open_pattern, open_pattern) : compile_anchored(open_pattern);
    ASSERT_TRUE(re.ok()) << re.error();
    EXPECT_TRUE(re->search(long_arg));
    EXPECT_FALSE(re->search(long_bad));
    // Here \w+ takes "a" and .+ takes "b". The raw search is then satisfied, while the anchored
    // one still needs the end of the text and finds the line feed.
    EXPECT_EQ(re->search("mailto:ab\nmore"), raw);  // "." stops at a line feed; only "$" needs to reach it
    // \w+ needs the "1", which leaves nothing for .+ to match. In the next case "+" isn't a word
    // character, so \w+ can't start.
    EXPECT_FALSE(re->search("tel:1"));
    EXPECT_FALSE(re->search("tel:+12"));
  }
  FakeFolders folders;
  Json entry = {{"name", "open"}, {"cmd", "/bin/x"}, {"args", Json::array({{{"validator", open_pattern}}})}};
  ShellScope scope({build_scope_allowed_command(folders, entry).value()});
  // Repeats the long inputs through a scope, so the same limits hold on the path that callers use.
  EXPECT_TRUE(scope.prepare("open", ExecuteArgs::of({long_arg})).ok());
  EXPECT_EQ(scope.prepare("open", ExecuteArgs::of({long_bad})).error().kind(), ScopeError::Kind::Validation);
}

}  // namespace
}  // namespace folian::shell
