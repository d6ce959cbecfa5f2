// Inserts 100,000 rows in one transaction and selects them back, once through
// the SQL service's core and once with the same statements on SQLite directly,
// alternating runs, and prints the medians of the runs' ratios (direct time / service
// time: 1.0 means the service is as fast as SQLite alone).
//
//   sql_bench [rows] [runs] [shape]
//
// shape: all (the default), insert, select, docs or calls, to run one shape
// alone (for a profiler).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/sql/sql_service.h"

namespace {

using folian::Json;
using folian::sql::SqlService;
using Clock = std::chrono::steady_clock;

// Dropping the table first lets every run start from an empty t, so repeated inserts don't pile up
// rows. The REAL affinity of a turns the integer i from fill_sql into the same stored value as a
// bound double.
constexpr const char* create_sql = "DROP TABLE IF EXISTS t; CREATE TABLE t(id INTEGER PRIMARY KEY, a REAL, b TEXT, c REAL)";
// The closing semicolon is needed because transaction_text joins copies of this statement with
// nothing between them.
constexpr const char* insert_sql = "INSERT INTO t(a, b, c) VALUES (?, ?, ?);";
// There is no ORDER BY, so the comparison of last rows in main relies on both sides running this
// same statement over tables filled the same way.
constexpr const char* select_sql = "SELECT id, a, b, c FROM t";
// Must agree with the 20000 inside doc_fill_sql, since main checks the number of returned
// documents against it. The rows argument does not change it.
constexpr int document_rows = 20'000;
// About 1 KiB of JSON text per document.
constexpr const char* doc_fill_sql =
    "DROP TABLE IF EXISTS docs; CREATE TABLE docs(id TEXT PRIMARY KEY, json JSON NOT NULL);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
    "INSERT INTO docs SELECT 'doc-' || i, json_object('id', 'doc-' || i, 'title', 'A title for document ' || i,"
    " 'savedAt', i, 'tags', json_array('reading', 'later'), 'content', printf('%.900c', 'x')) FROM n";
constexpr const char* doc_select_sql = "SELECT id, json FROM docs";

// The rows that the transaction inserts, in one statement.
std::string fill_sql(int rows) {
  // The recursion starts at 0 and stops at rows - 1, so 3 rows give i = 0, 1, 2, the same values
  // that row_values builds.
  return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows - 1) +
         ") INSERT INTO t(a, b, c) SELECT i, 'document title number ' || i, i * 0.5 FROM n";
}

std::string transaction_text(int rows) {
  std::string q = "BEGIN;";
  // One insert_sql is 40 bytes and BEGIN and COMMIT add 13, so 100,000 rows need 4,000,013 bytes
  // of the 4,500,016 reserved and the text never reallocates while it grows.
  q.reserve(static_cast<std::size_t>(rows) * 45 + 16);
  for (int i = 0; i < rows; ++i) q += insert_sql;
  q += "COMMIT;";
  return q;
}

// Returns one flat list, three values per row in the order a, b, c, to match the placeholders of
// transaction_text counted from its start. Row 2 sits at indexes 6 to 8 as 2, "document title
// number 2" and 1.0.
std::vector<Json> row_values(int rows) {
  std::vector<Json> v;
  v.reserve(static_cast<std::size_t>(rows) * 3);
  for (int i = 0; i < rows; ++i) {
    v.emplace_back(i);
    v.emplace_back("document title number " + std::to_string(i));
    v.emplace_back(i * 0.5);
  }
  return v;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so the caller's run order survives the sort. The list must not be empty; with an
// even size the upper of the two middle values is returned, for example index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ends the whole process with status 1, also from inside the timed lambdas, so code after a check
// can rely on the condition.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sql_bench: %s failed\n", what);
    std::exit(1);
  }
}

// The reference side: one SQLite connection, opened on construction and closed on destruction,
// with each query method preparing and finalizing its own statements.
struct Direct {
  sqlite3* db = nullptr;
  explicit Direct(const std::string& file) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, so the file has to exist beforehand.
    // SQLITE_OPEN_NOMUTEX drops the connection's own locking, which requires that no two threads
    // use it at the same time.
    check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK,
          "direct open");
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
  }
  ~Direct() { sqlite3_close_v2(db); }

  // The same text as the service gets, statement by statement, with the same
  // values bound the same way (numbers as REAL, strings as TEXT).
  void insert(const std::string& text, const std::vector<double>& reals, const std::vector<std::string>& texts) {
    const char* p = text.c_str();
    const char* end = p + text.size();
    // Counts bound values across the whole text, not per statement, because reals and texts cover
    // all rows.
    std::size_t next = 0;
    while (p < end) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      // The length includes the terminating null byte, which lets SQLite parse the text in place.
      // Without it, SQLite would copy the remaining text for every statement, up to 4 MB each time
      // at 100,000 rows.
      check(sqlite3_prepare_v3(db, p, static_cast<int>(end - p) + 1, 0, &st, &tail) == SQLITE_OK, "direct prepare");
      p = tail;
      // SQLite returns no statement for a stretch that holds only blanks or comments; tail has
      // already moved past it.
      if (st == nullptr) continue;
      int n = sqlite3_bind_parameter_count(st);
      for (int i = 1; i <= n; ++i, ++next) {
        // Every second value of a triple is the text. With next = 4 the remainder is 1 and 4 / 3 =
        // 1, so the text of row 1 is bound; next = 5 binds reals[5], its c.
        if (next % 3 == 1) {
          const auto& s = texts[next / 3];
          // SQLITE_STATIC makes no copy, so texts must stay unchanged until the statement is
          // finalized below.
          sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
        } else {
          sqlite3_bind_double(st, i, reals[next]);
        }
      }
      // BEGIN, the inserts and COMMIT return no rows, so one step has to finish each of them.
      check(sqlite3_step(st) == SQLITE_DONE, "direct step");
      sqlite3_finalize(st);
    }
  }

  struct Row {
    long long id;
    double a;
    std::string b;
    double c;
  };
  std::vector<std::pair<std::string, std::string>> select_documents() {
    std::vector<std::pair<std::string, std::string>> out;
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, doc_select_sql, -1, &st, nullptr) == SQLITE_OK, "direct doc select");
    // Copies the column, because SQLite's pointer is valid only until the next step or finalize.
    auto column = [&](int c) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
    };
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(column(0), column(1));
    sqlite3_finalize(st);
    return out;
  }

  std::vector<Row> select() {
    std::vector<Row> out;
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, select_sql, -1, &st, nullptr) == SQLITE_OK, "direct select");
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.push_back(Row{sqlite3_column_int64(st, 0), sqlite3_column_double(st, 1),
                        std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(st, 2))),
                        sqlite3_column_double(st, 3)});
    }
    sqlite3_finalize(st);
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string shape = argc > 3 ? argv[3] : "all";
  // A single shape is chosen or all of them, never a subset, and the conditions in the run loop
  // rely on that.
  auto wanted = [&](const char* name) { return shape == "all" || shape == name; };
  if (!wanted("insert") && !wanted("select") && !wanted("docs") && !wanted("calls")) {
    std::fprintf(stderr, "sql_bench: the shape is all, insert, select, docs or calls\n");
    return 2;
  }

  // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "folian-sql-bench-XXXXXX").string();
  std::filesystem::path folder = mkdtemp(pattern.data());
  const std::string service_db = "sqlite:service.sqlite";
  const std::string direct_file = (folder / "direct.sqlite").string();

  SqlService service(folder);
  // Turns a callback-style service call into one that yields its result: the lambda passes the
  // Done it is given to the service, and wait_for returns the outcome.
  auto run = [](auto start) { return folian::sql::wait_for(start); };
  check(run([&](SqlService::Done d) { service.load(service_db, std::move(d)); }).ok(), "load");
  // Direct does not create files, so the service opens this one first and closes it again before
  // the direct connection takes over.
  check(run([&](SqlService::Done d) { service.load("sqlite:direct.sqlite", std::move(d)); }).ok(), "create direct file");
  check(run([&](SqlService::Done d) { service.close("sqlite:direct.sqlite", std::move(d)); }).ok(), "close direct file");
  Direct direct(direct_file);

  const std::string tx = transaction_text(rows);
  // reals gets a 0 for each text as a placeholder, so it can be indexed by the overall value
  // number, while texts holds one entry per row. For two rows that is 6 reals and 2 texts.
  std::vector<double> reals;
  std::vector<std::string> texts;
  for (const auto& v : row_values(rows)) {
    if (v.is_string()) {
      texts.push_back(v.get<std::string>());
      reals.push_back(0);
    } else {
      reals.push_back(v.get<double>());
    }
  }

  std::vector<double> svc_insert, dir_insert, svc_select, dir_select, svc_docs, dir_docs, svc_calls, dir_calls;
  // Collects result sizes and is printed at the end, so the fetched rows count as used.
  std::size_t sink = 0;
  // Each run times the service and SQLite alone on the same shape one after
  // the other, the order swapped from run to run so that neither always finds
  // the caches the other left.
  auto timed = [](bool service_first, auto&& service_part, auto&& direct_part, std::vector<double>& svc,
                  std::vector<double>& dir) {
    for (int part = 0; part < 2; ++part) {
      auto t0 = Clock::now();
      // With service_first true, part 0 runs the service and part 1 SQLite; with false, both
      // comparisons flip and SQLite goes first. Either way each list gains exactly one time.
      if ((part == 0) == service_first) {
        service_part();
        svc.push_back(seconds_since(t0));
      } else {
        direct_part();
        dir.push_back(seconds_since(t0));
      }
    }
  };
  for (int r = 0; r < runs; ++r) {
    const bool service_first = r % 2 == 0;
    // One call holding the whole transaction; the rows also serve the selects.
    if (!wanted("insert") && wanted("select") && r == 0) {
      // The same rows written without the service, so that a profile of the
      // selects holds nothing of the service but them.
      for (const std::string& file : {(folder / "service.sqlite").string(), direct_file}) {
        // A short-lived connection that closes at the end of each pass, before any timing. It runs
        // only in the first run, as nothing changes t afterwards when select is the only shape.
        Direct writer(file);
        check(sqlite3_exec(writer.db, create_sql, nullptr, nullptr, nullptr) == SQLITE_OK &&
                  sqlite3_exec(writer.db, fill_sql(rows).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK,
              "fill");
      }
    }
    if (wanted("insert")) {
      // Rebuilding t here also matters to the selects when all shapes run: the calls shape leaves
      // at most 20,000 rows behind, and this insert has to restore the full set before the next
      // select.
      check(run([&](SqlService::Done d) { service.execute(service_db, create_sql, {}, std::move(d)); }).ok(), "create");
      check(sqlite3_exec(direct.db, create_sql, nullptr, nullptr, nullptr) == SQLITE_OK, "direct create");
      // Built anew in each run because the service call moves the values away, and built before
      // the clock starts.
      auto values = row_values(rows);
      std::vector<double> svc, dir;
      timed(
          service_first,
          [&] {
            auto inserted =
                run([&](SqlService::Done d) { service.execute(service_db, tx, std::move(values), std::move(d)); });
            // Tests that the answer starts with the row count, such as "[100000,". The comma
            // matters: without it "[1000" would also accept 10000.
            check(inserted.ok() && inserted.value().text.rfind("[" + std::to_string(rows) + ",", 0) == 0,
                  "service insert");
          },
          [&] { direct.insert(tx, reals, texts); }, svc, dir);
      svc_insert.push_back(svc[0]);
      dir_insert.push_back(dir[0]);
    }

    if (wanted("select")) {
      // Both results live outside the timed lambdas, so freeing them is not part of the measured
      // time.
      folian::sql::JsonTextResult selected = folian::sql::JsonText{};
      std::vector<Direct::Row> got;
      timed(
          service_first,
          [&] { selected = run([&](SqlService::Done d) { service.select(service_db, select_sql, {}, std::move(d)); }); },
          [&] { got = direct.select(); }, svc_select, dir_select);
      check(selected.ok(), "service select");
      sink += got.size();
      // Outside the timing: the service's answer holds the same rows.
      auto parsed = Json::parse(selected.value().text);
      // Compares the row count and the last row only. With 100,000 rows that row holds "document
      // title number 99999" and 49999.5.
      check(parsed.size() == got.size() && parsed.back()["b"] == got.back().b && parsed.back()["c"] == got.back().c,
            "service rows");
      sink += parsed.size();
    }

    // Rows shaped like the page's document store: an id and a JSON text.
    if (wanted("docs")) {
      // The documents are written once, outside the timing, and no other shape touches this table,
      // so later runs read the same rows.
      if (r == 0) {
        for (const std::string& file : {(folder / "service.sqlite").string(), direct_file}) {
          Direct writer(file);
          check(sqlite3_exec(writer.db, doc_fill_sql, nullptr, nullptr, nullptr) == SQLITE_OK, "docs");
        }
      }
      folian::sql::JsonTextResult docs = folian::sql::JsonText{};
      std::vector<std::pair<std::string, std::string>> direct_docs;
      timed(
          service_first,
          [&] { docs = run([&](SqlService::Done d) { service.select(service_db, doc_select_sql, {}, std::move(d)); }); },
          [&] { direct_docs = direct.select_documents(); }, svc_docs, dir_docs);
      check(docs.ok(), "service docs");
      auto parsed_docs = Json::parse(docs.value().text);
      // The json column is compared with a string, so the service has to return each document as
      // text within the row and not as a nested object.
      check(parsed_docs.size() == static_cast<std::size_t>(document_rows) && direct_docs.size() == parsed_docs.size() &&
                parsed_docs.back()["json"] == direct_docs.back().second,
            "service docs rows");
      sink += parsed_docs.size();
    }

    // The same rows as one call per row between a BEGIN and a COMMIT call: what
    // a call costs beside the statement itself.
    if (wanted("calls")) {
      // Caps this shape at 20,000 calls: the default 100,000 rows become 20,000, while 500 stay
      // 500.
      const int per_call_rows = std::min(rows, 20'000);
      check(run([&](SqlService::Done d) { service.execute(service_db, create_sql, {}, std::move(d)); }).ok(), "create");
      check(sqlite3_exec(direct.db, create_sql, nullptr, nullptr, nullptr) == SQLITE_OK, "direct create");
      // One value list per call, prepared before the timing; each is moved into its call and can
      // be used only once.
      std::vector<std::vector<Json>> call_values;
      call_values.reserve(static_cast<std::size_t>(per_call_rows));
      for (int i = 0; i < per_call_rows; ++i) {
        call_values.push_back({i, "document title number " + std::to_string(i), i * 0.5});
      }
      timed(
          service_first,
          [&] {
            // The transaction stays open across the separate calls that follow, so the rows share
            // one commit and its cost does not hide the cost of a call.
            check(run([&](SqlService::Done d) { service.execute(service_db, "BEGIN", {}, std::move(d)); }).ok(),
                  "begin");
            for (auto& v : call_values) {
              check(run([&](SqlService::Done d) {
                      service.execute(service_db, insert_sql, std::move(v), std::move(d));
                    }).ok(),
                    "insert call");
            }
            check(run([&](SqlService::Done d) { service.execute(service_db, "COMMIT", {}, std::move(d)); }).ok(),
                  "commit");
          },
          [&] {
            sqlite3_exec(direct.db, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_stmt* st = nullptr;
            // Prepared once and reused for all rows, unlike Direct::insert, which prepares each
            // statement of the text. SQLITE_PREPARE_PERSISTENT tells SQLite that the statement
            // will be kept for a while.
            sqlite3_prepare_v3(direct.db, insert_sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
            for (int i = 0; i < per_call_rows; ++i) {
              std::string b = "document title number " + std::to_string(i);
              sqlite3_bind_double(st, 1, i);
              // SQLITE_TRANSIENT makes SQLite copy b, which is destroyed at the end of this pass
              // while the statement and its bindings live on.
              sqlite3_bind_text64(st, 2, b.data(), b.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
              sqlite3_bind_double(st, 3, i * 0.5);
              check(sqlite3_step(st) == SQLITE_DONE, "direct row");
              // A stepped statement has to be reset before new values can be bound. The old
              // bindings survive the reset, but the next pass replaces all three.
              sqlite3_reset(st);
            }
            sqlite3_finalize(st);
            sqlite3_exec(direct.db, "COMMIT", nullptr, nullptr, nullptr);
          },
          svc_calls, dir_calls);
    }
  }

  auto report = [](const char* name, const std::vector<double>& svc, const std::vector<double>& dir) {
    // A shape that was not asked for has no times, and median needs at least one.
    if (svc.empty()) return;
    std::vector<double> by_run;
    // Times are paired by run, so load that slows a whole run affects both sides of its ratio: 80
    // ms direct against 100 ms service gives 0.80. The median of these ratios can differ from the
    // ratio of the two printed medians.
    for (std::size_t i = 0; i < svc.size() && i < dir.size(); ++i) by_run.push_back(dir[i] / svc[i]);
    std::printf("%-44s service %8.1f ms  direct %8.1f ms  ratio %.2f  (", name, median(svc) * 1e3, median(dir) * 1e3,
                median(by_run));
    for (std::size_t i = 0; i < by_run.size(); ++i) std::printf("%s%.2f", i ? " " : "", by_run[i]);
    std::printf(")\n");
  };
  std::printf("sql_bench: %d rows, %d runs; ratio = median over the runs of direct time / service time, each run's\n"
              "figures in brackets (goals: select >= 0.80, documents >= 0.70)\n",
              rows, runs);
  report("insert, one transaction in one call", svc_insert, dir_insert);
  report("select all rows as row objects", svc_select, dir_select);
  report("select 20,000 documents (id + 1 KiB JSON)", svc_docs, dir_docs);
  report("insert, one call per row (20,000 rows)", svc_calls, dir_calls);
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  // If the file cannot be read, load stays empty and the line is printed without figures.
  std::getline(loadavg, load);
  std::printf("load average at the end: %s\n", load.c_str());
  // Goes to stderr so that stdout holds only the report.
  std::fprintf(stderr, "(%zu)\n", sink);

  check(run([&](SqlService::Done d) { service.close(std::nullopt, std::move(d)); }).ok(), "close");
  std::error_code ec;
  // The error code overload does not throw, so a failed clean-up leaves the exit status at 0. The
  // direct connection is still open here, which Linux allows for files being removed.
  std::filesystem::remove_all(folder, ec);
  return 0;
}
