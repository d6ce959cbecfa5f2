/*
 * Parses connection strings against the base folder /base and compares the file path, open name,
 * flags and vfs, or the exact error text, with tables of expected values. Each case makes its own
 * call to parse_connection_string, so the cases share no state and their order is free. A new case
 * is one more row in the table of successes or of failures.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "services/sql/connection_url.h"

namespace folian::sql {
namespace {

TEST(ConnectionUrl, PathsAndFlags) {
  struct Case {
    const char* db;
    const char* file;
    // Differs from file only where immutable ends up true: a?b.db then opens as a file: URI, its ?
    // escaped again as %3F so that it does not start the query. When immutable is given twice the
    // last one counts, so true followed by false keeps the plain path.
    const char* open_name;
    int flags;  // beyond NOMUTEX
  };
  // The flags expected when neither mode nor cache is given. CREATE comes only with mode=rwc, and
  // mode=memory brings the shared cache by itself.
  const int rw = SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE;
  const Case cases[] = {
      {"sqlite:folian.sqlite", "/base/folian.sqlite", "/base/folian.sqlite", rw},
      {"sqlite:sub/x.sqlite", "/base/sub/x.sqlite", "/base/sub/x.sqlite", rw},
      {"sqlite:/abs/x.sqlite", "/abs/x.sqlite", "/abs/x.sqlite", rw},
      {"sqlite:my%20db%3F.sqlite", "/base/my db?.sqlite", "/base/my db?.sqlite", rw},
      {"sqlite:x.db?mode=ro", "/base/x.db", "/base/x.db", SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE},
      {"sqlite:x.db?mode=rwc&cache=shared", "/base/x.db", "/base/x.db",
       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_SHAREDCACHE},
      {"sqlite:x.db?mode=memory", "/base/x.db", "/base/x.db",
       SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY | SQLITE_OPEN_SHAREDCACHE},
      {"sqlite:a%3Fb.db?immutable=1", "/base/a?b.db", "file:/base/a%3Fb.db?immutable=true", rw | SQLITE_OPEN_URI},
      {"sqlite:50%25.db?immutable=true&vfs=unix-none&immutable=false", "/base/50%.db", "/base/50%.db", rw},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    auto r = parse_connection_string(c.db, "/base");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->file.string(), c.file);
    EXPECT_EQ(r->open_name, c.open_name);
    EXPECT_EQ(r->open_flags, c.flags | SQLITE_OPEN_NOMUTEX);
  }
  auto vfs = parse_connection_string("sqlite:x?vfs=unix-dotfile", "/base");
  ASSERT_TRUE(vfs.ok());
  EXPECT_EQ(vfs->vfs, "unix-dotfile");
}

// Scheme and values match by case, so SQLITE:x and mode=RO fail, and one unknown key fails the
// whole string even after a valid mode=rw.
TEST(ConnectionUrl, Failures) {
  const std::pair<const char*, const char*> cases[] = {
      {"mysql:x", "invalid connection url: mysql:x"},
      {"folian.sqlite", "invalid connection url: folian.sqlite"},
      {"SQLITE:x", "invalid connection url: SQLITE:x"},
      {"", "invalid connection url: "},
      {"sqlite:x?foo=1", "error with configuration: unknown query parameter `foo` while parsing connection URL"},
      {"sqlite:x?mode=rw&journal", "error with configuration: unknown query parameter `journal` while parsing connection URL"},
      {"sqlite:x?mode=RO", "error with configuration: unknown value \"RO\" for `mode`"},
      {"sqlite:x?cache=none", "error with configuration: unknown value \"none\" for `cache`"},
      {"sqlite:x?immutable=yes", "error with configuration: unknown value \"yes\" for `immutable`"},
  };
  for (const auto& [db, message] : cases) {
    auto r = parse_connection_string(db, "/base");
    ASSERT_FALSE(r.ok()) << db;
    EXPECT_EQ(r.error(), message);
  }
}

}  // namespace
}  // namespace folian::sql
