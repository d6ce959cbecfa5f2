#include "services/sql/sql_page_service.h"

#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/args.h"

namespace folian::sql {
namespace {

SqlService::Done answer_with(Responder reply) {
  auto shared = std::make_shared<Responder>(std::move(reply));
  return [shared](JsonTextResult r) {
    if (r.ok()) {
      shared->reply(CommandReply::ok_text(std::move(r.value().text)));
    } else {
      shared->fail(r.error());
    }
  };
}

}  // namespace

SqlPageService::SqlPageService() = default;

SqlPageService::SqlPageService(std::filesystem::path folder, PoolSettings settings)
    : settings_(settings), core_(std::make_shared<SqlService>(std::move(folder), settings)) {}

Result<void> SqlPageService::setup(App& app, const Json& settings) {
  if (!core_) {
    settings_.clock = &app.platform().clock();
    auto folders = app.folders();
    if (folders.ok()) {
      core_ = std::make_shared<SqlService>(folders.value().config, settings_);
    } else {
      core_ = std::make_shared<SqlService>(std::filesystem::path(), settings_, folders.error());
    }
  }
  FOLIAN_TRY_VOID(preload(settings));
  app.states().manage<DatabasePoolTable>(std::shared_ptr<DatabasePoolTable>(core_, &core_->table()));
  return success();
}

Result<void> SqlPageService::preload(const Json& settings) {
  if (!settings.is_object()) return success();
  auto it = settings.find("preload");
  if (it == settings.end() || it->is_null()) return success();
  if (!it->is_array()) return error("invalid sql settings: preload must be a list of connection strings");
  for (const auto& db : *it) {
    if (!db.is_string()) return error("invalid sql settings: preload must be a list of connection strings");
    auto r = wait_for([&](SqlService::Done done) { core_->load(db.get<std::string>(), std::move(done)); });
    if (!r.ok()) return error(r.error());
  }
  return success();
}

std::optional<std::function<void()>> SqlPageService::decode(Invocation& call) {
  const std::string& command = call.command;
  if (command != "load" && command != "execute" && command != "select" && command != "close") return std::nullopt;
  if (!core_) {
    call.reply.fail("No App config path was found!");
    return std::function<void()>();
  }
  auto core = core_;
  if (command == "close") {
    auto db = args::optional<std::string>(call, "db");
    if (!db.ok()) {
      call.reply.fail(db.error());
      return std::function<void()>();
    }
    return [core, db = std::move(db).value(), done = answer_with(std::move(call.reply))]() mutable {
      core->close(std::move(db), std::move(done));
    };
  }
  auto db = args::get<std::string>(call, "db");
  if (!db.ok()) {
    call.reply.fail(db.error());
    return std::function<void()>();
  }
  if (command == "load") {
    return [core, db = std::move(db).value(), done = answer_with(std::move(call.reply))]() mutable {
      core->load(std::move(db), std::move(done));
    };
  }
  auto query = args::get<std::string>(call, "query");
  if (!query.ok()) {
    call.reply.fail(query.error());
    return std::function<void()>();
  }
  auto values = args::get<std::vector<Json>>(call, "values");
  if (!values.ok()) {
    call.reply.fail(values.error());
    return std::function<void()>();
  }
  bool rows = command == "select";
  return [core, rows, db = std::move(db).value(), query = std::move(query).value(),
          values = std::move(values).value(), done = answer_with(std::move(call.reply))]() mutable {
    if (rows) {
      core->select(std::move(db), std::move(query), std::move(values), std::move(done));
    } else {
      core->execute(std::move(db), std::move(query), std::move(values), std::move(done));
    }
  };
}

bool SqlPageService::handle(App& app, Invocation& call) {
  auto start = decode(call);
  if (!start) return false;
  if (*start) app.runtime().spawn(std::move(*start));
  return true;
}

bool SqlPageService::handle_call(Invocation& call) {
  auto start = decode(call);
  if (!start) return false;
  if (*start) (*start)();
  return true;
}

void SqlPageService::exit(App& app) {
  (void)app;
  if (core_) core_->close_all();
}

std::unique_ptr<PageService> make_sql_service() { return std::make_unique<SqlPageService>(); }

}  // namespace folian::sql
