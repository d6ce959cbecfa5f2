/*
 * Checks path joining, numbered directory lookup, glob matching and the page-facing version and
 * path commands. The joining, lookup and glob tests call their functions directly, while the
 * fixture sends commands through a service's handle() and compares the reply's JSON text. Expected
 * folders are built from test_root(), so directory lookups must resolve below that same root.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "framework/builder.h"
#include "framework/names.h"
#include "platform/headless/headless.h"
#include "services/framework_ns/namespaces.h"
#include "support/path_glob.h"

namespace folian {
// Declared outside the unnamed namespace to give it external linkage; inside, it would name a
// separate function local to this translation unit.
std::filesystem::path test_root();
namespace {

TEST(JoinPaths, NormalisesWithoutClimbingAboveItsStart) {
  struct Case {
    std::vector<std::string> parts;
    std::string expected;
  };
  // A ".." removes the part before it but is dropped when nothing is left to remove: {"..", "a"}
  // gives "a" and {"/", ".."} stays "/". A result with no parts becomes ".".
  const Case cases[] = {
      {{"/data/id", "folian.sqlite"}, "/data/id/folian.sqlite"},
      {{"a", "", "b"}, "a/b"},
      {{"/a/", "b/"}, "/a/b"},
      {{"a", "..", "b"}, "b"},
      {{"..", "a"}, "a"},
      {{"."}, "."},
      {{}, "."},
      {{"/", ".."}, "/"},
      {{"a//b", "./c"}, "a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_paths(c.parts), c.expected);
}

TEST(ResolveDirectory, AppFoldersAndPaths) {
  const std::string data = (test_root() / "data").string();
  EXPECT_EQ(resolve_directory(13, std::nullopt, "id").value(), data + "/id");
  EXPECT_EQ(resolve_directory(14, std::nullopt, "id").value(), data + "/id");
  EXPECT_EQ(resolve_directory(13, std::string("x/y"), "id").value(), data + "/id/x/y");
  // An absolute path replaces the base folder, where the relative "x/y" above is appended to it.
  EXPECT_EQ(resolve_directory(13, std::string("/tmp"), "id").value(), "/tmp");
  for (int none : {19, 22, 23}) EXPECT_EQ(resolve_directory(none, std::nullopt, "id").error(), "unknown path");
}

class Namespaces : public ::testing::Test {
 protected:
  Namespaces() {
    ApplicationContext c;
    c.config.identifier = "id";
    c.config.version = "0.1.3816";
    // release() hands ownership to the raw pointer, so the destructor must delete it. That happens
    // before platform_ is destroyed, which the app was built on.
    app_ = Builder().build(std::move(c), platform_).value().release();
  }
  ~Namespaces() override { delete app_; }
  CommandReply call(PageService& s, std::string command, Json body) {
    CommandReply out;
    Invocation inv;
    inv.command = std::move(command);
    inv.body = std::move(body);
    // The callback writes to a local by reference, so the service has to answer before handle()
    // returns.
    inv.reply = Responder([&out](CommandReply r) { out = std::move(r); });
    EXPECT_TRUE(s.handle(*app_, inv));
    return out;
  }
  platform::HeadlessPlatform platform_;
  App* app_;
};

TEST_F(Namespaces, AppVersionsAndPathCommands) {
  AppNamespace app_ns;
  // json_text is serialised JSON, so an expected string carries its own quotes.
  EXPECT_EQ(call(app_ns, "version", Json::object()).json_text, "\"0.1.3816\"");
  EXPECT_EQ(call(app_ns, std::string(kFrameworkVersionCommand), Json::object()).json_text,
            "\"" + std::string(kFrameworkVersion) + "\"");
  const std::string data = (test_root() / "data").string();
  PathNamespace path_ns;
  EXPECT_EQ(call(path_ns, "resolve_directory", Json{{"directory", 13}}).json_text, "\"" + data + "/id\"");
  EXPECT_EQ(call(path_ns, "join", Json{{"paths", {data + "/id", "folian.sqlite"}}}).json_text,
            "\"" + data + "/id/folian.sqlite\"");
  auto r = call(path_ns, "resolve_directory", Json{{"directory", 19}});
  EXPECT_EQ(r.kind, CommandReply::Kind::failure);
  EXPECT_EQ(r.json_text, "\"unknown path\"");
  r = call(path_ns, "join", Json{{"paths", "nope"}});
  EXPECT_EQ(r.json_text,
            "\"invalid args `paths` for command `join`: invalid type: string \\\"nope\\\", expected a sequence\"");
  r = call(path_ns, "resolve_directory", Json::object());
  EXPECT_EQ(r.json_text,
            "\"invalid args `directory` for command `resolve_directory`: command resolve_directory missing required "
            "key directory\"");
}

TEST(PathGlob, ComponentRules) {
  struct Case {
    const char* pattern;
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"/a/*", "/a/b", true},          {"/a/*", "/a/b/c", false},     {"/a/**", "/a/b/c", true},
      {"/a/**", "/a", true},           {"/a/*", "/a/.b", false},      {"/a/.*", "/a/.b", true},
      {"/a/**/c", "/a/x/y/c", true},   {"/a/**/c", "/a/.x/c", false}, {"/a/?.txt", "/a/b.txt", true},
      {"/a/[bc].txt", "/a/c.txt", true}, {"/a/[!bc].txt", "/a/c.txt", false}, {"/A/*", "/a/b", false},
      {"a/*", "/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathGlob(c.pattern).matches(c.path), c.expected) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace folian
