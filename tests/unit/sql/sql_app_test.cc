// The service inside an application: the databases go to the application
// configuration folder, set-up opens the preload list and registers the pool
// table, calls run as tasks, and the exit sequence closes every pool after the
// calls in flight.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "framework/builder.h"
#include "platform/headless/headless.h"
#include "services/sql/sql_page_service.h"

namespace folian::sql {
namespace {

namespace fs = std::filesystem;

// GLib reads the folders once per process: one root for the whole binary.
const fs::path& data_home() {
  static const fs::path root = [] {
    auto r = fs::temp_directory_path() / ("folian-sql-app-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", (r / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (r / "cache").c_str(), 1);
    return r;
  }();
  return root;
}

struct RemoveRoot : ::testing::Environment {
  void TearDown() override { fs::remove_all(data_home()); }
};
const auto* const remove_root = ::testing::AddGlobalTestEnvironment(new RemoveRoot);

std::string call(App& app, PageService& service, const std::string& command, Json body) {
  std::promise<std::string> answer;
  auto future = answer.get_future();
  Invocation inv;
  inv.command = command;
  inv.key = "plugin:sql|" + command;
  inv.body = std::move(body);
  inv.reply = Responder([&](CommandReply r) {
    answer.set_value((r.kind == CommandReply::Kind::failure ? "error " : "ok ") + r.json_text);
  });
  EXPECT_TRUE(service.handle(app, inv));
  return future.get();
}

TEST(SqlInTheApplication, ConfigFolderPreloadStateAndExit) {
  const fs::path folder = data_home() / "data" / "test.folian.sql";
  ASSERT_FALSE(fs::exists(folder));

  platform::HeadlessPlatform platform;
  ApplicationContext ctx;
  ctx.config.product_name = "Folian";
  ctx.config.identifier = "test.folian.sql";
  ctx.config.plugin_settings["sql"] = Json::parse(R"({"preload": ["sqlite:pre.sqlite"], "ignored": true})");
  Builder b;
  b.add_service(make_sql_service());
  auto built = b.build(std::move(ctx), platform);
  ASSERT_TRUE(built.ok()) << built.error();
  App& app = *built.value();
  PageService& service = *app.service("sql");
  EXPECT_EQ(service.name(), "sql");

  // Set-up opened the preload list before any call, and registered the table.
  EXPECT_TRUE(fs::is_regular_file(folder / "pre.sqlite"));
  auto& table = app.state<DatabasePoolTable>();
  ASSERT_TRUE(table.find("sqlite:pre.sqlite"));

  const std::string db = "sqlite:folian.sqlite";
  EXPECT_EQ(call(app, service, "load", {{"db", db}}), R"(ok "sqlite:folian.sqlite")");
  EXPECT_TRUE(fs::is_regular_file(folder / "folian.sqlite"));
  EXPECT_EQ(call(app, service, "execute",
                 {{"db", db}, {"query", "CREATE TABLE t(x); INSERT INTO t VALUES (?)"}, {"values", {"a"}}}),
            "ok [1,1]");
  EXPECT_EQ(call(app, service, "select", {{"db", db}, {"query", "SELECT x FROM t"}, {"values", Json::array()}}),
            R"(ok [{"x":"a"}])");

  // A call in flight when the loop ends finishes before its pool closes.
  std::promise<JsonTextResult> slow;
  auto slow_answer = slow.get_future();
  auto& core = static_cast<SqlPageService&>(service).core();
  core.select(db,
              "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) "
              "SELECT count(*) AS n FROM c",
              {}, [&](JsonTextResult r) { slow.set_value(std::move(r)); });
  app.exit(0);
  EXPECT_EQ(app.run(nullptr), 0);
  ASSERT_EQ(slow_answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto r = slow_answer.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().text, R"([{"n":1000000}])");
  for (auto& [name, pool] : table.entries()) EXPECT_EQ(pool->open_connections(), 0u) << name;
  EXPECT_EQ(call(app, service, "select", {{"db", db}, {"query", "SELECT 1"}, {"values", Json::array()}}),
            R"(error "attempted to acquire a connection on a closed pool")");
}

}  // namespace
}  // namespace folian::sql
