// The file service below the bridge, with the real access authority's "fs"
// scope and a fresh home for every test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "config/access/authority.h"
#include "framework/builder.h"
#include "platform/headless/headless.h"
#include "platform/clock.h"
#include "services/fs/fs_disk.h"
#include "services/fs/fs_service.h"
#include "tests/unit/common/service_call.h"

namespace folian {
namespace {

namespace fs = std::filesystem;

}  // namespace

// The variables are set inside the static's initializer, so they are in place before a caller has
// the path, and are set once however many tests ask. GLib keeps the folders it first read, so a
// later change would go unseen. The process id keeps runs side by side apart.
fs::path test_root() {
  static const fs::path root = [] {
    // Glob characters in the home folder's name: the scope's patterns must
    // take the folder as a path (see ScopeFoldersAreNotPatterns).
    auto r = fs::temp_directory_path() / ("folian-fs-g[1]-" + std::to_string(::getpid()));
    ::setenv("HOME", (r / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (r / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
    return r;
  }();
  return root;
}

namespace {

struct RemoveRoot : ::testing::Environment {
  void TearDown() override { fs::remove_all(test_root()); }
};
// Registration happens during static initialization, ahead of the test run; the pointer is there
// to have an initializer. GoogleTest owns the object and deletes it, so it must not be deleted
// here.
const auto* const remove_root = ::testing::AddGlobalTestEnvironment(new RemoveRoot);

// Builds an app with the file service as its one service, anew for each test, and sends commands
// to it as Invocation objects. SetUp leaves Downloads and the app's data folder in place but
// empty, and TearDown drops the app; a test may call the two by hand to get a fresh service
// halfway.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GLib reads the folders once per process, so every test shares one root
    // and starts from empty folders.
    root_ = test_root();
    // Just these subfolders are cleared. A test that puts something else under the root, such as
    // room.bin or disk, removes it itself.
    for (const char* sub : {"home", "data", "cache", "outside", "picked"}) fs::remove_all(root_ / sub);
    fs::create_directories(downloads());
    fs::create_directories(app_data());

    ApplicationContext ctx;
    ctx.config.product_name = "Folian";
    // app_data() ends in this same string, since the service finds the folder by the identifier;
    // change both together.
    ctx.config.identifier = "test.folian.fs";
    auto authority = access::build_access_authority();
    ASSERT_TRUE(authority.ok()) << authority.error();
    ctx.access = std::make_shared<access::AccessAuthority>(std::move(authority).value());
    Builder b;
    auto service = std::make_unique<FsService>();
    // Taken before the move leaves the unique_ptr empty. The app owns the service once it is
    // built, so fs_ dangles after app_ is reset.
    fs_ = service.get();
    b.add_service(std::move(service));
    auto built = b.build(std::move(ctx), platform_);
    ASSERT_TRUE(built.ok());
    app_ = std::move(built).value();
  }
  void TearDown() override { app_.reset(); }

  // Commands name this folder as baseDir 7 and app_data() as baseDir 14.
  fs::path downloads() const { return root_ / "home" / "Downloads"; }
  fs::path app_data() const { return root_ / "data" / "test.folian.fs"; }

  // Calls a command and waits for its one reply.
  CommandReply call(const std::string& command, std::variant<Json, Bytes> body, HeaderList headers = {}) {
    Invocation inv = testing::invocation(command, std::move(body));
    inv.headers = std::move(headers);
    auto pending = testing::start_call(*app_, *fs_, std::move(inv));
    // EXPECT and not ASSERT: an ASSERT returns without a value, which a function returning a reply
    // cannot do.
    EXPECT_TRUE(pending.handled) << command;
    // There is no time limit here: a command that gave no answer would hang the test rather than
    // fail it.
    return pending.future.get();
  }
  static std::string text(const CommandReply& r) { return testing::reply_text(r); }
  // A file that cannot be opened reads as an empty string, so a match with a non-empty text also
  // shows that the file is there.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  // Declared before app_, so it is destroyed after it. The app works with this very object: the
  // exit test gives it a clock after the app was built, and the service follows that clock.
  platform::HeadlessPlatform platform_;
  std::unique_ptr<App> app_;
  FsService* fs_ = nullptr;
};

TEST_F(FsTest, WriteTextFileIntoDownloadsReplacesThenAppends) {
  std::string s = "first";
  // In a write the body is the file's content, so path and options travel as headers: the path
  // percent-encoded, the options as JSON text. Here %20 becomes the space in "notes one.txt".
  auto r = call("write_text_file", Bytes(s.begin(), s.end()), {{"path", "notes%20one.txt"}, {"options", R"({"baseDir":7})"}});
  ASSERT_EQ(r.kind, CommandReply::Kind::json) << text(r);
  EXPECT_EQ(r.json_text, "null");
  s = "second";
  call("write_text_file", Bytes(s.begin(), s.end()), {{"path", "notes%20one.txt"}, {"options", R"({"baseDir":7})"}});
  EXPECT_EQ(read(downloads() / "notes one.txt"), "second");
  s = "+more";
  call("write_file", Bytes(s.begin(), s.end()),
       {{"path", "notes%20one.txt"}, {"options", R"({"baseDir":7,"append":true})"}});
  EXPECT_EQ(read(downloads() / "notes one.txt"), "second+more");
  // a JSON array of byte values is a body too
  call("write_file", Json::array({104, 105}), {{"path", "hi.pdf"}, {"options", R"({"baseDir":7})"}});
  EXPECT_EQ(read(downloads() / "hi.pdf"), "hi");
}

TEST_F(FsTest, WriteRefusals) {
  struct Case {
    std::variant<Json, Bytes> body;
    HeaderList headers;
    std::string message;
  };
  std::string hidden = (downloads() / ".hidden").string();
  // The length is given because a plain C string would end at the NUL: the four bytes are a slash,
  // x, NUL and y.
  std::string nul_named = downloads().string() + std::string("/x\0y", 4);
  // Some cases break more than one rule, and the message shows which check comes first: path "x"
  // without a base folder is forbidden, yet the body is what is refused. The array fails on 300,
  // which does not fit a byte. %FF occurs nowhere in UTF-8, and %ED%A0%80 would be U+D800.
  const Case cases[] = {
      {Bytes{1}, {{"path", ".hidden"}, {"options", R"({"baseDir":7})"}}, "forbidden path: " + hidden},
      {Bytes{1}, {}, "missing file path"},
      {Json("text"), {{"path", "x"}}, "unexpected invoke body"},
      {Json::array({1, 300}), {{"path", "x"}}, "unexpected invoke body"},
      {Bytes{1}, {{"path", "%FF"}}, "path is not a valid UTF-8"},
      {Bytes{1}, {{"path", "x%ED%A0%80"}}, "path is not a valid UTF-8"},  // a surrogate
      // A NUL is valid UTF-8; no file has it in its name, as every command answers.
      {Bytes{1}, {{"path", "x%00y"}, {"options", R"({"baseDir":7})"}}, "forbidden path: " + nul_named},
      {Bytes{1}, {{"path", "../x"}, {"options", R"({"baseDir":7})"}},
       "Unsafe PathBuf: cannot traverse directory, rewrite the path without the use of `../`"},
      {Bytes{1}, {{"path", "https%3A%2F%2Fexample.com%2Fx"}}, "URL is not a valid path"},
      {Bytes{1}, {{"path", "/etc/passwd-folian-test"}}, "forbidden path: /etc/passwd-folian-test"},
  };
  for (const auto& c : cases) {
    auto r = call("write_file", c.body, c.headers);
    ASSERT_EQ(r.kind, CommandReply::Kind::failure);
    EXPECT_EQ(text(r), c.message);
  }
  EXPECT_FALSE(fs::exists(downloads() / ".hidden"));
}

TEST_F(FsTest, RemoveTheDatabaseFileThenItsMetadataFails) {
  std::ofstream(app_data() / "folian.sqlite") << "db";
  // The nested braces build the object {"baseDir":14}, which makes the relative path land in the
  // app's data folder.
  auto r = call("remove", Json{{"path", "folian.sqlite"}, {"options", {{"baseDir", 14}}}});
  EXPECT_EQ(r.json_text, "null") << text(r);
  EXPECT_FALSE(fs::exists(app_data() / "folian.sqlite"));
  r = call("remove", Json{{"path", "folian.sqlite"}, {"options", {{"baseDir", 14}}}});
  ASSERT_EQ(r.kind, CommandReply::Kind::failure);
  EXPECT_THAT(text(r), ::testing::StartsWith("failed to get metadata of path: " +
                                              (app_data() / "folian.sqlite").string() + " with error: "));
}

TEST_F(FsTest, ExistsInsideAndOutsideTheScope) {
  auto db = (app_data() / "folian.sqlite").string();
  EXPECT_EQ(call("exists", Json{{"path", db}}).json_text, "false");
  std::ofstream(db) << "x";
  EXPECT_EQ(call("exists", Json{{"path", db}}).json_text, "true");
  EXPECT_EQ(call("exists", Json{{"path", "file://" + db}}).json_text, "true");
  auto doc = (root_ / "home" / "Documents" / "x").string();
  // Nothing lies at this path either, so a failure instead of false comes from the scope alone.
  EXPECT_EQ(text(call("exists", Json{{"path", doc}})), "forbidden path: " + doc);
  // ".." is refused even when it would end inside a permitted folder
  auto sneaky = (app_data() / "sub" / ".." / "folian.sqlite").string();
  // fs::path joins parts without resolving them, so the ".." reaches the service as written.
  EXPECT_EQ(text(call("exists", Json{{"path", sneaky}})),
            "Unsafe PathBuf: cannot traverse directory, rewrite the path without the use of `../`");
}

TEST_F(FsTest, SymbolicLinksAreJudgedByTheirTarget) {
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside" / "secret") << "s";
  // The link lies in a permitted folder and the file it leads to does not. The message repeats the
  // link's path as sent and says nothing of the target.
  fs::create_symlink(root_ / "outside" / "secret", app_data() / "link");
  auto link = (app_data() / "link").string();
  EXPECT_EQ(text(call("read_file", Json{{"path", link}})), "forbidden path: " + link);
}

// Writes create files that do not exist yet: where they land is decided by
// the links on the way, not by the path as written.
TEST_F(FsTest, WritesThroughLinksToOutsideAreRefused) {
  fs::create_directories(root_ / "outside");
  fs::create_directory_symlink(root_ / "outside", downloads() / "d");
  fs::create_symlink(downloads() / "l2", downloads() / "l1");  // a chain that ends
  fs::create_symlink(root_ / "outside" / "chain.txt", downloads() / "l2");  // at no file yet
  std::string s = "x";
  // %2F is a slash: the first path has the folder link as its parent, the second follows l1 to l2
  // to a file not there yet, and the third also needs a folder that does not exist.
  for (const char* path : {"d%2Fevil.txt", "l1", "d%2Fnew%2Fdeeper.txt"}) {
    auto r = call("write_text_file", Bytes(s.begin(), s.end()), {{"path", path}, {"options", R"({"baseDir":7})"}});
    EXPECT_EQ(r.kind, CommandReply::Kind::failure) << path;
    EXPECT_THAT(text(r), ::testing::StartsWith("forbidden path: ")) << path;
  }
  EXPECT_EQ(text(call("mkdir", Json{{"path", "d/newdir"}, {"options", {{"baseDir", 7}}}})),
            "forbidden path: " + (downloads() / "d" / "newdir").string());
  // Not even an empty file or folder may appear before the refusal.
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

// A scope folder that is itself a link (Downloads on another disk) keeps
// working for files that exist as well as for new ones.
TEST_F(FsTest, AScopeFolderReachedThroughALinkStaysUsable) {
  fs::remove_all(downloads());
  fs::create_directories(root_ / "picked" / "disk");
  fs::create_directory_symlink(root_ / "picked" / "disk", downloads());
  // The first round creates x.txt and the second replaces it, so a missing target and an existing
  // one are both resolved through the link.
  for (const char* content : {"first", "second"}) {
    std::string s = content;
    auto r = call("write_text_file", Bytes(s.begin(), s.end()), {{"path", "x.txt"}, {"options", R"({"baseDir":7})"}});
    EXPECT_EQ(r.kind, CommandReply::Kind::json) << content << ": " << text(r);
  }
  EXPECT_EQ(read(root_ / "picked" / "disk" / "x.txt"), "second");
}

TEST_F(FsTest, PickedFilesAreAllowedForTheRun) {
  fs::create_directories(root_ / "picked");
  auto file = root_ / "picked" / "book.pdf";
  std::ofstream(file) << "pdf";
  EXPECT_EQ(call("read_file", Json{{"path", file.string()}}).kind, CommandReply::Kind::failure);
  // The grant goes to the running service and holds for the next call, with no rebuild of the app.
  fs_->allow_path(file.string(), false);
  auto r = call("read_file", Json{{"path", file.string()}});
  ASSERT_EQ(r.kind, CommandReply::Kind::bytes);
  EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "pdf");
}

TEST_F(FsTest, HandlesReadSeekAndLines) {
  // One line ends in CR LF, one in LF and the last in nothing; all three come back without their
  // ending.
  std::ofstream(app_data() / "lines.txt") << "one\r\ntwo\nthree";
  auto path = (app_data() / "lines.txt").string();
  auto rid = call("read_text_file_lines", Json{{"path", path}});
  ASSERT_EQ(rid.kind, CommandReply::Kind::json) << text(rid);
  std::vector<std::string> lines;
  // Three lines and the end mark need four calls. The limit of five ends the loop even if the mark
  // does not come.
  for (int i = 0; i < 5; ++i) {
    auto r = call("read_text_file_lines_next", Json{{"rid", Json::parse(rid.json_text)}});
    ASSERT_EQ(r.kind, CommandReply::Kind::bytes);
    // A line is its bytes followed by a 0, and the end is a lone 1. The last byte tells them
    // apart, so an empty line, a lone 0, is not taken for the end.
    if (r.bytes == Bytes{1}) break;
    ASSERT_EQ(r.bytes.back(), 0);
    lines.emplace_back(r.bytes.begin(), r.bytes.end() - 1);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre("one", "two", "three"));

  auto f = call("open", Json{{"path", path}, {"options", {{"read", true}}}});
  Json id = Json::parse(f.json_text);
  // "one" with its CR and LF fills bytes 0 to 4, so offset 5 is the t of "two".
  EXPECT_EQ(call("seek", Json{{"rid", id}, {"offset", 5}, {"whence", 0}}).json_text, "5");
  auto chunk = call("read", Json{{"rid", id}, {"len", 3}});
  // Three bytes read, then eight bytes that give their count: 3 + 8 = 11.
  ASSERT_EQ(chunk.bytes.size(), 11u);
  EXPECT_EQ(std::string(chunk.bytes.begin(), chunk.bytes.begin() + 3), "two");
  EXPECT_EQ(chunk.bytes.back(), 3);  // the count, big-endian
  EXPECT_EQ(text(call("read", Json{{"rid", 999}, {"len", 3}})), "resource id 999 is invalid");
}

TEST_F(FsTest, FoldersStatAndErrors) {
  auto dir = (app_data() / "a" / "b").string();
  EXPECT_EQ(call("mkdir", Json{{"path", dir}, {"options", {{"recursive", true}}}}).json_text, "null");
  std::ofstream(app_data() / "a" / "b" / "f") << "12345";
  auto listing = Json::parse(call("read_dir", Json{{"path", dir}}).json_text);
  ASSERT_EQ(listing.size(), 1u);
  // Compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(listing[0].dump(), R"({"name":"f","isDirectory":false,"isFile":true,"isSymlink":false})");
  auto st = Json::parse(call("stat", Json{{"path", dir + "/f"}}).json_text);
  EXPECT_EQ(st["size"], 5);
  EXPECT_EQ(st["isFile"], true);
  // For a folder the size is that of the files in it: f alone, 5 bytes.
  EXPECT_EQ(call("size", Json{{"path", dir}}).json_text, "5");
  EXPECT_EQ(text(call("size", Json{{"path", dir + "/missing"}})),
            "failed to get metadata of path: " + dir + "/missing with error: No such file or directory (os error 2)");
  EXPECT_THAT(text(call("read_dir", Json{{"path", dir + "/missing"}})),
              ::testing::StartsWith("failed to read directory at path: " + dir + "/missing with error: "));
  auto a = (app_data() / "a").string();
  // The folder a still holds b, and without recursive a folder that is not empty stays.
  EXPECT_THAT(text(call("remove", Json{{"path", a}})), ::testing::StartsWith("failed to remove path: " + a));
  EXPECT_EQ(call("remove", Json{{"path", a}, {"options", {{"recursive", true}}}}).json_text, "null");
  EXPECT_FALSE(fs::exists(a));
}

// The folder "g[1]" as a pattern would match "g1" and miss itself.
TEST_F(FsTest, ScopeFoldersAreNotPatterns) {
  std::string name = root_.filename().string();
  // replace works on name in place: with process id 77, "folian-fs-g[1]-77" becomes
  // "folian-fs-g1-77", a folder beside the root.
  fs::path twin = root_.parent_path() / name.replace(name.find("g[1]"), 4, "g1");
  fs::create_directories(twin / "home" / "Downloads");
  std::ofstream(twin / "home" / "Downloads" / "a.pdf") << "a";
  std::ofstream(downloads() / "a.pdf") << "a";
  auto theirs = (twin / "home" / "Downloads" / "a.pdf").string();
  EXPECT_EQ(call("exists", Json{{"path", (downloads() / "a.pdf").string()}}).json_text, "true");
  EXPECT_EQ(text(call("exists", Json{{"path", theirs}})), "forbidden path: " + theirs);
  // The twin lies beside the root, so RemoveRoot would leave it behind.
  fs::remove_all(twin);
}

// Without a base folder a relative path names no permitted file, even when
// the working folder is a permitted one.
TEST_F(FsTest, RelativePathsWithoutABaseFolderAreRefused) {
  std::ofstream(app_data() / "folian.sqlite") << "db";
  // The working folder belongs to the whole process, so both replies are collected first and the
  // folder is put back before they are checked.
  auto before = fs::current_path();
  fs::current_path(app_data());
  auto plain = call("exists", Json{{"path", "folian.sqlite"}});
  auto dotted = call("read_file", Json{{"path", "./folian.sqlite"}});
  fs::current_path(before);
  EXPECT_EQ(text(plain), "forbidden path: folian.sqlite");
  EXPECT_EQ(text(dotted), "forbidden path: ./folian.sqlite");
  // The same name with a base folder is found, so the refusals above are not for want of the file.
  EXPECT_EQ(call("exists", Json{{"path", "folian.sqlite"}, {"options", {{"baseDir", 14}}}}).json_text, "true");
}

// Names no file can have: a NUL byte (the system would see only the part
// before it) or more than the system takes, as deep as a page can make them.
TEST_F(FsTest, PathsNoFileCanHaveAreRefused) {
  // Cut at the NUL, the first two paths would name this file; it exists so that such a cut would
  // show up as the answer true.
  std::ofstream(app_data() / "x") << "x";
  std::string deep = app_data().string() + "/";
  // Each turn adds the three bytes d, NUL and slash; 23334 turns make 70002 bytes on top of the
  // data folder's own path.
  for (int i = 0; i < 23334; ++i) deep += std::string("d\0/", 3);
  const std::string cases[] = {
      app_data().string() + std::string("/x\0/sub", 7),
      app_data().string() + std::string("/x\0y", 4),
      deep,
      app_data().string() + "/" + std::string(5000, 'n'),
  };
  for (const auto& path : cases) {
    auto r = call("exists", Json{{"path", path}});
    // The length is printed in place of the path, which holds NULs or runs to thousands of bytes.
    ASSERT_EQ(r.kind, CommandReply::Kind::failure) << path.size();
    EXPECT_EQ(text(r), "forbidden path: " + path) << path.size();
  }
}

// A member of the wrong type: the write's options header is read as a whole
// and falls back to every default; an options argument fails as one.
TEST_F(FsTest, OptionsOfTheWrongType) {
  auto target = downloads() / "w.txt";
  std::ofstream(target) << "old";
  // One bad member drops the whole header, be it a number for a flag, a string for the mode or an
  // unknown base folder. Append then falls back to false, so the file ends as "new" and not
  // "oldnew".
  for (const char* header : {R"({"append":1})", R"({"append":true,"mode":"x"})", R"({"append":true,"baseDir":99})",
                             R"({"append":true,"create":"yes"})"}) {
    std::string s = "new";
    auto r = call("write_file", Bytes(s.begin(), s.end()), {{"path", target.string()}, {"options", header}});
    EXPECT_EQ(r.json_text, "null") << header << ": " << text(r);
    EXPECT_EQ(read(target), "new") << header;  // replaced, not appended
    std::ofstream(target) << "old";
  }
  std::string s = "x";
  EXPECT_EQ(text(call("write_file", Bytes(s.begin(), s.end()), {{"path", "w.txt"}, {"options", R"({"baseDir":7,"append":1})"}})),
            "forbidden path: w.txt");  // the defaults have no base folder

  auto dir = (app_data() / "d").string();
  struct Case {
    const char* command;
    Json options;
    std::string message;
  };
  // A value of the wrong kind is an invalid type; one of the right kind but out of range, such as
  // -1 for a u32, is an invalid value. An empty array is refused too, although it holds no
  // options.
  const Case cases[] = {
      {"mkdir", {{"recursive", "yes"}}, "invalid args `options` for command `mkdir`: invalid type: string \"yes\", expected a boolean"},
      {"mkdir", {{"mode", -1}}, "invalid args `options` for command `mkdir`: invalid value: integer `-1`, expected u32"},
      {"remove", {{"recursive", 1}}, "invalid args `options` for command `remove`: invalid type: integer `1`, expected a boolean"},
      {"open", {{"write", "true"}}, "invalid args `options` for command `open`: invalid type: string \"true\", expected a boolean"},
      {"stat", {{"baseDir", "14"}}, "invalid args `options` for command `stat`: invalid type: string \"14\", expected u16"},
      {"stat", Json(5), "invalid args `options` for command `stat`: invalid type: integer `5`, expected a map"},
      {"exists", Json::array(), "invalid args `options` for command `exists`: invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(call(c.command, Json{{"path", dir}, {"options", c.options}})), c.message);
  EXPECT_FALSE(fs::exists(dir));
  // null stands for no options
  EXPECT_EQ(call("mkdir", Json{{"path", dir}, {"options", nullptr}}).json_text, "null");
  // A null member likewise means its default, so this removal is not recursive; it works because
  // the folder is empty.
  EXPECT_EQ(call("remove", Json{{"path", dir}, {"options", {{"recursive", nullptr}}}}).json_text, "null");
}

// Sizes and counts from the page are bounds, never amounts to allocate or to
// hand to the system unchecked.
TEST_F(FsTest, SizesFromThePageAreBounded) {
  auto path = (app_data() / "64k.bin").string();
  std::string content(64 * 1024, '\0');
  // The bytes step by 7 and repeat after 256, so data shifted by less than 256 bytes would not
  // compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(path, std::ios::binary) << content;
  auto rid = Json::parse(call("open", Json{{"path", path}}).json_text);
  // Puts together the big-endian count from the last eight bytes: 65536 arrives as 0 0 0 0 0 1 0
  // 0. The reply must have at least eight bytes, or the start index would wrap.
  auto count = [](const Bytes& b) {
    std::uint64_t n = 0;
    for (std::size_t i = b.size() - 8; i < b.size(); ++i) n = n << 8 | b[i];
    return n;
  };
  const std::uint32_t most = 4294967295u;
  auto whole = call("read", Json{{"rid", rid}, {"len", most}});
  ASSERT_EQ(whole.kind, CommandReply::Kind::bytes) << text(whole);
  ASSERT_EQ(whole.bytes.size(), content.size() + 8);
  EXPECT_EQ(std::string(whole.bytes.begin(), whole.bytes.end() - 8), content);
  EXPECT_EQ(count(whole.bytes), content.size());
  EXPECT_EQ(call("read", Json{{"rid", rid}, {"len", most}}).bytes, Bytes(8, 0));  // at the end
  // A position past the end is allowed, and 1 << 20 is 1048576. The handle stays there for the
  // overflowing seek further down.
  EXPECT_EQ(call("seek", Json{{"rid", rid}, {"offset", 1 << 20}, {"whence", 0}}).json_text, "1048576");
  EXPECT_EQ(call("read", Json{{"rid", rid}, {"len", most}}).bytes, Bytes(8, 0));  // past the end

  // Gives a success back as "answered ..." so that a command whose failure was expected shows its
  // reply in the mismatch.
  auto fails = [&](const std::string& command, Json args) {
    auto r = call(command, std::move(args));
    return r.kind == CommandReply::Kind::failure ? text(r) : "answered " + r.json_text;
  };
  using ::testing::StartsWith;
  const std::uint64_t huge = 18446744073709551615ull;
  EXPECT_EQ(fails("read", Json{{"rid", rid}, {"len", 4294967296ull}}),
            "invalid args `len` for command `read`: invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(fails("seek", Json{{"rid", rid}, {"offset", 0}, {"whence", 3}}),
            "invalid args `whence` for command `seek`: invalid value: integer `3`, expected 0 (start), 1 (current) or 2 (end)");
  EXPECT_THAT(fails("seek", Json{{"rid", rid}, {"offset", -1}, {"whence", 0}}), StartsWith("failed to seek file with error: "));
  // The handle stands at 1048576, so adding the largest signed 64-bit value overflows the
  // position.
  EXPECT_THAT(fails("seek", Json{{"rid", rid}, {"offset", INT64_MAX}, {"whence", 1}}), StartsWith("failed to seek file with error: "));
  // The length fits an unsigned 64-bit number but not the system's signed file offset, and is
  // answered as a file too large.
  EXPECT_EQ(fails("ftruncate", Json{{"rid", rid}, {"len", huge}}),
            "failed to truncate file with error: " + os_error_text(EFBIG));
  EXPECT_EQ(fails("truncate", Json{{"path", path}, {"len", huge}}),
            "failed to truncate file at path: " + path + " with error: " + os_error_text(EFBIG));
  EXPECT_EQ(fails("read", Json{{"rid", most}, {"len", most}}), "resource id 4294967295 is invalid");
  EXPECT_EQ(fs::file_size(path), content.size());
}

TEST(FsReadRoom, NeverMoreThanCanBeRead) {
  auto path = test_root() / "room.bin";
  fs::create_directories(test_root());
  std::ofstream(path, std::ios::binary) << std::string(65536, 'r');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  struct Case {
    int fd;
    off_t at;  // -1: no seek
    std::uint32_t wanted;
    std::size_t room;
  };
  // The room is the smaller of what was asked and what is left: 65536 - 65000 = 536. At or past
  // the end it is 0 and does not wrap. A pipe and an invalid descriptor have no size to go by, so
  // the chunk constant is the limit unless less was asked.
  const Case cases[] = {
      {fd, 0, 4294967295u, 65536},
      {fd, 0, 100, 100},
      {fd, 65000, 4294967295u, 536},
      {fd, 65536, 4294967295u, 0},
      {fd, off_t{1} << 30, 4294967295u, 0},
      {pipe_fds[0], -1, 4294967295u, kFsUnsizedReadChunk},
      {pipe_fds[0], -1, 10, 10},
      {-1, -1, 4294967295u, kFsUnsizedReadChunk},
  };
  for (const auto& c : cases) {
    // The file cases share one descriptor and so one position, which is why each sets its own
    // start.
    if (c.at >= 0) ::lseek(c.fd, c.at, SEEK_SET);
    EXPECT_EQ(fs_read_room(c.fd, c.wanted), c.room) << c.fd << " at " << c.at;
  }
  ::close(fd);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  fs::remove(path);
}

// A line is found by looking at each byte once, whatever its length.
TEST_F(FsTest, LongLinesAndManyLines) {
  auto path = (app_data() / "long.txt").string();
  std::string line(3 << 20, 'x');
  {
    // The inner block closes the stream, which writes out its buffer, before the service opens the
    // file.
    std::ofstream out(path);
    out << line << "\n";
    for (int i = 0; i < 20000; ++i) out << i << "\n";
  }
  auto rid = Json::parse(call("read_text_file_lines", Json{{"path", path}}).json_text);
  auto next = [&] { return call("read_text_file_lines_next", Json{{"rid", rid}}).bytes; };
  Bytes first = next();
  ASSERT_EQ(first.size(), line.size() + 1);
  EXPECT_EQ(first.back(), 0);
  for (int i = 0; i < 20000; ++i) {
    Bytes b = next();
    // Dropping the closing 0 leaves the number. The exact sequence shows that no line is lost or
    // doubled where one read of the file ends and the next begins.
    ASSERT_EQ(std::string(b.begin(), b.end() - 1), std::to_string(i));
  }
  EXPECT_EQ(next(), Bytes{1});
}

// Another process swaps links while a command runs: at the moment between
// the judgement and the act, a folder on the judged path becomes a link to a
// folder outside. A command on what a path leads to judges again and refuses;
// one on the entry itself acts in the folder it opened before it judged. None
// reaches the folder outside.
TEST_F(FsTest, ALinkSwappedInAfterTheJudgementLeadsNowhere) {
  const fs::path outside = root_ / "outside";
  const fs::path real = app_data() / "real";
  const fs::path away = app_data() / "real-away";  // where the judged folder goes
  const std::string dir = (app_data() / "dir").string();  // dir -> real while judged
  const std::string f = dir + "/f";
  const std::string refused = "forbidden path: " + f;
  // message decides which outcome is checked: a refusal with that text, or an answer from the
  // folder that was judged.
  struct Case {
    const char* name;
    std::function<CommandReply()> run;
    std::string message;  // empty: answered, acting on the judged folder
  };
  std::string bytes = "page";
  // The commands that act on what the path leads to come first, each with its refusal; the last
  // four, from remove on, act on an entry in its folder. The lambdas run later, once the folders
  // and the seam are set up for their case.
  const Case cases[] = {
      {"read_file", [&] { return call("read_file", Json{{"path", f}}); }, refused},
      {"write_file", [&] { return call("write_file", Bytes(bytes.begin(), bytes.end()), {{"path", f}}); }, refused},
      {"append", [&] { return call("write_file", Bytes(bytes.begin(), bytes.end()), {{"path", f}, {"options", R"({"append":true})"}}); }, refused},
      {"open", [&] { return call("open", Json{{"path", f}}); }, refused},
      {"create", [&] { return call("create", Json{{"path", f}}); }, refused},
      {"lines", [&] { return call("read_text_file_lines", Json{{"path", f}}); }, refused},
      {"copy from", [&] { return call("copy_file", Json{{"fromPath", f}, {"toPath", (app_data() / "copy").string()}}); }, refused},
      {"copy to", [&] { return call("copy_file", Json{{"fromPath", (app_data() / "mine").string()}, {"toPath", f}}); }, refused},
      {"truncate", [&] { return call("truncate", Json{{"path", f}}); }, refused},
      {"stat", [&] { return call("stat", Json{{"path", f}}); }, refused},
      {"mkdir", [&] { return call("mkdir", Json{{"path", f + "d"}}); }, "forbidden path: " + f + "d"},
      {"mkdir -p", [&] { return call("mkdir", Json{{"path", f + "d/e"}, {"options", {{"recursive", true}}}}); },
       "forbidden path: " + f + "d/e"},
      {"read_dir", [&] { return call("read_dir", Json{{"path", dir}}); }, "forbidden path: " + dir},
      {"remove", [&] { return call("remove", Json{{"path", f}}); }, ""},
      {"rename", [&] { return call("rename", Json{{"oldPath", f}, {"newPath", (app_data() / "moved").string()}}); }, ""},
      {"lstat", [&] { return call("lstat", Json{{"path", f}}); }, ""},
      {"exists", [&] { return call("exists", Json{{"path", f}}); }, ""},
  };
  for (const auto& c : cases) {
    // An earlier case may have moved, removed or overwritten things, so each starts from new
    // folders, with f holding "outside" in one and "inside" in the other.
    fs::remove_all(outside);
    fs::remove_all(app_data());
    fs::create_directories(outside);
    fs::create_directories(real);
    std::ofstream(outside / "f") << "outside";
    std::ofstream(real / "f") << "inside";
    std::ofstream(app_data() / "mine") << "mine";
    fs::create_directory_symlink(real, app_data() / "dir");
    bool swapped = false;
    // The first seam is called between the judgement and the act; the second, unused here, once a
    // replacement is written and not yet renamed. The lambda holds swapped by reference, so the
    // seams are cleared before it goes out of scope.
    fs_->set_seams({[&](const std::string&) {
                      // A second call, as when a command judges again, must not swap: real is a
                      // link by then and away exists as a folder, so the rename would throw.
                      if (std::exchange(swapped, true)) return;
                      fs::rename(real, away);
                      // From here dir leads to real and real leads outside, while the folder that
                      // was judged goes on under the name real-away.
                      fs::create_directory_symlink(outside, real);
                    },
                    nullptr});
    auto r = c.run();
    fs_->set_seams({});
    // Had the seam not run, the links would have stayed as they were and the case would show
    // nothing.
    EXPECT_TRUE(swapped) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(text(r), c.message) << c.name;
    } else {
      EXPECT_NE(r.kind, CommandReply::Kind::failure) << c.name << ": " << text(r);
      // "outside" is 7 bytes and "inside" 6, so a size of 7 in the lstat reply would be the wrong
      // file's.
      EXPECT_EQ(text(r).find("\"size\":7"), std::string::npos) << c.name;  // not the outside file's metadata
    }
    EXPECT_EQ(read(outside / "f"), "outside") << c.name;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
    // Besides the content of f, the folder's list must be unchanged: no copy, temporary or new
    // folder in it, and f not gone.
    EXPECT_THAT(names, ::testing::ElementsAre("f")) << c.name;
  }
  // The entry commands acted in the folder they had opened: the inside one.
  EXPECT_EQ(read(app_data() / "real-away" / "f"), "inside");
}

// A link outside the scope that leads into it may be removed or renamed,
// as it is judged by what it leads to; if another file takes its name after
// the judgement, that file is judged anew, and refused.
TEST_F(FsTest, AnEntryReplacedAfterItsJudgementIsLeftAlone) {
  const fs::path outside = root_ / "outside";
  const std::string link = (outside / "l").string();
  for (const char* command : {"remove", "rename"}) {
    fs::remove_all(outside);
    fs::create_directories(outside);
    std::ofstream(app_data() / "inside") << "inside";
    fs::create_symlink(app_data() / "inside", link);
    bool swapped = false;
    fs_->set_seams({[&](const std::string&) {
                      if (std::exchange(swapped, true)) return;
                      fs::remove(link);
                      // The name now belongs to a plain file outside the scope, where before it
                      // was a link into the scope.
                      std::ofstream(link) << "outside";
                    },
                    nullptr});
    Json args = command == std::string("remove")
                    ? Json{{"path", link}}
                    : Json{{"oldPath", link}, {"newPath", (app_data() / "taken").string()}};
    auto r = call(command, args);
    fs_->set_seams({});
    EXPECT_EQ(text(r), "forbidden path: " + link) << command;
    EXPECT_EQ(read(link), "outside") << command;
    // The rename's new name lies within the scope; its absence shows that the outside file was not
    // moved in.
    EXPECT_FALSE(fs::exists(app_data() / "taken")) << command;
  }
}

// A link at the end of the path swapped to the outside after the judgement:
// the command goes on with the file it judged, which the link led to then.
TEST_F(FsTest, AFinalLinkSwappedAfterTheJudgementKeepsToTheJudgedFile) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "f") << "outside";
  std::ofstream(app_data() / "inside") << "inside";
  const fs::path link = app_data() / "link";
  fs::create_symlink(app_data() / "inside", link);
  // Needs no guard against a second call: removing the link and making it again ends in the same
  // state. It serves both commands below.
  auto swap = [&](const std::string&) {
    fs::remove(link);
    fs::create_symlink(outside / "f", link);
  };
  fs_->set_seams({swap, nullptr});
  auto r = call("read_file", Json{{"path", link.string()}});
  EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "inside") << text(r);
  // The read left the link pointing outside; it is turned back so that the write too is judged on
  // the inside file.
  fs::remove(link);
  fs::create_symlink(app_data() / "inside", link);
  std::string s = "new";
  EXPECT_EQ(call("write_file", Bytes(s.begin(), s.end()), {{"path", link.string()}}).json_text, "null");
  fs_->set_seams({});
  EXPECT_EQ(read(app_data() / "inside"), "new");
  EXPECT_EQ(read(outside / "f"), "outside");
}

// Links that stay inside the scope keep working, for every kind of command.
TEST_F(FsTest, LinksInsideTheScopeStayUsable) {
  fs::create_directories(app_data() / "real");
  std::ofstream(app_data() / "real" / "f") << "one";
  fs::create_directory_symlink(app_data() / "real", app_data() / "dir");
  fs::create_symlink(app_data() / "real" / "f", downloads() / "f-link");
  const std::string via_dir = (app_data() / "dir" / "f").string();
  const std::string via_link = (downloads() / "f-link").string();
  auto r = call("read_file", Json{{"path", via_link}});
  EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "one") << text(r);
  std::string s = "two";
  EXPECT_EQ(call("write_file", Bytes(s.begin(), s.end()), {{"path", via_link}}).json_text, "null");
  EXPECT_TRUE(fs::is_symlink(downloads() / "f-link"));  // the link stays; the file it leads to is written
  EXPECT_EQ(read(app_data() / "real" / "f"), "two");
  EXPECT_EQ(call("copy_file", Json{{"fromPath", via_dir}, {"toPath", (downloads() / "c").string()}}).json_text, "null");
  EXPECT_EQ(read(downloads() / "c"), "two");
  EXPECT_EQ(call("mkdir", Json{{"path", (app_data() / "dir" / "sub").string()}}).json_text, "null");
  EXPECT_TRUE(fs::is_directory(app_data() / "real" / "sub"));
  // Both paths go through dir, so within real f becomes g. That leaves f-link without a file to
  // lead to, which the next steps rely on.
  EXPECT_EQ(call("rename", Json{{"oldPath", via_dir}, {"newPath", (app_data() / "dir" / "g").string()}}).json_text,
            "null");
  EXPECT_TRUE(fs::exists(app_data() / "real" / "g"));
  EXPECT_EQ(call("exists", Json{{"path", via_link}}).json_text, "true");  // the link itself, dangling now
  EXPECT_EQ(call("remove", Json{{"path", via_link}}).json_text, "null");  // removes the link, not a file
  EXPECT_FALSE(fs::is_symlink(downloads() / "f-link"));
  // No recursive option is needed although real holds entries, since what goes is the link.
  EXPECT_EQ(call("remove", Json{{"path", (app_data() / "dir").string()}}).json_text, "null");
  EXPECT_TRUE(fs::exists(app_data() / "real" / "g"));  // the folder the link led to stays
}

// A recursive removal never follows a link inside the folder it removes.
TEST_F(FsTest, ARecursiveRemovalRemovesLinksNotWhatTheyLeadTo) {
  fs::create_directories(root_ / "outside" / "keep");
  std::ofstream(root_ / "outside" / "keep" / "x") << "x";
  fs::create_directories(app_data() / "tree" / "sub");
  std::ofstream(app_data() / "tree" / "sub" / "y") << "y";
  // The link is two levels down, so the removal meets it while walking a subfolder and not at the
  // path that was judged.
  fs::create_directory_symlink(root_ / "outside" / "keep", app_data() / "tree" / "sub" / "out");
  EXPECT_EQ(call("remove", Json{{"path", (app_data() / "tree").string()}, {"options", {{"recursive", true}}}}).json_text,
            "null");
  EXPECT_FALSE(fs::exists(app_data() / "tree"));
  EXPECT_EQ(read(root_ / "outside" / "keep" / "x"), "x");
}

// Named pipes, sockets and devices have no end: the commands that take a
// whole file answer at once that they are no regular file, and a handle
// on one reads without waiting.
TEST_F(FsTest, SpecialFilesAnswerAtOnce) {
  const auto fifo = (app_data() / "fifo").string();
  // Opening a pipe normally waits until the other end is opened, and nothing has it open here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string s = "x";
  struct Case {
    const char* name;
    std::function<CommandReply()> run;
    std::string message;
  };
  const Case cases[] = {
      {"read_file", [&] { return call("read_file", Json{{"path", fifo}}); },
       "failed to read file at path: " + fifo + " with error: not a regular file"},
      {"read_text_file", [&] { return call("read_text_file", Json{{"path", fifo}}); },
       "failed to read file at path: " + fifo + " with error: not a regular file"},
      {"lines", [&] { return call("read_text_file_lines", Json{{"path", fifo}}); },
       "failed to open file at path: " + fifo + " with error: not a regular file"},
      {"copy", [&] { return call("copy_file", Json{{"fromPath", fifo}, {"toPath", (app_data() / "c").string()}}); },
       "failed to copy file from path: " + fifo + " with error: not a regular file"},
      {"write_file", [&] { return call("write_file", Bytes(s.begin(), s.end()), {{"path", fifo}}); },
       "failed to open file at path: " + fifo + " with error: not a regular file"},
      {"append", [&] { return call("write_file", Bytes(s.begin(), s.end()), {{"path", fifo}, {"options", R"({"append":true})"}}); },
       "failed to open file at path: " + fifo + " with error: not a regular file"},
      {"truncate", [&] { return call("truncate", Json{{"path", fifo}}); },
       "failed to truncate file at path: " + fifo + " with error: " + os_error_text(EINVAL)},
  };
  // call() has no time limit, so a command that waited on the pipe would hang the test here.
  for (const auto& c : cases) EXPECT_EQ(text(c.run()), c.message) << c.name;
  // Neither the writes nor the truncate put a regular file in its place.
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A reader's handle: nothing written yet, so nothing to read, at once.
  auto rid = call("open", Json{{"path", fifo}});
  ASSERT_EQ(rid.kind, CommandReply::Kind::json) << text(rid);
  // With no writer, a read on a pipe reports the end: no data and a count of 0.
  EXPECT_EQ(call("read", Json{{"rid", Json::parse(rid.json_text)}, {"len", 16}}).bytes, Bytes(8, 0));
  // A non-blocking open for writing fails with ENXIO unless a reader has the pipe open, so it
  // works because the handle from the open command is still held.
  int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // Now a writer is there but has sent nothing. That is not the end, so the reply is a failure
  // with EAGAIN where it was an empty read before.
  auto empty = call("read", Json{{"rid", Json::parse(rid.json_text)}, {"len", 16}});
  EXPECT_EQ(text(empty), "failed to read file with error: " + os_error_text(EAGAIN));
  ASSERT_EQ(::write(writer, "hi", 2), 2);
  auto got = call("read", Json{{"rid", Json::parse(rid.json_text)}, {"len", 16}});
  EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.begin() + 2), "hi");
  ::close(writer);
}

// A write over a file fills a temporary beside it and renames it over the
// file when whole: until then the file holds its old bytes.
TEST_F(FsTest, AWriteReplacesTheFileWhole) {
  const fs::path target = downloads() / "book.pdf";
  std::ofstream(target) << "old content";
  ::chmod(target.c_str(), 0640);
  // A group of its own where the test may give it one (as the owner of every group).
  const bool regrouped = ::chown(target.c_str(), static_cast<uid_t>(-1), 4242) == 0;
  std::string during;
  std::vector<std::string> beside;
  fs_->set_seams({nullptr, [&] {
                    during = read(target);
                    for (const auto& e : fs::directory_iterator(downloads())) beside.push_back(e.path().filename());
                  }});
  std::string s = "new";
  EXPECT_EQ(call("write_file", Bytes(s.begin(), s.end()), {{"path", target.string()}}).json_text, "null");
  fs_->set_seams({});
  EXPECT_EQ(during, "old content");
  ASSERT_EQ(beside.size(), 2u);
  EXPECT_EQ(read(target), "new");
  // The new file takes over the mode of the one it replaces, and the group with it; a temporary
  // would otherwise come with its own.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  struct stat now {};
  ASSERT_EQ(::stat(target.c_str(), &now), 0);
  if (regrouped) {
    EXPECT_EQ(now.st_gid, 4242u);
  }
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(downloads())) after.push_back(e.path().filename());
  EXPECT_THAT(after, ::testing::ElementsAre("book.pdf"));

  // A file with a second name is written where it is, so both names see it.
  fs::create_hard_link(target, downloads() / "twin.pdf");
  s = "both";
  EXPECT_EQ(call("write_file", Bytes(s.begin(), s.end()), {{"path", target.string()}}).json_text, "null");
  // A rename would have put a new file under book.pdf alone and left twin.pdf with "new".
  EXPECT_EQ(read(downloads() / "twin.pdf"), "both");
  // createNew refuses a file that is there and makes one that is not.
  EXPECT_EQ(text(call("write_file", Bytes(s.begin(), s.end()), {{"path", target.string()}, {"options", R"({"createNew":true})"}})),
            "failed to open file at path: " + target.string() + " with error: " + os_error_text(EEXIST));
  // JSON has no octal numbers: 384 is 6 * 64, the mode 0600.
  EXPECT_EQ(call("write_file", Bytes(s.begin(), s.end()),
                 {{"path", (downloads() / "fresh").string()}, {"options", R"({"createNew":true,"mode":384})"}})
                .json_text,
            "null");
  EXPECT_EQ(fs::status(downloads() / "fresh").permissions(), fs::perms(0600));
  EXPECT_EQ(text(call("write_file", Bytes(s.begin(), s.end()),
                      {{"path", (downloads() / "none").string()}, {"options", R"({"create":false})"}})),
            "failed to open file at path: " + (downloads() / "none").string() + " with error: " + os_error_text(ENOENT));
}

// A body whose rest the web view still holds goes to the file as it comes;
// one that breaks off leaves the file as it was.
TEST_F(FsTest, AWrittenBodyIsTakenAsItComes) {
  // Plays the part of a body that has not arrived yet: it gives out text in pieces, then reports
  // either the end or an error.
  struct Rest final : platform::BodyRest {
    Rest(std::string text, bool fails) : text(std::move(text)), fails(fails) {}
    Result<std::size_t> read(std::uint8_t* into, std::size_t size) override {
      // A size of 0 means the end, so a source that breaks off must return an error to be told
      // apart from it.
      if (at == text.size()) return fails ? Result<std::size_t>(error("the page went away")) : std::size_t{0};
      // At most two bytes at a time, so the service has to call repeatedly: "cdefg" comes as "cd",
      // "ef", "g" and then 0.
      std::size_t n = std::min<std::size_t>({size, 2, text.size() - at});
      std::memcpy(into, text.data() + at, n);
      at += n;
      return n;
    }
    std::string text;
    bool fails;
    std::size_t at = 0;
  };
  const fs::path target = downloads() / "sent.bin";
  auto write = [&](const std::string& start, std::string rest, bool fails, const char* options) {
    Invocation inv = testing::invocation("write_file", Bytes(start.begin(), start.end()));
    inv.body_rest = std::make_shared<Rest>(std::move(rest), fails);
    inv.headers = {{"path", target.string()}, {"options", options}};
    auto pending = testing::start_call(*app_, *fs_, std::move(inv));
    return pending.future.get();
  };
  EXPECT_EQ(write("ab", "cdefg", false, "{}").json_text, "null");
  EXPECT_EQ(read(target), "abcdefg");
  EXPECT_EQ(write("+", "more", false, R"({"append":true})").json_text, "null");
  EXPECT_EQ(read(target), "abcdefg+more");
  // All of "conte" is handed over before the error, so the service has already taken bytes when it
  // gives up; the target still holds the earlier text.
  EXPECT_EQ(text(write("new", "conte", true, "{}")),
            "failed to write bytes to file at path: " + target.string() + " with error: the page went away");
  EXPECT_EQ(read(target), "abcdefg+more");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre("sent.bin"));
}

// The exit lets a write under way finish; one that outlasts the bound is
// ended with the old file left as it was, and nothing starts after it.
TEST_F(FsTest, TheExitLetsWritesFinishWithinItsBound) {
  platform::ManualClock clock;
  platform_.use_clock(clock);
  const fs::path target = downloads() / "big.bin";
  for (bool outlasts : {false, true}) {
    std::ofstream(target) << "old";
    std::promise<void> written, go_on;
    auto gate = go_on.get_future().share();
    // Holds the write between the filled temporary and the rename: it reports that it got there
    // and waits for go_on.
    fs_->set_seams({nullptr, [&] {
                      written.set_value();
                      gate.wait();
                    }});
    std::string s = "new";
    Invocation inv = testing::invocation("write_file", Bytes(s.begin(), s.end()));
    inv.headers = {{"path", target.string()}};
    auto pending = testing::start_call(*app_, *fs_, std::move(inv));
    // The exit may start only once the write is under way, or it could find nothing to wait for.
    written.get_future().wait();
    // The manual clock moves by advance alone, so the exit's deadline is known exactly beforehand.
    auto deadline = clock.now() + FsService::kExitWriteBound;
    std::thread exit([&] { fs_->exit(*app_); });
    // A waiter at that deadline shows that the exit is waiting for the write. If there is none,
    // the write is released and the thread joined before the return: a std::thread destroyed while
    // joinable ends the process.
    if (!clock.await_waiter(deadline)) {
      ADD_FAILURE() << "the exit did not wait for the write";
      go_on.set_value();
      exit.join();
      pending.future.get();
      fs_->set_seams({});
      return;
    }
    if (outlasts) {
      clock.advance(FsService::kExitWriteBound);
      exit.join();  // the exit ended before the write
      EXPECT_EQ(read(target), "old");
      go_on.set_value();
      // Released only now, the write finds that the exit has given up on it and leaves the file as
      // it was.
      EXPECT_EQ(text(pending.future.get()),
                "failed to write bytes to file at path: " + target.string() + " with error: the host ended before the write");
    } else {
      go_on.set_value();
      // The clock has not moved in this round, so the exit returns because the write finished and
      // not because the bound passed.
      EXPECT_EQ(pending.future.get().json_text, "null");
      exit.join();
      EXPECT_EQ(read(target), "new");
    }
    fs_->set_seams({});
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(downloads())) names.push_back(e.path().filename());
    EXPECT_THAT(names, ::testing::ElementsAre("big.bin")) << outlasts;
    if (!outlasts) {
      // A fresh service for the second round: the exit ends a service's writes for good.
      TearDown();
      SetUp();
      platform_.use_clock(clock);
    }
  }
  std::string s = "late";
  // The service is still the one that exited in the second round. It refuses new writes with
  // another message than the one for a write it cut off.
  EXPECT_EQ(text(call("write_file", Bytes(s.begin(), s.end()), {{"path", target.string()}})),
            "failed to write bytes to file at path: " + target.string() + " with error: the host is ending");
  EXPECT_EQ(read(target), "old");
}

TEST(FsDisk, PathsAndFoldersWithoutLinks) {
  struct Split {
    const char* path;
    const char* dir;
    const char* name;
  };
  // The root has no name of its own, so it splits into itself and an empty name.
  for (const Split& c : {Split{"/a/b", "/a", "b"}, Split{"/a", "/", "a"}, Split{"/", "/", ""}}) {
    auto [dir, name] = fsdisk::split_path(c.path);
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
  // Empty parts, single dots and a closing slash go, but ".." stays: behind a link it does not
  // lead back to the folder written before it, so it cannot be dropped by text alone.
  for (auto [in, out] : {std::pair{"/a//b/./c/", "/a/b/c"}, {"/", "/"}, {"//", "/"}, {"/./", "/"}, {"/a/../b", "/a/../b"}})
    EXPECT_EQ(fsdisk::tidy_path(in), out) << in;

  const fs::path root = test_root() / "disk";
  fs::remove_all(root);
  fs::create_directories(root / "real");
  std::ofstream(root / "real" / "f") << "f";
  fs::create_directory_symlink(root / "real", root / "link");
  fs::create_symlink(root / "real" / "f", root / "real" / "f-link");
  fsdisk::UniqueFd folder(fsdisk::open_folder((root / "real").string()));
  EXPECT_TRUE(folder);
  errno = 0;
  // A link is refused in each place it can stand: as the folder itself, in the middle of a path
  // and as the file at its end.
  EXPECT_EQ(fsdisk::open_folder((root / "link").string()), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(fsdisk::open_file((root / "link" / "f").string(), O_RDONLY), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(fsdisk::open_file((root / "real" / "f-link").string(), O_RDONLY), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(fsdisk::open_folder((root / "real" / "f").string()), -1);
  EXPECT_EQ(errno, ENOTDIR);  // a file in the way is no link
  fsdisk::UniqueFd file(fsdisk::open_file((root / "real" / "f").string(), O_RDONLY));
  EXPECT_TRUE(file);
  fs::remove_all(root);
}

TEST_F(FsTest, WatchIsNotACommandOfTheService) {
  Invocation inv;
  inv.command = "watch";
  EXPECT_FALSE(fs_->handle(*app_, inv));
}

TEST(FsScopeEntry, VariablesExpandAndUnknownOnesMatchNothing) {
  // test_root() has to run before the entry is made, as it sets the data folder that $APPDATA
  // expands to; the identifier "id" is added to it.
  const std::string data = (test_root() / "data").string();
  auto e = make_fs_scope_entry(Json{{"path", "$APPDATA/**"}}, "id");
  ASSERT_TRUE(e.pattern);
  // Two stars cross folders and take in the folder itself, but not a name that starts with a dot.
  EXPECT_TRUE(e.pattern->matches(data + "/id/x/y"));
  EXPECT_TRUE(e.pattern->matches(data + "/id"));
  EXPECT_FALSE(e.pattern->matches(data + "/id/.hidden"));
  EXPECT_FALSE(e.pattern->matches(data + "/other"));
  // An unknown variable or a number as the entry gives an entry without a pattern, which can match
  // nothing.
  EXPECT_FALSE(make_fs_scope_entry(Json("$NOPE/*"), "id").pattern);
  EXPECT_FALSE(make_fs_scope_entry(Json(5), "id").pattern);
  // An entry may also be a bare string. One star stays within one folder: id/db.sqlite matches and
  // id/sub/db.sqlite does not.
  auto star = make_fs_scope_entry(Json("$APPDATA/*"), "id");
  EXPECT_TRUE(star.pattern->matches(data + "/id/db.sqlite"));
  EXPECT_FALSE(star.pattern->matches(data + "/id/sub/db.sqlite"));
}

}  // namespace
}  // namespace folian
