#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "sql_test_util.h"

namespace folian::sql {
namespace {

using testing::direct_count;
using testing::Sync;
using testing::TempFolder;
using testing::text;

const std::string db = "sqlite:folian.sqlite";

class SqlServiceTest : public ::testing::Test {
 protected:
  TempFolder temp;
  std::filesystem::path folder = temp.path / "share" / "app.id";  // not there yet
  SqlService service{folder};
  Sync sql{service};
};

TEST_F(SqlServiceTest, LoadOnAFreshSystemCreatesFolderAndWalFile) {
  ASSERT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(text(sql.load(db)), "\"sqlite:folian.sqlite\"");
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "folian.sqlite"));
  EXPECT_EQ(text(sql.select(db, "PRAGMA journal_mode")), R"([{"journal_mode":"wal"}])");
  // Foreign keys are on for every connection.
  EXPECT_EQ(text(sql.select(db, "PRAGMA foreign_keys")), R"([{"foreign_keys":1}])");

  // A second load answers again, and later calls run on the new pool: the temp
  // table of the old pool's connection is gone, the file's data is not.
  ASSERT_TRUE(sql.execute(db, "CREATE TABLE kept(x); CREATE TEMP TABLE scratch(x);").ok());
  EXPECT_EQ(text(sql.load(db)), "\"sqlite:folian.sqlite\"");
  EXPECT_EQ(text(sql.select(db, "SELECT count(*) AS n FROM kept")), R"([{"n":0}])");
  EXPECT_EQ(text(sql.select(db, "SELECT * FROM scratch")), "error: error returned from database: (code: 1) no such table: scratch");
}

TEST_F(SqlServiceTest, AnAbsolutePathIsUsedAsItIs) {
  TempFolder other;
  std::string abs = "sqlite:" + (other.path / "abs.sqlite").string();
  EXPECT_EQ(text(sql.load(abs)), Json(abs).dump());
  EXPECT_TRUE(std::filesystem::exists(other.path / "abs.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(folder / "abs.sqlite"));
  // A file that exists keeps its journal mode.
  sqlite3* direct = nullptr;
  auto rollback_file = other.path / "plain.sqlite";
  ASSERT_EQ(sqlite3_open(rollback_file.c_str(), &direct), SQLITE_OK);
  sqlite3_exec(direct, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
  sqlite3_close(direct);
  std::string plain = "sqlite:" + rollback_file.string();
  ASSERT_TRUE(sql.load(plain).ok());
  EXPECT_EQ(text(sql.select(plain, "PRAGMA journal_mode")), R"([{"journal_mode":"delete"}])");
}

TEST_F(SqlServiceTest, FailedLoadsStoreNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"mysql:x", "invalid connection url: mysql:x"},
      {"folian.sqlite", "invalid connection url: folian.sqlite"},
      {"sqlite:x.sqlite?bogus=1",
       "error with configuration: unknown query parameter `bogus` while parsing connection URL"},
      {"sqlite:x.sqlite?mode=fast", "error with configuration: unknown value \"fast\" for `mode`"},
      // A file that cannot be created: its folder does not exist.
      {"sqlite:missing/sub/x.sqlite", "error returned from database: (code: 14) unable to open database file"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text(sql.load(name)), "error: " + message);
    EXPECT_EQ(text(sql.execute(name, "SELECT 1")), "error: database " + name + " not loaded");
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder));  // created before the path was read
}

TEST_F(SqlServiceTest, CallsBeforeLoadFailEvenIfTheFileExists) {
  ASSERT_TRUE(sql.load("sqlite:./folian.sqlite").ok());  // the same file under another string
  ASSERT_TRUE(std::filesystem::exists(folder / "folian.sqlite"));
  const std::string expected = "error: database sqlite:folian.sqlite not loaded";
  EXPECT_EQ(text(sql.execute(db, "SELECT 1")), expected);
  EXPECT_EQ(text(sql.select(db, "SELECT 1")), expected);
  EXPECT_EQ(text(sql.close(db)), expected);
}

TEST_F(SqlServiceTest, ValuesComeBackByTheirStorageClass) {
  ASSERT_TRUE(sql.load(db).ok());
  struct Case {
    const char* expression;
    Json value;        // bound to the one parameter, if the expression has one
    const char* json;  // the column as the page gets it
  };
  const Case cases[] = {
      {"9223372036854775807", nullptr, "9223372036854775807"},
      {"-9223372036854775808", nullptr, "-9223372036854775808"},
      {"0", nullptr, "0"},
      {"1.5", nullptr, "1.5"},
      {"-0.25e-3", nullptr, "-0.00025"},
      {"9e999", nullptr, "null"},    // infinite REAL
      {"-9e999", nullptr, "null"},
      {"'tëxt ☃'", nullptr, "\"tëxt ☃\""},
      {"''", nullptr, "\"\""},
      {"CAST(x'c328' AS TEXT)", nullptr, "null"},  // not UTF-8
      {"'abcdefghijklmnop' || CAST(x'eda080' AS TEXT)", nullptr, "null"},  // a surrogate after ASCII
      {"'abcdefghijklmnop' || CAST(x'c0af' AS TEXT)", nullptr, "null"},    // overlong
      {"'abcdefghijklmnopq😀rstuvwxyz'", nullptr, "\"abcdefghijklmnopq😀rstuvwxyz\""},
      {"x'00ff10'", nullptr, "[0,255,16]"},
      {"x''", nullptr, "[]"},
      {"NULL", nullptr, "null"},
      {"json('{\"a\": [1, 2]}')", nullptr, "\"{\\\"a\\\":[1,2]}\""},
      // Bound parameters: numbers as REAL, strings as TEXT, the rest as JSON text.
      {"?", 5, "5.0"},
      {"?", -3.5, "-3.5"},
      // Shortest round-trip digits: fixed where that is shorter, ".0" so the
      // page's reader still sees a float.
      {"?", 9007199254740993LL, "9007199254740992.0"},
      {"?", 18446744073709551615ULL, "18446744073709551616.0"},
      {"?", 1e-7, "1e-07"},
      {"?", 0.0001, "0.0001"},
      {"?", 0.1 + 0.2, "0.30000000000000004"},
      // A hundred times it rounds to the whole number 80, yet it is not 0.8.
      {"?", 0.1 + 0.7, "0.7999999999999999"},
      // One step above 12345678.9: fifteen or sixteen digits print 12345678.9,
      // which reads back as the neighbour.
      {"?", 12345678.900000002, "12345678.900000002"},
      // Seventeen digits are always enough but not always the fewest.
      {"?", 1e23, "1e+23"},
      {"?", "x\"y", "\"x\\\"y\""},
      {"?", true, "\"true\""},
      {"?", false, "\"false\""},
      {"?", nullptr, "null"},
      {"?", Json::parse(R"({"z": 1, "a": [true, null, "ü"]})"), R"("{\"z\":1,\"a\":[true,null,\"ü\"]}")"},
      {"typeof(?)", 5, "\"real\""},
      {"json_extract(?, '$.a')", Json::parse(R"({"a": 7})"), "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    std::vector<Json> values;
    if (std::string(c.expression).find('?') != std::string::npos) values.push_back(c.value);
    auto r = sql.select(db, std::string("SELECT ") + c.expression + " AS a", values);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().text, std::string(R"([{"a":)") + c.json + "}]");
  }

  // Stored and read back through a table (BLOBs and integers keep their class).
  ASSERT_TRUE(sql.execute(db, "CREATE TABLE v(i INTEGER, r REAL, t TEXT, b BLOB, n)").ok());
  ASSERT_TRUE(sql.execute(db,
                          "INSERT INTO v VALUES (9223372036854775807, 2.5, 'a', x'0102', NULL),"
                          " (-9223372036854775808, -1e300, '', zeroblob(3), ?)",
                          {Json::parse("[1]")})
                  .ok());
  EXPECT_EQ(text(sql.select(db, "SELECT * FROM v ORDER BY rowid")),
            R"([{"i":9223372036854775807,"r":2.5,"t":"a","b":[1,2],"n":null},)"
            R"({"i":-9223372036854775808,"r":-1e+300,"t":"","b":[0,0,0],"n":"[1]"}])");
}

TEST_F(SqlServiceTest, RowObjectsKeepColumnOrderAndMergeDuplicateNames) {
  ASSERT_TRUE(sql.load(db).ok());
  EXPECT_EQ(text(sql.select(db, "SELECT 1 AS z, 3 AS b, 2 AS z, 4 AS a")), R"([{"z":2,"b":3,"a":4}])");
  EXPECT_EQ(text(sql.select(db, "SELECT 1 AS a, 2 AS a")), R"([{"a":2}])");
  // Rows of every statement, in order; statements without rows add none.
  EXPECT_EQ(text(sql.select(db, "SELECT 1 AS x; CREATE TEMP TABLE e(q); SELECT 2 AS y UNION ALL SELECT 3")),
            R"([{"x":1},{"y":2},{"y":3}])");
  EXPECT_EQ(text(sql.select(db, "  ")), "[]");
}

TEST_F(SqlServiceTest, ParametersBindByPositionAcrossStatements) {
  ASSERT_TRUE(sql.load(db).ok());
  ASSERT_TRUE(sql.execute(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, x)").ok());

  // One call, four statements, one list of values in statement order.
  EXPECT_EQ(text(sql.execute(db, "BEGIN; INSERT INTO t(x) VALUES (?); INSERT INTO t(x) VALUES (?); COMMIT;", {1, 2})),
            "[2,2]");
  EXPECT_EQ(text(sql.select(db, "SELECT id, x FROM t ORDER BY id")), R"([{"id":1,"x":1.0},{"id":2,"x":2.0}])");

  struct Case {
    const char* query;
    std::vector<Json> values;
    const char* rows;
  };
  const Case cases[] = {
      {"SELECT ?2 AS a, ?1 AS b, ?2 AS c", {"x", "y"}, R"([{"a":"y","b":"x","c":"y"}])"},
      {"SELECT $2 AS a, $1 AS b", {"x", "y"}, R"([{"a":"y","b":"x"}])"},
      {"SELECT ? AS a, ? AS b, ? AS c", {"x"}, R"([{"a":"x","b":null,"c":null}])"},  // fewer values: NULL
      {"SELECT ? AS a", {"x", "y", "z"}, R"([{"a":"x"}])"},                          // extra values ignored
      {"SELECT ? AS a; SELECT ? AS b, ?3 AS c", {"x", "y", "z"}, R"([{"a":"x"},{"b":"y","c":"z"}])"},
      // "?" and "?1" name one parameter in SQLite: the numbered name decides.
      {"SELECT ? AS a, ?1 AS b; SELECT ? AS c", {"x", "y"}, R"([{"a":"x","b":"x"},{"c":"x"}])"},
      // A number past the end stops the statement's binding: it and the rest stay NULL.
      {"SELECT ?1 AS a, ?2 AS b, ?5 AS c, ? AS d", {"x", "y"}, R"([{"a":"x","b":"y","c":null,"d":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(text(sql.select(db, c.query, c.values)), c.rows);
  }

  const std::pair<const char*, const char*> failures[] = {
      {"SELECT :name", "error: unsupported SQL parameter format: :name"},
      {"SELECT @name", "error: unsupported SQL parameter format: @name"},
      {"SELECT $name", "error: parameters with non-integer names are not currently supported: $name"},
  };
  for (const auto& [query, message] : failures) EXPECT_EQ(text(sql.select(db, query, {1})), message);

  // A value is only ever data, never SQL.
  EXPECT_TRUE(sql.execute(db, "INSERT INTO t(x) VALUES (?)", {"1); DROP TABLE t; --"}).ok());
  EXPECT_EQ(text(sql.select(db, "SELECT x FROM t WHERE id = 3")), R"([{"x":"1); DROP TABLE t; --"}])");
}

TEST_F(SqlServiceTest, ExecuteCountsOnlyTheRowsItsStatementsChanged) {
  ASSERT_TRUE(sql.load(db).ok());
  ASSERT_TRUE(sql.execute(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, x)").ok());
  EXPECT_EQ(text(sql.execute(db, "INSERT INTO t(x) VALUES (1), (2), (3)")), "[3,3]");
  // BEGIN, COMMIT and SELECT do not repeat an earlier statement's count.
  EXPECT_EQ(text(sql.execute(db, "SELECT 1")), "[0,3]");
  EXPECT_EQ(text(sql.execute(db, "BEGIN; UPDATE t SET x = 0 WHERE id < 3; SELECT 1; COMMIT;")), "[2,3]");
  EXPECT_EQ(text(sql.execute(db, "DELETE FROM t WHERE id = 99")), "[0,3]");
  EXPECT_EQ(text(sql.execute(db, "INSERT INTO t(id, x) VALUES (?, ?)", {-9007199254740992LL, 1})),
            "[1,-9007199254740992]");
}

TEST_F(SqlServiceTest, AFailingStatementInATransactionLeavesNothingHalfWritten) {
  ASSERT_TRUE(sql.load(db).ok());
  ASSERT_TRUE(sql.execute(db, "CREATE TABLE t(x UNIQUE)").ok());
  ASSERT_TRUE(sql.execute(db, "INSERT INTO t VALUES ('taken')").ok());

  const std::pair<const char*, const char*> failures[] = {
      {"BEGIN; INSERT INTO t VALUES (?); INSERT INTO nope VALUES (1); COMMIT;",
       "error returned from database: (code: 1) no such table: nope"},
      {"BEGIN; INSERT INTO t VALUES (?); INSERT INTO t VALUES ('taken'); COMMIT;",
       "error returned from database: (code: 2067) UNIQUE constraint failed: t.x"},
      {"BEGIN; INSERT INTO t VALUES (?); SELEC 1; COMMIT;",
       "error returned from database: (code: 1) near \"SELEC\": syntax error"},
  };
  for (const auto& [query, message] : failures) {
    SCOPED_TRACE(query);
    EXPECT_EQ(text(sql.execute(db, query, {"half"})), std::string("error: ") + message);
    // The connection went back without the open transaction: the next call's
    // own transaction starts, and what it writes is committed for everyone.
    EXPECT_EQ(text(sql.execute(db, "BEGIN; INSERT INTO t VALUES (?); COMMIT;", {"next"})), "[1,2]");
    EXPECT_EQ(direct_count(folder / "folian.sqlite", "SELECT count(*) FROM t WHERE x = 'half'"), 0);
    EXPECT_EQ(direct_count(folder / "folian.sqlite", "SELECT count(*) FROM t WHERE x = 'next'"), 1);
    ASSERT_TRUE(sql.execute(db, "DELETE FROM t WHERE x = 'next'").ok());
  }
  // A transaction the page leaves open on purpose in a call that succeeds stays open.
  EXPECT_TRUE(sql.execute(db, "BEGIN; INSERT INTO t VALUES ('open');").ok());
  EXPECT_EQ(text(sql.execute(db, "COMMIT;")), "[0,2]");
  EXPECT_EQ(direct_count(folder / "folian.sqlite", "SELECT count(*) FROM t WHERE x = 'open'"), 1);
}

TEST_F(SqlServiceTest, CloseThenLoadAgain) {
  ASSERT_TRUE(sql.load(db).ok());
  ASSERT_TRUE(sql.load("sqlite:other.sqlite").ok());
  ASSERT_TRUE(sql.execute(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());

  EXPECT_EQ(text(sql.close(db)), "true");
  EXPECT_EQ(text(sql.execute(db, "SELECT 1")), "error: attempted to acquire a connection on a closed pool");
  EXPECT_EQ(text(sql.close(db)), "true");  // closing a closed pool again
  EXPECT_EQ(text(sql.select("sqlite:other.sqlite", "SELECT 1 AS a")), R"([{"a":1}])");
  EXPECT_EQ(text(sql.close("sqlite:nope.sqlite")), "error: database sqlite:nope.sqlite not loaded");

  EXPECT_EQ(text(sql.load(db)), "\"sqlite:folian.sqlite\"");
  EXPECT_EQ(text(sql.select(db, "SELECT x FROM t")), R"([{"x":1}])");

  EXPECT_EQ(text(sql.close()), "true");  // every database
  EXPECT_EQ(text(sql.select("sqlite:other.sqlite", "SELECT 1")), "error: attempted to acquire a connection on a closed pool");
  EXPECT_EQ(text(sql.select(db, "SELECT 1")), "error: attempted to acquire a connection on a closed pool");
  for (auto& [name, pool] : service.table().entries()) EXPECT_EQ(pool->open_connections(), 0u) << name;
}

TEST_F(SqlServiceTest, ARemovedFileLoadsAsAnEmptyDatabase) {
  ASSERT_TRUE(sql.load(db).ok());
  ASSERT_TRUE(sql.execute(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
  ASSERT_TRUE(sql.close(db).ok());
  // Closing the last connection checkpoints and removes the companions.
  EXPECT_FALSE(std::filesystem::exists(folder / "folian.sqlite-wal"));
  for (const char* name : {"folian.sqlite", "folian.sqlite-wal", "folian.sqlite-shm"}) {
    std::filesystem::remove(folder / name);
  }
  EXPECT_EQ(text(sql.load(db)), "\"sqlite:folian.sqlite\"");
  EXPECT_EQ(text(sql.select(db, "SELECT count(*) AS n FROM sqlite_master")), R"([{"n":0}])");
  EXPECT_EQ(text(sql.select(db, "PRAGMA journal_mode")), R"([{"journal_mode":"wal"}])");
}

// A statement that runs "gate()" blocks until the test opens the gate, so a
// call can be held in flight for as long as a test needs.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
};
Gate gate;

void gate_function(sqlite3_context* context, int, sqlite3_value**) {
  std::unique_lock lock(gate.m);
  ++gate.entered;
  gate.cv.notify_all();
  gate.cv.wait(lock, [] { return gate.open; });
  sqlite3_result_int(context, 1);
}

// "started()" counts the statements that reached it and lets them run on.
struct Started {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  bool wait_for(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
  }
};
Started started;

void started_function(sqlite3_context* context, int, sqlite3_value**) {
  {
    std::lock_guard lock(started.m);
    ++started.count;
  }
  started.cv.notify_all();
  sqlite3_result_int(context, 1);
}

int register_gate(sqlite3* db, char**, const sqlite3_api_routines*) {
  if (sqlite3_create_function(db, "started", 0, SQLITE_UTF8, nullptr, started_function, nullptr, nullptr) != SQLITE_OK)
    return SQLITE_ERROR;
  return sqlite3_create_function(db, "gate", 0, SQLITE_UTF8, nullptr, gate_function, nullptr, nullptr);
}

// Statements that never end by themselves: "started()" runs once, when the
// statement begins.
const std::string endless_select =
    "WITH RECURSIVE c(x) AS (SELECT started() UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c";
const std::string endless_write =
    "BEGIN; INSERT INTO t(x) VALUES (0); "
    "WITH RECURSIVE c(x) AS (SELECT started() UNION ALL SELECT x + 1 FROM c) INSERT INTO t(x) SELECT x FROM c; "
    "COMMIT;";
const std::string interrupted = "error: error returned from database: (code: 9) interrupted";

// The answers of calls in the order they come, each with its call's tag.
struct Answers {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> order;
  SqlService::Done record(std::string tag) {
    return [this, tag = std::move(tag)](JsonTextResult r) {
      std::lock_guard lock(m);
      order.push_back(tag + " " + text(r));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() >= n; });
  }
};

template <class Ready>
bool wait_until(Ready ready) {
  for (int i = 0; i < 2000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ready();
}

// The one connection is held in flight by a gated call. The calls after it
// wait in their order; they are served when it comes back, however long that
// takes, while the pool's clock stands still, and they give up in order once
// the clock passes the acquire time-out.
TEST(SqlServicePool, WaitsInOrderTimesOutAndClosesAfterCallsInFlight) {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(register_gate));
  platform::ManualClock clock;
  TempFolder temp;
  PoolSettings settings;
  settings.max_connections = 1;
  settings.acquire_timeout = std::chrono::milliseconds(300);
  settings.clock = &clock;
  SqlService service(temp.path, settings);
  Sync sql(service);
  ASSERT_TRUE(sql.load(db).ok());

  Answers answers;
  std::vector<std::string>& order = answers.order;
  auto record = [&](std::string tag) { return answers.record(std::move(tag)); };
  auto hold = [&] {
    {
      std::lock_guard lock(gate.m);
      gate.entered = 0;
      gate.open = false;
    }
    service.select(db, "SELECT gate() AS g", {}, record("held"));
    std::unique_lock lock(gate.m);
    return gate.cv.wait_for(lock, std::chrono::seconds(30), [] { return gate.entered == 1; });
  };
  auto give_back = [&] {
    {
      std::lock_guard lock(gate.m);
      gate.open = true;
    }
    gate.cv.notify_all();
  };

  ASSERT_TRUE(hold());
  service.select(db, "SELECT 1 AS a", {}, record("first"));
  service.select(db, "SELECT 2 AS a", {}, record("second"));
  give_back();
  ASSERT_TRUE(answers.wait_for(3));
  EXPECT_EQ(order[0], R"(held [{"g":1}])");
  EXPECT_EQ(order[1], R"(first [{"a":1}])");
  EXPECT_EQ(order[2], R"(second [{"a":2}])");

  order.clear();
  ASSERT_TRUE(hold());
  service.select(db, "SELECT 1 AS a", {}, record("first"));
  service.select(db, "SELECT 2 AS a", {}, record("second"));
  clock.advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(answers.wait_for(2));
  EXPECT_EQ(order[0], "first error: pool timed out while waiting for an open connection");
  EXPECT_EQ(order[1], "second error: pool timed out while waiting for an open connection");
  give_back();
  ASSERT_TRUE(answers.wait_for(3));
  EXPECT_EQ(order[2], R"(held [{"g":1}])");
  // The pool is usable afterwards.
  EXPECT_EQ(text(sql.select(db, "SELECT 3 AS a")), R"([{"a":3}])");

  // Closing waits for a call in flight; calls after it fail at once.
  const std::string slow =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT count(*) AS n FROM c";
  std::atomic<bool> slow_done{false};
  service.select(db, slow, {}, [&](JsonTextResult r) {
    EXPECT_TRUE(r.ok());
    slow_done = true;
  });
  EXPECT_EQ(text(sql.close(db)), "true");
  EXPECT_TRUE(slow_done);
  EXPECT_EQ(text(sql.select(db, "SELECT 1")), "error: attempted to acquire a connection on a closed pool");
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(register_gate));
  // The gate is shared by the tests of this file: leave it closed and unused.
  std::lock_guard lock(gate.m);
  gate.entered = 0;
  gate.open = false;
}

// A load of a loaded database waits for the calls in flight before it stores
// its pool, and the calls that arrive while it waits wait behind it: they run
// on the new pool, after the load has answered.
TEST(SqlServiceTable, ALoadWaitsForTheCallsBeforeItAndHoldsBackTheCallsAfterIt) {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(register_gate));
  TempFolder temp;
  SqlService service(temp.path);
  Sync sql(service);
  ASSERT_TRUE(sql.load(db).ok());
  auto first_pool = service.table().find(db);

  Answers answers;
  std::vector<std::string>& order = answers.order;
  auto record = [&](std::string tag) { return answers.record(std::move(tag)); };
  service.select(db, "SELECT gate() AS g", {}, record("in flight"));
  {
    std::unique_lock lock(gate.m);
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [] { return gate.entered == 1; }));
  }
  service.load(db, record("load"));
  ASSERT_TRUE(wait_until([&] { return service.table().lock().waiting() == 1; }));  // connected, waiting to store
  service.select(db, "SELECT 2 AS a", {}, record("after"));
  service.close("sqlite:none.sqlite", record("close"));
  EXPECT_EQ(service.table().lock().waiting(), 3u);
  {
    std::lock_guard lock(answers.m);
    EXPECT_TRUE(order.empty());
  }
  EXPECT_EQ(service.table().find(db), first_pool);

  {
    std::lock_guard lock(gate.m);
    gate.open = true;
  }
  gate.cv.notify_all();
  ASSERT_TRUE(answers.wait_for(4));
  EXPECT_EQ(order[0], R"(in flight [{"g":1}])");
  EXPECT_EQ(order[1], "load \"sqlite:folian.sqlite\"");
  // Both run side by side after the load; their order is their own.
  std::sort(order.begin() + 2, order.end());
  EXPECT_EQ(order[2], R"(after [{"a":2}])");
  EXPECT_EQ(order[3], "close error: database sqlite:none.sqlite not loaded");
  EXPECT_NE(service.table().find(db), first_pool);
  // Retired: its idle connection closes, and nothing opened one again.
  EXPECT_TRUE(wait_until([&] { return first_pool->open_connections() == 0; }));
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(register_gate));
}

// Requests granted one after the other from inside a grant (each releases at
// once, as a call that fails at once does, which grants the next) run in a
// loop, not a recursion as deep as the queue.
TEST(SqlServiceTable, ALongQueueOfRequestsThatReleaseAtOnceRunsFlat) {
  TableLock lock;
  std::size_t ran = 0, deepest = 0, depth = 0;
  lock.exclusive([] {});
  constexpr std::size_t queued = 200'000;
  for (std::size_t i = 0; i < queued; ++i) {
    auto then = [&, i] {
      deepest = std::max(deepest, ++depth);
      ++ran;
      if (i % 2 == 0) lock.release_exclusive();
      else lock.release_shared();
      --depth;
    };
    if (i % 2 == 0) lock.exclusive(then);
    else lock.shared(then);
  }
  EXPECT_EQ(lock.waiting(), queued);
  lock.release_exclusive();
  EXPECT_EQ(ran, queued);
  EXPECT_EQ(deepest, 1u);
  EXPECT_EQ(lock.waiting(), 0u);
  // Free again: granted at once.
  bool granted = false;
  lock.exclusive([&] { granted = true; });
  EXPECT_TRUE(granted);
}

TEST(SqlServicePool, IdleAndOldConnectionsAreClosed) {
  TempFolder temp;
  platform::ManualClock clock;
  PoolSettings settings;
  settings.idle_timeout = std::chrono::milliseconds(50);
  settings.clock = &clock;
  SqlService service(temp.path, settings);
  Sync sql(service);
  ASSERT_TRUE(sql.load(db).ok());
  auto pool = service.table().find(db);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->open_connections(), 1u);
  clock.advance(std::chrono::milliseconds(49));
  EXPECT_EQ(pool->open_connections(), 1u);  // not yet idle for long enough (the janitor may not have looked)
  // A connection going idle does not wake the janitor: it looks at the pools
  // at least once a second.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(wait_until([&] { return pool->open_connections() == 0; }));
  EXPECT_EQ(text(sql.select(db, "SELECT 1 AS a")), R"([{"a":1}])");  // opened again on demand
}

TEST(SqlServicePool, ExitWorkClosesEveryPoolIncludingReplacedOnes) {
  TempFolder temp;
  SqlService service(temp.path);
  Sync sql(service);
  ASSERT_TRUE(sql.load(db).ok());
  auto first = service.table().find(db);
  ASSERT_TRUE(sql.load(db).ok());
  ASSERT_TRUE(sql.load("sqlite:b.sqlite").ok());
  service.close_all();
  EXPECT_EQ(first->open_connections(), 0u);
  for (auto& [name, pool] : service.table().entries()) EXPECT_EQ(pool->open_connections(), 0u) << name;
  EXPECT_EQ(text(sql.select(db, "SELECT 1")), "error: attempted to acquire a connection on a closed pool");
}

// A query may yield rows for ever and a text may be longer than SQLite can
// count: both fail the call instead of growing or overflowing.
TEST(SqlConnection, RowsAndQueryTextAreBounded) {
  ConnectOptions memory;
  memory.open_name = ":memory:";
  memory.open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  memory.in_memory = true;
  Connection c(/*rows_text_limit=*/4096, /*query_text_limit=*/Connection::cacheable_query_length + 100);
  ASSERT_TRUE(c.open(memory).ok());
  const std::string too_big = "error returned from database: (code: 18) string or blob too big";
  auto endless = c.run("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x FROM n", {}, true);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error(), too_big);
  auto fits = c.run("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n LIMIT 100) SELECT x FROM n", {}, true);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits.value().row_count, 100u);
  // A text one byte past the limit is refused before SQLite sees it.
  std::string padded = "SELECT 1" + std::string(Connection::cacheable_query_length, ' ');
  EXPECT_TRUE(c.run(padded, {}, true).ok());
  padded += std::string(101, ' ');
  auto long_text = c.run(padded, {}, true);
  ASSERT_FALSE(long_text.ok());
  EXPECT_EQ(long_text.error(), too_big);
  c.close();
}

// A close lets the calls in flight finish within its grace (the pool's clock
// stands still here, so they have all the time they need) and interrupts the
// ones that outlast it: each is answered once with SQLite's "interrupted",
// a write's transaction is rolled back, and then the close answers, with the
// file closed as cleanly as after calls that ended by themselves.
TEST(SqlServicePool, ACloseInterruptsTheCallsThatOutlastItsGrace) {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(register_gate));
  platform::ManualClock clock;
  TempFolder temp;
  PoolSettings settings;
  settings.clock = &clock;
  SqlService service(temp.path, settings);
  Sync sql(service);
  ASSERT_TRUE(sql.load(db).ok());
  ASSERT_TRUE(sql.execute(db, "CREATE TABLE t(x)").ok());
  const int before = [] {
    std::lock_guard lock(started.m);
    return started.count;
  }();

  Answers answers;
  service.select(db, endless_select, {}, answers.record("select"));
  service.execute(db, endless_write, {}, answers.record("write"));
  ASSERT_TRUE(started.wait_for(before + 2));
  service.close(db, answers.record("close"));
  {
    std::lock_guard lock(answers.m);
    EXPECT_TRUE(answers.order.empty());  // within the grace: nothing is interrupted yet
  }
  clock.advance(settings.close_grace);
  ASSERT_TRUE(answers.wait_for(3));
  std::sort(answers.order.begin(), answers.order.begin() + 2);
  EXPECT_EQ(answers.order[0], "select " + interrupted);
  EXPECT_EQ(answers.order[1], "write " + interrupted);
  EXPECT_EQ(answers.order[2], "close true");
  // Its connections closed as cleanly as any: the last one checkpointed and
  // ended the write-ahead log.
  EXPECT_FALSE(std::filesystem::exists(temp.path / "folian.sqlite-wal"));
  EXPECT_EQ(direct_count(temp.path / "folian.sqlite", "SELECT count(*) FROM t"), 0);
  EXPECT_EQ(text(sql.select(db, "SELECT 1")), "error: attempted to acquire a connection on a closed pool");
  // A database nobody closes is not interrupted: loaded again, it serves.
  ASSERT_TRUE(sql.load(db).ok());
  EXPECT_EQ(text(sql.select(db, "SELECT count(*) AS n FROM t")), R"([{"n":0}])");
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(register_gate));
  service.close_all();
  EXPECT_EQ(answers.order.size(), 3u);  // each call answered once
}

// The exit closes the pools before it waits for loads: a load of a database
// waits for the calls before it, and one of them never ends by itself. The
// call is interrupted, the load stores its pool, and that pool is closed too.
TEST(SqlServicePool, ExitEndsACallThatNeverEndsAndTheLoadWaitingBehindIt) {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(register_gate));
  TempFolder temp;
  PoolSettings settings;
  settings.close_grace = std::chrono::milliseconds(0);
  SqlService service(temp.path, settings);
  Sync sql(service);
  ASSERT_TRUE(sql.load(db).ok());
  const int before = [] {
    std::lock_guard lock(started.m);
    return started.count;
  }();
  Answers answers;
  service.select(db, endless_select, {}, answers.record("select"));
  ASSERT_TRUE(started.wait_for(before + 1));
  service.load(db, answers.record("load"));
  ASSERT_TRUE(wait_until([&] { return service.table().lock().waiting() == 1; }));  // connected, waiting to store

  auto exit = std::async(std::launch::async, [&] { service.close_all(); });
  if (exit.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the exit waits for ever";
    service.table().find(db)->close([] {});  // what the exit should have done first
  }
  exit.get();
  ASSERT_TRUE(answers.wait_for(2));
  EXPECT_EQ(answers.order[0], "select " + interrupted);
  EXPECT_EQ(answers.order[1], "load \"sqlite:folian.sqlite\"");
  for (auto& [name, pool] : service.table().entries()) EXPECT_EQ(pool->open_connections(), 0u) << name;
  EXPECT_EQ(text(sql.select(db, "SELECT 1")), "error: attempted to acquire a connection on a closed pool");
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(register_gate));
}

// The result of work on a connection that an interrupt should end. Should it
// still run after a generous bound, the test fails, and SQLite's own interrupt,
// sent until it takes, ends the work.
template <class T>
T interrupted_result(std::future<T>& work, sqlite3* handle) {
  if (work.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the interrupt did not stop the statement";
    while (work.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) sqlite3_interrupt(handle);
  }
  return work.get();
}

// An interrupt stops the statement that runs, the statements after it in the
// same call, and statements that SQLite starts afresh later (SQLite's own flag
// is cleared by the next statement to start; the connection's stays).
TEST(SqlConnection, AnInterruptStopsWhatRunsAndEverythingAfterIt) {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(register_gate));
  TempFolder temp;
  ConnectOptions options;
  options.file = temp.path / "t.sqlite";
  options.open_name = options.file.string();
  options.open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const std::string message = interrupted.substr(std::string("error: ").size());
  {
    Connection setup;
    ASSERT_TRUE(setup.open(options).ok());
    ASSERT_TRUE(setup.run("CREATE TABLE t(x)", {}, false).ok());
    setup.close();
  }
  struct Case {
    const char* name;
    std::string query;
    bool while_running;  // interrupted once the statement runs, else before the call
  };
  const Case cases[] = {
      {"a select that never ends", endless_select, true},
      {"a write inside a transaction", endless_write, true},
      {"a call on a connection interrupted before it", "INSERT INTO t(x) VALUES (1); SELECT 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    ASSERT_TRUE(connection.open(options).ok());
    const int before = [] {
      std::lock_guard lock(started.m);
      return started.count;
    }();
    if (!c.while_running) connection.interrupt();
    auto run = std::async(std::launch::async, [&] { return connection.run(c.query, {}, true); });
    if (c.while_running) {
      ASSERT_TRUE(started.wait_for(before + 1));
      connection.interrupt();
    }
    auto outcome = interrupted_result(run, connection.handle());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), message);
    EXPECT_TRUE(connection.roll_back_open_transaction());
    EXPECT_EQ(direct_count(options.file, "SELECT count(*) FROM t"), 0);
    connection.close();
  }
  // A statement started past the call's own checks, straight on the handle.
  Connection connection;
  ASSERT_TRUE(connection.open(options).ok());
  connection.interrupt();
  auto direct = std::async(std::launch::async, [&] {
    return sqlite3_exec(connection.handle(), endless_select.c_str(), nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(interrupted_result(direct, connection.handle()), SQLITE_INTERRUPT);
  connection.close();
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(register_gate));
}

// The buffer a call's rows were written into is given back after the call,
// failed or answered: a connection keeps only a small one for the next call.
TEST(SqlConnection, ACallLeavesNoLargeRowsBufferBehind) {
  ConnectOptions memory;
  memory.open_name = ":memory:";
  memory.open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  memory.in_memory = true;
  const std::size_t limit = 16u << 20;
  Connection c(limit);
  ASSERT_TRUE(c.open(memory).ok());
  const std::string rows = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n";
  const std::string wide = " SELECT x, printf('%.1000c', 'w') AS w FROM n";
  struct Case {
    const char* name;
    std::string query;
    bool ok;
  };
  const Case cases[] = {
      {"past the rows bound", rows + ")" + wide, false},
      {"an error after many rows",
       rows + " WHERE x < 20000) SELECT CASE WHEN x < 10000 THEN printf('%.1000c', 'w') "
              "ELSE abs(-9223372036854775807 - 1) END AS w FROM n",
       false},
      {"answered", rows + " WHERE x < 10000)" + wide, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.run(k.query, {}, true);
    ASSERT_EQ(r.ok(), k.ok) << (r.ok() ? "" : r.error());
    if (r.ok()) {
      EXPECT_GT(r.value().rows.size(), 10'000'000u);
    }
    EXPECT_LE(c.rows_capacity(), JsonWriter::kept_capacity);
    // The next answer is written as before.
    auto next = c.run("SELECT 1 AS a", {}, true);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.value().rows, R"([{"a":1}])");
  }
  c.close();
}

}  // namespace
}  // namespace folian::sql
