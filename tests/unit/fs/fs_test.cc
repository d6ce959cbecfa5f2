// The file service below the bridge, with the real access authority's "fs"
// scope and a fresh home for every test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include "config/access/authority.h"
#include "framework/builder.h"
#include "platform/headless/headless.h"
#include "services/fs/fs_service.h"
#include "tests/unit/common/service_call.h"

namespace folian {
namespace {

namespace fs = std::filesystem;

}  // namespace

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
const auto* const remove_root = ::testing::AddGlobalTestEnvironment(new RemoveRoot);

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GLib reads the folders once per process, so every test shares one root
    // and starts from empty folders.
    root_ = test_root();
    for (const char* sub : {"home", "data", "cache", "outside", "picked"}) fs::remove_all(root_ / sub);
    fs::create_directories(downloads());
    fs::create_directories(app_data());

    ApplicationContext ctx;
    ctx.config.product_name = "Folian";
    ctx.config.identifier = "test.folian.fs";
    auto authority = access::build_access_authority();
    ASSERT_TRUE(authority.ok()) << authority.error();
    ctx.access = std::make_shared<access::AccessAuthority>(std::move(authority).value());
    Builder b;
    auto service = std::make_unique<FsService>();
    fs_ = service.get();
    b.add_service(std::move(service));
    auto built = b.build(std::move(ctx), platform_);
    ASSERT_TRUE(built.ok());
    app_ = std::move(built).value();
  }
  void TearDown() override { app_.reset(); }

  fs::path downloads() const { return root_ / "home" / "Downloads"; }
  fs::path app_data() const { return root_ / "data" / "test.folian.fs"; }

  // Calls a command and waits for its one reply.
  CommandReply call(const std::string& command, std::variant<Json, Bytes> body, HeaderList headers = {}) {
    Invocation inv = testing::invocation(command, std::move(body));
    inv.headers = std::move(headers);
    auto pending = testing::start_call(*app_, *fs_, std::move(inv));
    EXPECT_TRUE(pending.handled) << command;
    return pending.future.get();
  }
  static std::string text(const CommandReply& r) { return testing::reply_text(r); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  platform::HeadlessPlatform platform_;
  std::unique_ptr<App> app_;
  FsService* fs_ = nullptr;
};

TEST_F(FsTest, WriteTextFileIntoDownloadsReplacesThenAppends) {
  std::string s = "first";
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
  const Case cases[] = {
      {Bytes{1}, {{"path", ".hidden"}, {"options", R"({"baseDir":7})"}}, "forbidden path: " + hidden},
      {Bytes{1}, {}, "missing file path"},
      {Json("text"), {{"path", "x"}}, "unexpected invoke body"},
      {Json::array({1, 300}), {{"path", "x"}}, "unexpected invoke body"},
      {Bytes{1}, {{"path", "%FF"}}, "path is not a valid UTF-8"},
      {Bytes{1}, {{"path", "x%ED%A0%80"}}, "path is not a valid UTF-8"},  // a surrogate
      {Bytes{1}, {{"path", "x%00y"}}, "path is not a valid UTF-8"},       // a NUL would end the path early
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
  EXPECT_EQ(text(call("exists", Json{{"path", doc}})), "forbidden path: " + doc);
  // ".." is refused even when it would end inside a permitted folder
  auto sneaky = (app_data() / "sub" / ".." / "folian.sqlite").string();
  EXPECT_EQ(text(call("exists", Json{{"path", sneaky}})),
            "Unsafe PathBuf: cannot traverse directory, rewrite the path without the use of `../`");
}

TEST_F(FsTest, SymbolicLinksAreJudgedByTheirTarget) {
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside" / "secret") << "s";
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
  for (const char* path : {"d%2Fevil.txt", "l1", "d%2Fnew%2Fdeeper.txt"}) {
    auto r = call("write_text_file", Bytes(s.begin(), s.end()), {{"path", path}, {"options", R"({"baseDir":7})"}});
    EXPECT_EQ(r.kind, CommandReply::Kind::failure) << path;
    EXPECT_THAT(text(r), ::testing::StartsWith("forbidden path: ")) << path;
  }
  EXPECT_EQ(text(call("mkdir", Json{{"path", "d/newdir"}, {"options", {{"baseDir", 7}}}})),
            "forbidden path: " + (downloads() / "d" / "newdir").string());
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

// A scope folder that is itself a link (Downloads on another disk) keeps
// working for files that exist as well as for new ones.
TEST_F(FsTest, AScopeFolderReachedThroughALinkStaysUsable) {
  fs::remove_all(downloads());
  fs::create_directories(root_ / "picked" / "disk");
  fs::create_directory_symlink(root_ / "picked" / "disk", downloads());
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
  fs_->allow_path(file.string(), false);
  auto r = call("read_file", Json{{"path", file.string()}});
  ASSERT_EQ(r.kind, CommandReply::Kind::bytes);
  EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "pdf");
}

TEST_F(FsTest, HandlesReadSeekAndLines) {
  std::ofstream(app_data() / "lines.txt") << "one\r\ntwo\nthree";
  auto path = (app_data() / "lines.txt").string();
  auto rid = call("read_text_file_lines", Json{{"path", path}});
  ASSERT_EQ(rid.kind, CommandReply::Kind::json) << text(rid);
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) {
    auto r = call("read_text_file_lines_next", Json{{"rid", Json::parse(rid.json_text)}});
    ASSERT_EQ(r.kind, CommandReply::Kind::bytes);
    if (r.bytes == Bytes{1}) break;
    ASSERT_EQ(r.bytes.back(), 0);
    lines.emplace_back(r.bytes.begin(), r.bytes.end() - 1);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre("one", "two", "three"));

  auto f = call("open", Json{{"path", path}, {"options", {{"read", true}}}});
  Json id = Json::parse(f.json_text);
  EXPECT_EQ(call("seek", Json{{"rid", id}, {"offset", 5}, {"whence", 0}}).json_text, "5");
  auto chunk = call("read", Json{{"rid", id}, {"len", 3}});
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
  EXPECT_EQ(listing[0].dump(), R"({"name":"f","isDirectory":false,"isFile":true,"isSymlink":false})");
  auto st = Json::parse(call("stat", Json{{"path", dir + "/f"}}).json_text);
  EXPECT_EQ(st["size"], 5);
  EXPECT_EQ(st["isFile"], true);
  EXPECT_THAT(text(call("read_dir", Json{{"path", dir + "/missing"}})),
              ::testing::StartsWith("failed to read directory at path: " + dir + "/missing with error: "));
  auto a = (app_data() / "a").string();
  EXPECT_THAT(text(call("remove", Json{{"path", a}})), ::testing::StartsWith("failed to remove path: " + a));
  EXPECT_EQ(call("remove", Json{{"path", a}, {"options", {{"recursive", true}}}}).json_text, "null");
  EXPECT_FALSE(fs::exists(a));
}

// The folder "g[1]" as a pattern would match "g1" and miss itself.
TEST_F(FsTest, ScopeFoldersAreNotPatterns) {
  std::string name = root_.filename().string();
  fs::path twin = root_.parent_path() / name.replace(name.find("g[1]"), 4, "g1");
  fs::create_directories(twin / "home" / "Downloads");
  std::ofstream(twin / "home" / "Downloads" / "a.pdf") << "a";
  std::ofstream(downloads() / "a.pdf") << "a";
  auto theirs = (twin / "home" / "Downloads" / "a.pdf").string();
  EXPECT_EQ(call("exists", Json{{"path", (downloads() / "a.pdf").string()}}).json_text, "true");
  EXPECT_EQ(text(call("exists", Json{{"path", theirs}})), "forbidden path: " + theirs);
  fs::remove_all(twin);
}

// Without a base folder a relative path names no permitted file, even when
// the working folder is a permitted one.
TEST_F(FsTest, RelativePathsWithoutABaseFolderAreRefused) {
  std::ofstream(app_data() / "folian.sqlite") << "db";
  auto before = fs::current_path();
  fs::current_path(app_data());
  auto plain = call("exists", Json{{"path", "folian.sqlite"}});
  auto dotted = call("read_file", Json{{"path", "./folian.sqlite"}});
  fs::current_path(before);
  EXPECT_EQ(text(plain), "forbidden path: folian.sqlite");
  EXPECT_EQ(text(dotted), "forbidden path: ./folian.sqlite");
  EXPECT_EQ(call("exists", Json{{"path", "folian.sqlite"}, {"options", {{"baseDir", 14}}}}).json_text, "true");
}

// Names no file can have: a NUL byte (the system would see only the part
// before it) or more than the system takes, as deep as a page can make them.
TEST_F(FsTest, PathsNoFileCanHaveAreRefused) {
  std::ofstream(app_data() / "x") << "x";
  std::string deep = app_data().string() + "/";
  for (int i = 0; i < 23334; ++i) deep += std::string("d\0/", 3);
  const std::string cases[] = {
      app_data().string() + std::string("/x\0/sub", 7),
      app_data().string() + std::string("/x\0y", 4),
      deep,
      app_data().string() + "/" + std::string(5000, 'n'),
  };
  for (const auto& path : cases) {
    auto r = call("exists", Json{{"path", path}});
    ASSERT_EQ(r.kind, CommandReply::Kind::failure) << path.size();
    EXPECT_EQ(text(r), "forbidden path: " + path) << path.size();
  }
}

// A member of the wrong type: the write's options header is read as a whole
// and falls back to every default; an options argument fails as one.
TEST_F(FsTest, OptionsOfTheWrongType) {
  auto target = downloads() / "w.txt";
  std::ofstream(target) << "old";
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
  EXPECT_EQ(call("remove", Json{{"path", dir}, {"options", {{"recursive", nullptr}}}}).json_text, "null");
}

// Sizes and counts from the page are bounds, never amounts to allocate or to
// hand to the system unchecked.
TEST_F(FsTest, SizesFromThePageAreBounded) {
  auto path = (app_data() / "64k.bin").string();
  std::string content(64 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(path, std::ios::binary) << content;
  auto rid = Json::parse(call("open", Json{{"path", path}}).json_text);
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
  EXPECT_EQ(call("seek", Json{{"rid", rid}, {"offset", 1 << 20}, {"whence", 0}}).json_text, "1048576");
  EXPECT_EQ(call("read", Json{{"rid", rid}, {"len", most}}).bytes, Bytes(8, 0));  // past the end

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
  EXPECT_THAT(fails("seek", Json{{"rid", rid}, {"offset", INT64_MAX}, {"whence", 1}}), StartsWith("failed to seek file with error: "));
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
    ASSERT_EQ(std::string(b.begin(), b.end() - 1), std::to_string(i));
  }
  EXPECT_EQ(next(), Bytes{1});
}

TEST_F(FsTest, WatchIsNotACommandOfTheService) {
  Invocation inv;
  inv.command = "watch";
  EXPECT_FALSE(fs_->handle(*app_, inv));
}

TEST(FsScopeEntry, VariablesExpandAndUnknownOnesMatchNothing) {
  const std::string data = (test_root() / "data").string();
  auto e = make_fs_scope_entry(Json{{"path", "$APPDATA/**"}}, "id");
  ASSERT_TRUE(e.pattern);
  EXPECT_TRUE(e.pattern->matches(data + "/id/x/y"));
  EXPECT_TRUE(e.pattern->matches(data + "/id"));
  EXPECT_FALSE(e.pattern->matches(data + "/id/.hidden"));
  EXPECT_FALSE(e.pattern->matches(data + "/other"));
  EXPECT_FALSE(make_fs_scope_entry(Json("$NOPE/*"), "id").pattern);
  EXPECT_FALSE(make_fs_scope_entry(Json(5), "id").pattern);
  auto star = make_fs_scope_entry(Json("$APPDATA/*"), "id");
  EXPECT_TRUE(star.pattern->matches(data + "/id/db.sqlite"));
  EXPECT_FALSE(star.pattern->matches(data + "/id/sub/db.sqlite"));
}

}  // namespace
}  // namespace folian
