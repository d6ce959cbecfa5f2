// The page service "sql": decodes the page's arguments and hands them to the
// core, which answers the call from a connection's worker thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "framework/service.h"
#include "services/sql/sql_service.h"

namespace folian::sql {

class SqlPageService : public PageService {
 public:
  // The databases go to the application configuration folder, looked up at set-up.
  SqlPageService();
  // The databases go to `folder` (tests use a temporary one).
  explicit SqlPageService(std::filesystem::path folder, PoolSettings settings = {});

  std::string_view name() const override { return "sql"; }
  // Opens every connection string of the settings' "preload" list as "load"
  // would and waits for them, then registers the pool table as state.
  Result<void> setup(App& app, const Json& settings) override;
  // Each call runs as a task of the application's runtime.
  bool handle(App& app, Invocation& call) override;
  // Closes every pool; waits for calls in flight to give their connections back.
  void exit(App& app) override;

  // Without an application: decodes the call and starts it on this thread.
  bool handle_call(Invocation& call);
  Result<void> preload(const Json& settings);

  SqlService& core() { return *core_; }

 private:
  // Decodes the call's arguments; answers a decoding failure at once. The
  // operation it returns starts the call on the core.
  std::optional<std::function<void()>> decode(Invocation& call);

  PoolSettings settings_;
  std::shared_ptr<SqlService> core_;
};

// The service as the host registers it: databases in the application
// configuration folder, the pool settings of the page.
std::unique_ptr<PageService> make_sql_service();

}  // namespace folian::sql
