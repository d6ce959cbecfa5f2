// The page service "sql": decodes the page's arguments and hands them to the
// core, which answers the call from a connection's worker thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/service.h"
#include "services/sql/sql_service.h"

namespace folian::sql {

class SqlPageService : public PageService {
 public:
  // The databases go to the application configuration folder, looked up at set-up.
  SqlPageService();
  // The databases go to `folder` (tests use a temporary one).
  explicit SqlPageService(std::filesystem::path folder, PoolSettings settings = {});
  SqlPageService(const SqlPageService&) = delete;
  SqlPageService& operator=(const SqlPageService&) = delete;

  std::string_view name() const override { return "sql"; }
  // Opens every connection string of the settings' "preload" list as "load"
  // would and waits for them, then registers the pool table as state.
  Result<void> setup(App& app, const Json& settings) override;
  // Each call runs as a task of the application's runtime.
  const CommandTable* commands() const override { return &commands_; }
  // Closes every pool; waits for calls in flight to give their connections back.
  void exit(App& app) override;

  // Without an application: decodes the call and starts it on this thread.
  bool handle_call(Invocation& call);
  Result<void> preload(const Json& settings);

  SqlService& core() { return *core_; }

 private:
  // A command's decoder: decodes the call's arguments and answers a decoding
  // failure at once (then it returns nothing); the operation it returns starts
  // the call on the core.
  using Decode = std::function<void()> (SqlPageService::*)(Invocation& call);
  struct SqlCommand {
    std::string_view name;
    Decode decode;
  };
  static const std::vector<SqlCommand>& sql_commands();
  CommandTable make_commands();
  std::function<void()> start_of(Invocation& call, Decode decode);
  std::function<void()> decode_close(Invocation& call);
  std::function<void()> decode_load(Invocation& call);
  std::function<void()> decode_execute(Invocation& call) { return decode_query(call, false); }
  std::function<void()> decode_select(Invocation& call) { return decode_query(call, true); }
  std::function<void()> decode_query(Invocation& call, bool rows);

  PoolSettings settings_;
  std::shared_ptr<SqlService> core_;
  CommandTable commands_ = make_commands();
};

// The service as the host registers it: databases in the application
// configuration folder, the pool settings of the page.
std::unique_ptr<PageService> make_sql_service();

}  // namespace folian::sql
