// Turning the page's connection string ("sqlite:folian.sqlite") into the file
// and open flags of a database.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace folian::sql {

struct ConnectOptions {
  std::filesystem::path file;  // the database file (percent-decoded)
  std::string open_name;       // what sqlite3_open_v2 is given: the file, or a file: URI
  int open_flags = 0;          // SQLITE_OPEN_* for the pool's connections
  std::string vfs;             // empty: SQLite's default VFS
  bool in_memory = false;      // mode=memory: there is no file to create
};

// Checks the scheme only: "sqlite" (exactly) before the first ":". The error is
// "invalid connection url: " + the string.
Result<std::string_view> connection_rest(std::string_view db);

// The full rule: the rest after "sqlite:" is joined to the folder (an absolute
// rest replaces it), the part after the first "?" is read as parameters.
// Does not touch the file system.
Result<ConnectOptions> parse_connection_string(std::string_view db, const std::filesystem::path& folder);

}  // namespace folian::sql
