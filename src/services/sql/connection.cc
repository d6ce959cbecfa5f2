#include "services/sql/connection.h"

#include <cmath>
#include <cstring>
#include <unordered_set>

namespace folian::sql {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Most text is ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The JSON value of one result column, by the value's storage class (not the
// column's declared type).
Json decode_column(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return Json(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(statement, column);
      if (!std::isfinite(d)) return nullptr;
      return Json(d);
    }
    case SQLITE_TEXT: {
      const auto* text = sqlite3_column_text(statement, column);
      auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
      if (text == nullptr) return Json(std::string());
      if (!valid_utf8(text, size)) return nullptr;
      // Filled in place: the value owns its string on the heap anyway.
      Json value(Json::value_t::string);
      value.get_ref<std::string&>().assign(reinterpret_cast<const char*>(text), size);
      return value;
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
      auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
      Json::array_t bytes;
      bytes.reserve(size);
      for (std::size_t i = 0; i < size; ++i) bytes.emplace_back(static_cast<std::uint64_t>(data[i]));
      return Json(std::move(bytes));
    }
    default:
      return nullptr;
  }
}

bool is_number_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<BindValue> to_bind_values(const std::vector<Json>& values) {
  std::vector<BindValue> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    switch (v.type()) {
      case Json::value_t::null:
        out.emplace_back(std::monostate{});
        break;
      case Json::value_t::string:
        out.emplace_back(v.get_ref<const std::string&>());
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        out.emplace_back(v.get<double>());
        break;
      default:
        out.emplace_back(v.dump(-1, ' ', false, Json::error_handler_t::replace));
        break;
    }
  }
  return out;
}

Error database_error(int code, const char* message) {
  return error("error returned from database: (code: " + std::to_string(code) + ") " +
               (message != nullptr ? message : ""));
}

Error database_error(sqlite3* db) {
  if (db == nullptr) return database_error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  return database_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

void PreparedQuery::finalize() {
  for (auto* s : statements) sqlite3_finalize(s);
  statements.clear();
  prepared_until = 0;
  complete = false;
}

PreparedQuery& StatementCache::get(std::string_view text) {
  auto found = index_.find(text);
  if (found != index_.end()) {
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->second;
  }
  if (entries_.size() >= capacity_ && !entries_.empty()) {
    auto& last = entries_.back();
    index_.erase(std::string_view(last.first));
    last.second.finalize();
    entries_.pop_back();
  }
  entries_.emplace_front(std::string(text), PreparedQuery{});
  index_.emplace(std::string_view(entries_.front().first), entries_.begin());
  return entries_.front().second;
}

void StatementCache::clear() {
  for (auto& e : entries_) e.second.finalize();
  index_.clear();
  entries_.clear();
}

Connection::~Connection() {
  worker_.stop();
  worker_.join();
  close();
}

Result<void> Connection::open(const ConnectOptions& options) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(options.open_name.c_str(), &db, options.open_flags | SQLITE_OPEN_EXRESCODE,
                           options.vfs.empty() ? nullptr : options.vfs.c_str());
  if (rc != SQLITE_OK) {
    Error e = db != nullptr ? database_error(db) : database_error(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, "PRAGMA foreign_keys = ON; ", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error e = database_error(db);
    sqlite3_close_v2(db);
    return e;
  }
  db_ = db;
  return success();
}

void Connection::close() {
  cache_.clear();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

bool Connection::roll_back_open_transaction() {
  if (db_ == nullptr || sqlite3_get_autocommit(db_) != 0) return true;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_get_autocommit(db_) != 0;
}

Result<void> Connection::run_statement(sqlite3_stmt* statement, const std::vector<BindValue>& values,
                                       std::size_t& next_anonymous, QueryOutcome& outcome, bool collect_rows) {
  // Parameters past the end of the list stay NULL, also on a reused statement.
  sqlite3_clear_bindings(statement);
  int count = sqlite3_bind_parameter_count(statement);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(statement, i);
    std::size_t number;  // 1-based position in the list
    if (name == nullptr) {
      number = ++next_anonymous;
    } else {
      std::string_view n(name);
      std::string_view digits = n.substr(1);
      if (n.front() == '?' || (n.front() == '$' && is_number_text(digits))) {
        if (!is_number_text(digits)) return error("unsupported SQL parameter format: " + std::string(n));
        number = digits.size() > 9 ? values.size() + 1 : std::stoul(std::string(digits));
      } else if (n.front() == '$') {
        return error("parameters with non-integer names are not currently supported: " + std::string(n));
      } else {
        return error("unsupported SQL parameter format: " + std::string(n));
      }
    }
    if (number > values.size()) break;
    if (number == 0) continue;
    const BindValue& v = values[number - 1];
    int rc = SQLITE_OK;
    if (const auto* text = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(statement, i, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (const auto* real = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(statement, i, *real);
    }
    if (rc != SQLITE_OK) return database_error(db_);
  }

  const std::int64_t total_before = sqlite3_total_changes64(db_);
  std::vector<std::string> names;
  bool unique_names = true;
  for (;;) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      if (!collect_rows) continue;
      int columns = sqlite3_column_count(statement);
      if (names.empty() && columns > 0) {
        names.reserve(static_cast<std::size_t>(columns));
        std::unordered_set<std::string_view> seen;
        for (int c = 0; c < columns; ++c) {
          const char* cname = sqlite3_column_name(statement, c);
          names.emplace_back(cname != nullptr ? cname : "");
        }
        for (const auto& nm : names) unique_names = seen.insert(nm).second && unique_names;
      }
      Json row = Json::object();
      auto& object = row.get_ref<Json::object_t&>();
      if (unique_names) {
        // Appending without the per-key search that the ordered map does.
        auto& items = static_cast<std::vector<std::pair<const std::string, Json>>&>(object);
        items.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) items.emplace_back(names[static_cast<std::size_t>(c)], decode_column(statement, c));
      } else {
        // Two columns of one name: one key, at the first one's place, holding the last value.
        for (int c = 0; c < columns; ++c) row[names[static_cast<std::size_t>(c)]] = decode_column(statement, c);
      }
      outcome.rows.get_ref<Json::array_t&>().push_back(std::move(row));
      continue;
    }
    if (rc == SQLITE_DONE) break;
    Error e = database_error(db_);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return e;
  }
  // Only a statement that changed rows adds its count: SQLite's change count
  // keeps the last INSERT/UPDATE/DELETE's value through BEGIN, COMMIT or a
  // SELECT, and would count those rows again (or rows of an earlier call).
  if (sqlite3_total_changes64(db_) != total_before) {
    outcome.rows_affected += static_cast<std::uint64_t>(sqlite3_changes64(db_));
  }
  outcome.last_insert_id = sqlite3_last_insert_rowid(db_);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return success();
}

Result<QueryOutcome> Connection::run(const std::string& query, const std::vector<BindValue>& values, bool collect_rows) {
  if (db_ == nullptr) return error("attempted to communicate with a crashed background worker");
  QueryOutcome outcome;
  outcome.last_insert_id = sqlite3_last_insert_rowid(db_);
  std::size_t next_anonymous = 0;
  // The text is handed over with its terminating NUL counted: SQLite would
  // otherwise copy the whole remaining text for every statement it prepares.
  const char* const begin = query.c_str();
  const int total = static_cast<int>(query.size()) + 1;

  if (query.size() > cacheable_query_length) {
    std::size_t offset = 0;
    while (offset < query.size()) {
      sqlite3_stmt* statement = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v3(db_, begin + offset, total - static_cast<int>(offset), 0, &statement, &tail) != SQLITE_OK) {
        return database_error(db_);
      }
      std::size_t next = tail != nullptr ? static_cast<std::size_t>(tail - begin) : query.size();
      // SQLite stops at a NUL byte inside the text: nothing after it runs.
      offset = next > offset ? next : query.size();
      if (statement == nullptr) continue;
      auto r = run_statement(statement, values, next_anonymous, outcome, collect_rows);
      sqlite3_finalize(statement);
      if (!r.ok()) return std::move(r).take_error();
    }
    return outcome;
  }

  PreparedQuery& prepared = cache_.get(query);
  for (std::size_t i = 0;; ++i) {
    if (i == prepared.statements.size()) {
      // Prepare the next statement only now that the ones before it have run.
      sqlite3_stmt* statement = nullptr;
      while (statement == nullptr && !prepared.complete) {
        const char* tail = nullptr;
        int offset = static_cast<int>(prepared.prepared_until);
        if (sqlite3_prepare_v3(db_, begin + offset, total - offset, SQLITE_PREPARE_PERSISTENT, &statement, &tail) !=
            SQLITE_OK) {
          return database_error(db_);
        }
        std::size_t next = tail != nullptr ? static_cast<std::size_t>(tail - begin) : query.size();
        prepared.prepared_until = next > prepared.prepared_until ? next : query.size();
        if (prepared.prepared_until >= query.size()) prepared.complete = true;
      }
      if (statement == nullptr) break;
      prepared.statements.push_back(statement);
    }
    FOLIAN_TRY_VOID(run_statement(prepared.statements[i], values, next_anonymous, outcome, collect_rows));
  }
  return outcome;
}

Result<void> create_database(const ConnectOptions& options) {
  ConnectOptions create = options;
  create.open_flags = (options.open_flags & ~(SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE)) | SQLITE_OPEN_READWRITE |
                      SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(create.open_name.c_str(), &db, create.open_flags | SQLITE_OPEN_EXRESCODE,
                           create.vfs.empty() ? nullptr : create.vfs.c_str());
  if (rc != SQLITE_OK) {
    Error e = db != nullptr ? database_error(db) : database_error(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error e = database_error(db);
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_close_v2(db);
  return success();
}

}  // namespace folian::sql
