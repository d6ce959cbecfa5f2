// The page service: arguments decoded from the call, answers as the bridge
// carries them.
#include <gtest/gtest.h>

#include <future>

#include "services/sql/sql_page_service.h"
#include "sql_test_util.h"

namespace folian::sql {
namespace {

using testing::TempFolder;

// The body is an object keyed by argument name (db, query, values). A missing key and a value of
// the wrong type get different errors.
struct Call {
  std::string command;
  Json body;
};

// The reply to one call: "ok <json>" or "error <json string>".
std::string call(SqlPageService& service, const Call& c) {
  // The callback refers to this local promise, so the function must not return before the reply
  // has arrived; get() below ensures that.
  std::promise<std::string> answer;
  auto future = answer.get_future();
  Invocation inv;
  inv.command = c.command;
  inv.key = "plugin:sql|" + c.command;
  inv.body = c.body;
  // Failures and successes both carry their payload in json_text, and only the prefix tells them
  // apart in the expected strings.
  inv.reply = Responder([&](CommandReply r) {
    answer.set_value((r.kind == CommandReply::Kind::failure ? "error " : "ok ") + r.json_text);
  });
  // Use this helper only for commands the service handles: an unclaimed one is never answered, and
  // get() would block.
  EXPECT_TRUE(service.handle_call(inv));
  return future.get();
}

// The cases run in order on one service and build on each other: load opens t.sqlite, the next two
// create and fill the table, and the selects read it. u.sqlite is never loaded, so calls on it
// fail. A close with a null or absent db closes every pool, which is why the last select finds a
// closed one; cases that need an open database belong before it.
TEST(SqlPageService, DecodesArgumentsAndAnswers) {
  TempFolder temp;
  SqlPageService service(temp.path);
  EXPECT_EQ(service.name(), "sql");
  const std::pair<Call, std::string> cases[] = {
      {{"load", {{"db", "sqlite:t.sqlite"}}}, R"(ok "sqlite:t.sqlite")"},
      {{"execute", {{"db", "sqlite:t.sqlite"}, {"query", "CREATE TABLE t(b, a)"}, {"values", Json::array()}}},
       "ok [0,0]"},
      {{"execute",
        {{"db", "sqlite:t.sqlite"}, {"query", "INSERT INTO t VALUES (?, ?)"}, {"values", {"x", Json::object()}}}},
       "ok [1,1]"},
      {{"select", {{"db", "sqlite:t.sqlite"}, {"query", "SELECT * FROM t"}, {"values", Json::array()}}},
       R"(ok [{"b":"x","a":"{}"}])"},
      {{"select", {{"db", "sqlite:t.sqlite"}, {"query", "SELECT nope FROM t"}, {"values", Json::array()}}},
       R"(error "error returned from database: (code: 1) no such column: nope")"},
      {{"execute", {{"db", "sqlite:t.sqlite"}, {"query", "SELECT 1"}}},
       R"(error "invalid args `values` for command `execute`: command execute missing required key values")"},
      {{"select", {{"db", "sqlite:t.sqlite"}, {"query", 5}, {"values", Json::array()}}},
       R"(error "invalid args `query` for command `select`: invalid type: integer `5`, expected a string")"},
      {{"select", {{"db", "sqlite:t.sqlite"}, {"query", "SELECT 1"}, {"values", "x"}}},
       R"(error "invalid args `values` for command `select`: invalid type: string \"x\", expected a sequence")"},
      {{"load", Json::object()}, R"(error "invalid args `db` for command `load`: command load missing required key db")"},
      {{"load", {{"db", "postgres://x"}}}, R"(error "invalid connection url: postgres://x")"},
      {{"execute", {{"db", "sqlite:u.sqlite"}, {"query", "SELECT 1"}, {"values", Json::array()}}},
       R"(error "database sqlite:u.sqlite not loaded")"},
      {{"close", {{"db", "sqlite:u.sqlite"}}}, R"(error "database sqlite:u.sqlite not loaded")"},
      {{"close", {{"db", nullptr}}}, "ok true"},
      {{"close", Json::object()}, "ok true"},
      {{"select", {{"db", "sqlite:t.sqlite"}, {"query", "SELECT 1"}, {"values", Json::array()}}},
       R"(error "attempted to acquire a connection on a closed pool")"},
  };
  for (const auto& [c, expected] : cases) EXPECT_EQ(call(service, c), expected) << c.command << " " << c.body.dump();

  // An unknown command returns false and leaves the responder with the caller, who can still
  // answer.
  Invocation other;
  other.command = "vacuum";
  bool answered = false;
  other.reply = Responder([&](CommandReply) { answered = true; });
  EXPECT_FALSE(service.handle_call(other));
  EXPECT_TRUE(other.reply.valid());
  // Failing through the same responder shows that it still reaches its callback.
  other.reply.fail("x");
  EXPECT_TRUE(answered);
}

TEST(SqlPageService, PreloadOpensTheListedDatabases) {
  TempFolder temp;
  SqlPageService service(temp.path);
  // Keys other than preload are ignored.
  ASSERT_TRUE(service.preload(Json::parse(R"({"preload": ["sqlite:p.sqlite"], "other": 1})")).ok());
  EXPECT_TRUE(std::filesystem::exists(temp.path / "p.sqlite"));
  // No load call comes first: preload has already registered the pool under this exact string.
  EXPECT_EQ(call(service, {"select", {{"db", "sqlite:p.sqlite"}, {"query", "SELECT 1 AS a"}, {"values", Json::array()}}}),
            R"(ok [{"a":1}])");
  // An entry that is not a connection URL makes preload return an error, while null settings count
  // as nothing to open and succeed.
  EXPECT_FALSE(service.preload(Json::parse(R"({"preload": ["nope"]})")).ok());
  EXPECT_TRUE(service.preload(nullptr).ok());
}

}  // namespace
}  // namespace folian::sql
