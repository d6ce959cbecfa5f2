// The SQLite built into the host is the new one, and it stays apart from the
// system's older copy that the web view loads into the same process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {

TEST(SqliteBuild, IsTheBundledVersionWithTheFeaturesThePageUses) {
  EXPECT_STREQ(sqlite3_libversion(), "3.53.2");
  EXPECT_GE(sqlite3_libversion_number(), 3046000);
  EXPECT_EQ(sqlite3_threadsafe(), 1);
  EXPECT_TRUE(sqlite3_compileoption_used("ENABLE_FTS5"));
  EXPECT_TRUE(sqlite3_compileoption_used("DQS=0"));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Double-quoted strings are identifiers only: a misspelt column fails.
  EXPECT_NE(sqlite3_exec(db, "CREATE TABLE t(a); SELECT \"nope\" FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "SELECT json_extract('{\"a\":1}', '$.a');"
                             "CREATE VIRTUAL TABLE f USING fts5(x, tokenize = \"porter unicode61\");",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(SqliteBuild, StaysApartFromTheSystemCopy) {
  // Our symbols are hidden: the process-wide lookup does not find them.
  void* ours = reinterpret_cast<void*>(&sqlite3_open);
  EXPECT_NE(dlsym(RTLD_DEFAULT, "sqlite3_open"), ours);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "sqlite3_libversion"), nullptr);

  // Loaded the way the web view's libraries load it, globally.
  void* system = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (system == nullptr) GTEST_SKIP() << "no system libsqlite3.so.0: " << dlerror();
  using VersionFn = const char* (*)();
  auto system_version = reinterpret_cast<VersionFn>(dlsym(system, "sqlite3_libversion"));
  ASSERT_NE(system_version, nullptr);
  EXPECT_EQ(std::string(system_version()).rfind("3.40.", 0), 0u) << system_version();
  EXPECT_NE(reinterpret_cast<void*>(dlsym(RTLD_DEFAULT, "sqlite3_open")), ours);
  // Both copies answer for themselves.
  EXPECT_STREQ(sqlite3_libversion(), "3.53.2");
  EXPECT_NE(std::string(system_version()), std::string(sqlite3_libversion()));
  dlclose(system);
}

}  // namespace
