/*
 * Turns a connection string into the name and flags for sqlite3_open_v2. The scheme is checked
 * first, then the path is split from the parameters, and these are gathered in local switches that
 * become flags only once the whole query has been read. An unknown key or value ends the parse
 * with a configuration error, so no half-filled options are returned.
 */
#include "services/sql/connection_url.h"

#include <sqlite3.h>

#include <optional>
#include <vector>

#include "support/url.h"

namespace folian::sql {
namespace {

// Characters that would end or change the path inside a file: URI.
std::string uri_escape_path(const std::string& path) {
  // The byte is unsigned, so both halves index within the 16 digits: "/a#1%.db" becomes
  // "/a%231%25.db".
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Rust-style quoting of a value in a configuration message.
std::string debug_quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Error configuration_error(const std::string& reason) { return error("error with configuration: " + reason); }

}  // namespace

// The result is a view into the caller's text and is valid only as long as that text.
Result<std::string_view> connection_rest(std::string_view db) {
  auto colon = db.find(':');
  if (colon == std::string_view::npos || db.substr(0, colon) != "sqlite") {
    return error("invalid connection url: " + std::string(db));
  }
  return db.substr(colon + 1);
}

Result<ConnectOptions> parse_connection_string(std::string_view db, const std::filesystem::path& folder) {
  FOLIAN_TRY(std::string_view rest, connection_rest(db));

  std::string joined;
  if (!rest.empty() && rest.front() == '/') {
    joined = std::string(rest);
  } else {
    joined = folder.string();
    joined.push_back('/');
    joined.append(rest);
  }

  // The views below point into joined, which must not change from here on.
  std::string_view whole(joined);
  auto question = whole.find('?');
  std::string_view path_part = whole.substr(0, question);
  // Without the test, npos + 1 would wrap to 0 and the whole path would be read as parameters.
  std::string_view query = question == std::string_view::npos ? std::string_view() : whole.substr(question + 1);

  ConnectOptions options;
  // Decoded only after the split, so a "%3F" in the path becomes a "?" of the file name and starts
  // no parameters.
  options.file = percent_decode(path_part, false);

  bool read_only = false;
  bool create = false;
  bool shared_cache = false;
  bool immutable = false;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Skips the gaps of "a=1&&b=2".
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    // A key without "=" has an empty value: an error for `mode`, the default for `vfs`.
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    if (key == "mode") {
      if (value == "ro") {
        read_only = true;
      } else if (value == "rw") {
      } else if (value == "rwc") {
        create = true;
      } else if (value == "memory") {
        options.in_memory = true;
        // The last of `mode=memory` and `cache` decides: "mode=memory&cache=private" ends private,
        // the reverse order shared.
        shared_cache = true;
      } else {
        return configuration_error("unknown value " + debug_quoted(value) + " for `mode`");
      }
    } else if (key == "cache") {
      if (value == "private") {
        shared_cache = false;
      } else if (value == "shared") {
        shared_cache = true;
      } else {
        return configuration_error("unknown value " + debug_quoted(value) + " for `cache`");
      }
    } else if (key == "immutable") {
      if (value == "true" || value == "1") {
        immutable = true;
      } else if (value == "false" || value == "0") {
        immutable = false;
      } else {
        return configuration_error("unknown value " + debug_quoted(value) + " for `immutable`");
      }
    } else if (key == "vfs") {
      options.vfs = value;
    } else {
      return configuration_error("unknown query parameter `" + key + "` while parsing connection URL");
    }
  }

  // Each connection is used by one worker thread at a time, so SQLite's own
  // per-connection mutex is not needed.
  int flags = SQLITE_OPEN_NOMUTEX;
  // Read-only wins over create when `mode` is given twice, in either order.
  if (read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else if (create) {
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
  }
  if (options.in_memory) flags |= SQLITE_OPEN_MEMORY;
  flags |= shared_cache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE;

  options.open_name = options.file.string();
  if (immutable) {
    // SQLite decodes a URI's path once more, so the decoded name is escaped again.
    options.open_name = "file:" + uri_escape_path(options.open_name) + "?immutable=true";
    // Lets SQLite read the name as a URI even where URI names are not enabled globally.
    flags |= SQLITE_OPEN_URI;
  }
  options.open_flags = flags;
  return options;
}

}  // namespace folian::sql
