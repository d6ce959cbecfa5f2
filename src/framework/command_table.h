// A page service's commands as one table: each command's name, the thread it
// runs on and the function that decodes its arguments and handles it. The
// bridge routes a call through its service's table, and a unit test holds each
// table against the permission catalogue, so a command's name is written once
// in the host's code.
#pragma once

#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/invocation.h"
#include "support/result.h"

namespace folian {

class App;

enum class CommandThread {
  main,      // runs at once, on the thread the bridge called from (the main thread)
  blocking,  // handed to the runtime's pool for blocking work, with the call moved into the task
  own,       // runs at once and starts its own work (a thread, a task) that answers later
};

struct CommandSpec {
  std::string_view name;  // the command part of "plugin:<service>|<name>"
  CommandThread thread = CommandThread::main;
  // Decodes the call's arguments and handles it; answers call.reply exactly once.
  std::function<void(App&, Invocation&)> run;
  // Whether it reads a raw body as it comes (Invocation::body_rest) rather
  // than whole: a command that only writes its body elsewhere.
  bool body_as_it_comes = false;
};

// A command whose arguments are decoded before the handler runs: a decoding
// failure answers the call with its message, and the handler does not run.
template <class Decode, class Handler>
CommandSpec decoded_command(std::string_view name, CommandThread thread, Decode decode, Handler handler) {
  return {name, thread, [decode = std::move(decode), handler = std::move(handler)](App& app, Invocation& call) {
            auto args = decode(call);
            if (!args.ok()) return call.reply.fail(args.error());
            handler(app, call, std::move(args).value());
          }};
}

class CommandTable {
 public:
  CommandTable() = default;
  CommandTable(std::initializer_list<CommandSpec> commands) : commands_(commands) {}
  explicit CommandTable(std::vector<CommandSpec> commands) : commands_(std::move(commands)) {}

  // nullptr when the table has no command of that name.
  const CommandSpec* find(std::string_view name) const;

  // Runs call.command on its thread and returns true; false, with call.reply
  // untouched, when the table has no such command.
  bool route(App& app, Invocation& call) const;

  // The names in table order.
  std::vector<std::string_view> names() const;

 private:
  std::vector<CommandSpec> commands_;
};

}  // namespace folian
