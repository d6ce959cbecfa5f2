#include "framework/command_table.h"

#include <memory>

#include "framework/app.h"

namespace folian {

const CommandSpec* CommandTable::find(std::string_view name) const {
  for (const auto& command : commands_)
    if (command.name == name) return &command;
  return nullptr;
}

bool CommandTable::route(App& app, Invocation& call) const {
  const CommandSpec* command = find(call.command);
  if (!command) return false;
  if (command->thread != CommandThread::blocking) {
    command->run(app, call);
    return true;
  }
  // The task owns the call from here; the table lives as long as its service,
  // which outlives the runtime's pools.
  auto moved = std::make_shared<Invocation>(std::move(call));
  app.runtime().spawn_blocking([command, &app, moved] { command->run(app, *moved); });
  return true;
}

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> out;
  out.reserve(commands_.size());
  for (const auto& command : commands_) out.push_back(command.name);
  return out;
}

}  // namespace folian
