/*
 * Turns the page's sql commands into calls on a shared SqlService core. Decoding happens on the
 * calling thread and either answers a failure at once or yields a closure, which the command table
 * spawns on the runtime and handle_call runs in place. The closure carries the responder, so the
 * core's result reaches the page through answer_with. Calls need core_, which comes from the
 * folder constructor or from setup.
 */
#include "services/sql/sql_page_service.h"

#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/args.h"

namespace folian::sql {
namespace {

// The responder is shared because the callback gets copied, for instance in Pool::start, and the
// copies must answer the same call.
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
    // Set before the core is built, because the core's janitor takes its clock from these
    // settings.
    settings_.clock = &app.platform().clock();
    auto folders = app.folders();
    if (folders.ok()) {
      core_ = std::make_shared<SqlService>(folders.value().config, settings_);
    } else {
      // Without a folder the core is still built, and the reason is kept for the message that load
      // then fails with.
      core_ = std::make_shared<SqlService>(std::filesystem::path(), settings_, folders.error());
    }
  }
  FOLIAN_TRY_VOID(preload(settings));
  // The pointer aims at the table but shares ownership of the whole core, so a holder of the state
  // keeps both alive.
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
    // Waits for each load in list order and stops at the first failure: a list of one good string
    // and the number 5 loads the string, then fails.
    auto r = wait_for([&](SqlService::Done done) { core_->load(db.get<std::string>(), std::move(done)); });
    if (!r.ok()) return error(r.error());
  }
  return success();
}

const std::vector<SqlPageService::SqlCommand>& SqlPageService::sql_commands() {
  static const std::vector<SqlCommand> kCommands = {
      {"load", &SqlPageService::decode_load},
      {"execute", &SqlPageService::decode_execute},
      {"select", &SqlPageService::decode_select},
      {"close", &SqlPageService::decode_close},
  };
  return kCommands;
}

CommandTable SqlPageService::make_commands() {
  std::vector<CommandSpec> specs;
  for (const SqlCommand& command : sql_commands()) {
    // Decoded on the calling thread, then run as a task of the application's runtime.
    specs.push_back({command.name, CommandThread::own, [this, decode = command.decode](App& app, Invocation& call) {
                       if (auto start = start_of(call, decode)) app.runtime().spawn(std::move(start));
                     }});
  }
  return CommandTable(std::move(specs));
}

std::function<void()> SqlPageService::start_of(Invocation& call, Decode decode) {
  if (!core_) {
    call.reply.fail("No App config path was found!");
    return {};
  }
  return (this->*decode)(call);
}

std::function<void()> SqlPageService::decode_close(Invocation& call) {
  // A missing db is not a failure: it becomes an empty optional, and the core then closes every
  // pool in the table.
  auto db = args::optional<std::string>(call, "db");
  if (!db.ok()) {
    call.reply.fail(db.error());
    return {};
  }
  // The closure shares ownership of the core, so the core outlives a task still waiting to run.
  // The responder is moved out only after decoding succeeded, because the failure path above needs
  // it.
  return [core = core_, db = std::move(db).value(), done = answer_with(std::move(call.reply))]() mutable {
    core->close(std::move(db), std::move(done));
  };
}

std::function<void()> SqlPageService::decode_load(Invocation& call) {
  auto db = args::get<std::string>(call, "db");
  if (!db.ok()) {
    call.reply.fail(db.error());
    return {};
  }
  return [core = core_, db = std::move(db).value(), done = answer_with(std::move(call.reply))]() mutable {
    core->load(std::move(db), std::move(done));
  };
}

std::function<void()> SqlPageService::decode_query(Invocation& call, bool rows) {
  auto db = args::get<std::string>(call, "db");
  if (!db.ok()) {
    call.reply.fail(db.error());
    return {};
  }
  auto query = args::get<std::string>(call, "query");
  if (!query.ok()) {
    call.reply.fail(query.error());
    return {};
  }
  auto values = args::get<std::vector<Json>>(call, "values");
  if (!values.ok()) {
    call.reply.fail(values.error());
    return {};
  }
  return [core = core_, rows, db = std::move(db).value(), query = std::move(query).value(),
          values = std::move(values).value(), done = answer_with(std::move(call.reply))]() mutable {
    if (rows) {
      core->select(std::move(db), std::move(query), std::move(values), std::move(done));
    } else {
      core->execute(std::move(db), std::move(query), std::move(values), std::move(done));
    }
  };
}

// Returns true also when decoding failed, since that call was answered; for an unknown command it
// returns false and sends no reply.
bool SqlPageService::handle_call(Invocation& call) {
  for (const SqlCommand& command : sql_commands()) {
    if (command.name != call.command) continue;
    if (auto start = start_of(call, command.decode)) start();
    return true;
  }
  return false;
}

void SqlPageService::exit(App& app) {
  (void)app;
  if (core_) core_->close_all();
}

std::unique_ptr<PageService> make_sql_service() { return std::make_unique<SqlPageService>(); }

}  // namespace folian::sql
