// Shared by the SQL tests: a temporary folder and blocking calls on the core.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/sql/sql_service.h"

namespace folian::sql::testing {

// Makes a uniquely named folder under the system's temporary directory and removes it with its
// contents at the end of the scope. Declare it before whatever keeps files open inside it, because
// locals are destroyed in reverse order.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string that ends in them.
    std::string pattern = (std::filesystem::temp_directory_path() / "folian-sql-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // With an error_code, a removal that fails is reported there instead of thrown out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Holds the service by reference, so the service must outlive it. The lambdas capture arguments by
// reference too, which relies on wait_for blocking until the answer is in.
class Sync {
 public:
  explicit Sync(SqlService& service) : s_(service) {}
  JsonTextResult load(const std::string& db) {
    return wait_for([&](SqlService::Done d) { s_.load(db, std::move(d)); });
  }
  JsonTextResult execute(const std::string& db, const std::string& q, std::vector<Json> v = {}) {
    return wait_for([&](SqlService::Done d) { s_.execute(db, q, std::move(v), std::move(d)); });
  }
  JsonTextResult select(const std::string& db, const std::string& q, std::vector<Json> v = {}) {
    return wait_for([&](SqlService::Done d) { s_.select(db, q, std::move(v), std::move(d)); });
  }
  JsonTextResult close(std::optional<std::string> db = std::nullopt) {
    return wait_for([&](SqlService::Done d) { s_.close(std::move(db), std::move(d)); });
  }

 private:
  SqlService& s_;
};

// The text of an answer, value or failure, for compact expectations.
inline std::string text(const JsonTextResult& r) { return r.ok() ? r.value().text : "error: " + r.error(); }

// Reads one integer straight from a file, past the service.
inline long long direct_count(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  // Stays -1 when the open, prepare or step fails or the query gives no row, so a real count of 0
  // remains distinct.
  long long n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  // A failed open can still leave a handle to release, and closing null does nothing. The
  // statement is finalized first, as an open one would make this close fail.
  sqlite3_close(db);
  return n;
}

}  // namespace folian::sql::testing
