// The kinds of statements the page runs on its databases: the document store
// with JSON columns and expression indexes, the full-text index, the caches.
#include <gtest/gtest.h>

#include "sql_test_util.h"

namespace folian::sql {
namespace {

using testing::Sync;
using testing::TempFolder;
using testing::text;

// Each test gets a new fixture and so an empty folder. The members depend on their order: service
// is built from temp.path and sql from service, and they are destroyed in reverse, so the folder
// outlives the service.
class PageStatements : public ::testing::Test {
 protected:
  TempFolder temp;
  SqlService service{temp.path};
  Sync sql{service};

  // Returns the parsed rows, or a null Json after a failed query. The failure is recorded with the
  // query text but does not stop the test.
  Json rows(const std::string& db, const std::string& q, std::vector<Json> v = {}) {
    auto r = sql.select(db, q, std::move(v));
    EXPECT_TRUE(r.ok()) << q << ": " << r.error();
    return r.ok() ? Json::parse(r.value().text) : Json();
  }
  void run(const std::string& db, const std::string& q, std::vector<Json> v = {}) {
    auto r = sql.execute(db, q, std::move(v));
    EXPECT_TRUE(r.ok()) << q << ": " << r.error();
  }
};

TEST_F(PageStatements, DocumentStore) {
  const std::string db = "sqlite:folian.sqlite";
  ASSERT_TRUE(sql.load(db).ok());
  // The journal mode is kept in the database file; the other settings belong to the connection
  // that ran them.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = -20000",
                             "PRAGMA temp_store = MEMORY", "PRAGMA mmap_size = 268435456", "PRAGMA threads = 4",
                             "PRAGMA busy_timeout = 10000"}) {
    run(db, pragma);
  }
  // One call creates the table and both indexes. JSON_EXTRACT gives SQL NULL for a JSON null as
  // well as for a missing key, so documents_unread holds the rows with either and leaves out b,
  // whose readAt is 5.
  run(db,
      "CREATE TABLE IF NOT EXISTS documents (id TEXT PRIMARY KEY NOT NULL, json JSON NOT NULL);"
      "CREATE INDEX IF NOT EXISTS documents_saved_at ON documents (JSON_EXTRACT(json, '$.savedAt'));"
      "CREATE INDEX IF NOT EXISTS documents_unread ON documents (JSON_EXTRACT(json, '$.savedAt'))"
      " WHERE JSON_EXTRACT(json, '$.readAt') IS NULL;");

  // The page's transaction: one call, statements and their values in order.
  const Json docs[] = {
      Json::parse(R"({"id":"a","title":"Rust ownership","savedAt":3,"tags":["rust","lang"],"readAt":null})"),
      Json::parse(R"({"id":"b","title":"Go channels","savedAt":1,"tags":["go"],"readAt":5})"),
      Json::parse(R"({"id":"c","title":"Borrowing","savedAt":2,"tags":["rust"],"readAt":null})"),
  };
  // The values form one flat list used up in statement order. BEGIN and COMMIT take none and each
  // INSERT takes two, so the list must read id, document, id, document, six entries for three
  // documents.
  std::string tx = "BEGIN;";
  std::vector<Json> values;
  for (const auto& d : docs) {
    tx += "INSERT INTO documents (id, json) VALUES (?, json(?)) ON CONFLICT(id) DO UPDATE SET json = excluded.json;";
    values.push_back(d["id"]);
    values.push_back(d);  // an object is bound as its JSON text
  }
  tx += "COMMIT;";
  // The answer is the number of changed rows, then the last inserted rowid. Three inserts into an
  // empty table give 3 and 3.
  EXPECT_EQ(text(sql.execute(db, tx, values)), "[3,3]");

  // The comparison is strict, so b with savedAt 1 drops out, and a (3) comes before c (2).
  EXPECT_EQ(rows(db, "SELECT id FROM documents WHERE JSON_EXTRACT(json, '$.savedAt') > ? "
                     "ORDER BY JSON_EXTRACT(json, '$.savedAt') DESC", {1}),
            Json::parse(R"([{"id":"a"},{"id":"c"}])"));
  // json_each yields one row per tag, and DISTINCT keeps a document to one row even if several of
  // its tags match.
  EXPECT_EQ(rows(db, "SELECT DISTINCT d.id FROM documents d, json_each(d.json, '$.tags') t "
                     "WHERE t.value = ? ORDER BY d.id", {"rust"}),
            Json::parse(R"([{"id":"a"},{"id":"c"}])"));
  // JSON text comes back as text, key order as written.
  EXPECT_EQ(rows(db, "SELECT json FROM documents WHERE id = ?", {"b"})[0]["json"],
            R"({"id":"b","title":"Go channels","savedAt":1,"tags":["go"],"readAt":5})");

  // The expression indexes serve the page's queries.
  auto plan = rows(db, "EXPLAIN QUERY PLAN SELECT id FROM documents WHERE JSON_EXTRACT(json, '$.savedAt') > ?", {0});
  // SQLite considers an expression index only if the query repeats the indexed expression, so a
  // change to the path in either place would turn this into a table scan without the index name in
  // the plan.
  EXPECT_NE(plan.dump().find("documents_saved_at"), std::string::npos) << plan.dump();
  // A partial index is usable only when the query's WHERE implies the index's own condition. Here
  // it also delivers the rows already sorted by savedAt.
  plan = rows(db, "EXPLAIN QUERY PLAN SELECT id FROM documents WHERE JSON_EXTRACT(json, '$.readAt') IS NULL "
                  "ORDER BY JSON_EXTRACT(json, '$.savedAt')");
  EXPECT_NE(plan.dump().find("documents_unread"), std::string::npos) << plan.dump();

  // Updates through the JSON functions.
  run(db, "UPDATE documents SET json = json_set(json, '$.readAt', ?) WHERE id = ?", {9, "a"});
  // Numbers are bound as REAL, so json_set wrote the 9 as 9.0.
  EXPECT_EQ(rows(db, "SELECT JSON_EXTRACT(json, '$.readAt') AS r FROM documents WHERE id = 'a'"),
            Json::parse(R"([{"r":9.0}])"));
}

TEST_F(PageStatements, FullTextSearchIndex) {
  const std::string db = "sqlite:search15.sqlite";
  ASSERT_TRUE(sql.load(db).ok());
  // The id column is stored but not searchable. Inserting into the column named like the table is
  // the FTS5 form for settings, not for rows. The rank setting gives one weight per column in
  // order: id 0, title 10, content 1.
  run(db,
      "CREATE VIRTUAL TABLE IF NOT EXISTS documents USING fts5("
      "id UNINDEXED, title, content, tokenize = \"porter unicode61 tokenchars '%$#@'\", prefix = '2 3');"
      "CREATE TABLE IF NOT EXISTS presence (id TEXT PRIMARY KEY, version INTEGER);"
      "INSERT INTO documents(documents, rank) VALUES ('automerge', 8);"
      "INSERT INTO documents(documents, rank) VALUES ('crisismerge', 16);"
      "INSERT INTO documents(documents, rank) VALUES ('rank', 'bm25(0.0, 10.0, 1.0)');");
  // Ten values serve four inserts, taken three, two, three and two at a time. Both tables are
  // written in one transaction, so the index and the recorded versions change together.
  run(db,
      "BEGIN;"
      "INSERT INTO documents (id, title, content) VALUES (?, ?, ?);"
      "INSERT INTO presence (id, version) VALUES (?, ?) ON CONFLICT DO UPDATE SET version = excluded.version;"
      "INSERT INTO documents (id, title, content) VALUES (?, ?, ?);"
      "INSERT INTO presence (id, version) VALUES (?, ?) ON CONFLICT DO UPDATE SET version = excluded.version;"
      "COMMIT;",
      {"d1", "Running shoes", "A review of shoes for runners who run long distances. #fitness", "d1", 1,
       "d2", "Cooking", "Slow cooking while running errands, costs $5 @home #food", "d2", 1});

  // Porter stemming: "runs" finds "running" and "run"; the title weighs more.
  auto hits = rows(db, "SELECT id, bm25(documents, 0.0, 10.0, 1.0) AS score FROM documents "
                       "WHERE documents MATCH ? ORDER BY rank", {"runs"});
  // Must stop the test on a wrong size, since the next lines read both elements.
  ASSERT_EQ(hits.size(), 2u) << hits.dump();
  EXPECT_EQ(hits[0]["id"], "d1");
  EXPECT_LT(hits[0]["score"].get<double>(), hits[1]["score"].get<double>());  // more negative: better
  // This query names no bm25 weights, so its order rests on the rank setting stored at creation.
  EXPECT_EQ(rows(db, "SELECT id FROM documents WHERE documents MATCH ? ORDER BY rank", {"runs"}),
            Json::parse(R"([{"id":"d1"},{"id":"d2"}])"));

  // The token characters keep "#fitness", "$5" and "@home" whole.
  EXPECT_EQ(rows(db, "SELECT id FROM documents WHERE documents MATCH ?", {"\"#fitness\""}),
            Json::parse(R"([{"id":"d1"}])"));
  // The inner quotes belong to the FTS5 query: @ is not allowed in a bare word, so the term has to
  // be a quoted string.
  EXPECT_EQ(rows(db, "SELECT id FROM documents WHERE documents MATCH ?", {"\"@home\""}),
            Json::parse(R"([{"id":"d2"}])"));
  // The stored token starts with #, so the bare word finds nothing.
  EXPECT_EQ(rows(db, "SELECT id FROM documents WHERE documents MATCH ?", {"fitness"}), Json::array());
  // Prefix queries, served by the prefix indexes.
  EXPECT_EQ(rows(db, "SELECT id FROM documents WHERE documents MATCH ? ORDER BY id", {"coo*"}),
            Json::parse(R"([{"id":"d2"}])"));

  // Column 2 counts from zero and is content; the excerpt holds at most 6 tokens. The comma after
  // "errands" is a separator, so the closing mark comes before it.
  auto snip = rows(db, "SELECT snippet(documents, 2, '<b>', '</b>', '…', 6) AS s FROM documents "
                       "WHERE documents MATCH ? AND id = ?", {"errands", "d2"});
  ASSERT_EQ(snip.size(), 1u);
  EXPECT_NE(snip[0]["s"].get<std::string>().find("<b>errands</b>"), std::string::npos) << snip.dump();

  // Upsert without a conflict target updates the row.
  run(db, "INSERT INTO presence (id, version) VALUES (?, ?) ON CONFLICT DO UPDATE SET version = excluded.version",
      {"d1", 2});
  // The row for d1 went from 1 to 2 without a second row appearing. The INTEGER column turns the
  // bound REAL 2.0 back into an integer.
  EXPECT_EQ(rows(db, "SELECT id, version FROM presence ORDER BY id"),
            Json::parse(R"([{"id":"d1","version":2},{"id":"d2","version":1}])"));
  // Another FTS5 command in the form of an insert; it merges the index into a single structure and
  // adds no row.
  run(db, "INSERT INTO documents(documents) VALUES ('optimize')");
}

TEST_F(PageStatements, KeyValueCacheAndTheOldSearchIndex) {
  const std::string cache = "sqlite:default.cache.sqlite";
  ASSERT_TRUE(sql.load(cache).ok());
  run(cache, "CREATE TABLE IF NOT EXISTS keyvaluepairs (key TEXT PRIMARY KEY, value JSON)");
  // Run twice with the same key. The second run updates row 1 in place, so it again reports one
  // change and rowid 1.
  const char* upsert = "INSERT INTO keyvaluepairs (key, value) VALUES (?, ?) ON CONFLICT DO UPDATE SET value = excluded.value";
  EXPECT_EQ(text(sql.execute(cache, upsert, {"k", Json::parse(R"({"v":1})")})), "[1,1]");
  EXPECT_EQ(text(sql.execute(cache, upsert, {"k", Json::parse(R"({"v":2})")})), "[1,1]");
  // The object was bound as JSON text, so it comes back as a string with escaped quotes, not as a
  // nested object.
  EXPECT_EQ(rows(cache, "SELECT key, value FROM keyvaluepairs"), Json::parse(R"([{"key":"k","value":"{\"v\":2}"}])"));
  run(cache, "DELETE FROM keyvaluepairs WHERE key = ?", {"k"});
  EXPECT_EQ(rows(cache, "SELECT count(*) AS n FROM keyvaluepairs"), Json::parse(R"([{"n":0}])"));

  // A second database is loaded next to the cache, and the name passed to each call picks which
  // one it runs on.
  const std::string old = "sqlite:search.sqlite";
  ASSERT_TRUE(sql.load(old).ok());
  run(old, "CREATE TABLE IF NOT EXISTS documents (id TEXT PRIMARY KEY, content TEXT)");
  run(old, "INSERT INTO documents VALUES (?, ?), (?, ?)", {"x", "one", "y", "two"});
  // LIMIT and OFFSET also arrive as REAL; SQLite accepts them because 10.0 and 0.0 convert to
  // integers without loss.
  EXPECT_EQ(rows(old, "SELECT id, content FROM documents ORDER BY id LIMIT ? OFFSET ?", {10, 0}),
            Json::parse(R"([{"id":"x","content":"one"},{"id":"y","content":"two"}])"));
}

}  // namespace
}  // namespace folian::sql
