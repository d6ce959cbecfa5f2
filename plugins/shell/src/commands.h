// The Shell service's commands: dispatch by name, open, execute, spawn,
// stdin_write and kill, the preparation of a child shared by execute and
// spawn, and the page's form of a spawned child's events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/command_table.h"
#include "framework/invocation.h"
#include "plugins/shell/src/command_args.h"
#include "plugins/shell/src/encoding.h"
#include "plugins/shell/src/error.h"
#include "plugins/shell/src/process/command.h"
#include "plugins/shell/src/scope.h"

namespace folian {
class App;
class Channel;
}  // namespace folian

namespace folian::shell {

struct Shell;

// The five commands. kill and spawn answer before they return; stdin_write
// returns at once and answers from the child's writer once the write has
// ended; execute and open answer from a task.
const CommandTable& shell_commands();

// The Shell service's command dispatcher: routes a call by its exact name
// through the five commands' table and says whether it handled it; any other
// name is left to the bridge (false, the reply untouched).
bool dispatch_shell_command(App& app, Invocation& call);

// The call's scope entries: those of the grants that let it through, then the
// global ones of "shell". A value that cannot be read fails the call with
// "error deserializing scope: " and the reason.
Result<ShellScope> read_shell_scope(App& app, const Invocation& call);

struct PreparedChild {
  Command command;
  OutputEncoding encoding;
};

// The steps shared by execute and spawn: the scope (or the configured external
// binaries for a sidecar), then cwd, env and last the encoding.
Result<PreparedChild, Error> prepare_child_command(const std::optional<std::vector<std::string>>& external_bin,
                                             const ShellScope& scope, const std::string& program, ExecuteArgs args,
                                             const CommandOptions& options);

// Why the variable would let the page choose code that a permitted program
// loads or runs (the dynamic loader's LD_ names and the C library's tunables,
// its converter modules' path, a shell's start-up file), so that the page may
// not set it; nothing for any other name.
std::optional<std::string_view> why_variable_loads_code(std::string_view name);

// The name without the extension of its last component ("bin/tool.exe" ->
// "bin/tool"); a dot that starts the component is not an extension.
std::string strip_last_extension(std::string_view name);

// {"code":..,"signal":..,"stdout":..,"stderr":..}, compact, in that order.
std::string write_child_process_return(const TerminatedPayload& end, const Buffer& out, const Buffer& err);

// Runs a prepared command to completion and converts both streams (stdout
// first); the reply text of execute.
Result<std::string, Error> execute_prepared(const PreparedChild& prepared);

// One child event in the page's form.
struct JSCommandEvent {
  enum class Kind { Stderr, Stdout, Error, Terminated };
  Kind kind = Kind::Stdout;
  Buffer buffer;                // Stderr, Stdout
  std::string message;          // Error
  TerminatedPayload terminated;  // Terminated

  // Never fails: output that cannot be converted becomes an Error event.
  static JSCommandEvent make(const CommandEvent& event, const OutputEncoding& encoding);
  // {"event":"Stdout","payload":...}, compact.
  std::string to_json_text() const;
};

Result<Buffer, Utf8Error> get_event_buffer(const Bytes& bytes, const OutputEncoding& encoding);

// The wait between two attempts to hand an event to a refusing page channel.
inline constexpr std::chrono::milliseconds kResendInterval{15};

// Starts a prepared child, records it and forwards its events to the channel;
// the pid, or the start's failure (nothing recorded, the channel released).
Result<std::uint32_t, Error> spawn_child(Shell& shell, PreparedChild prepared, std::shared_ptr<Channel> channel);
// Queues the buffer for the pid's child and returns at once; done comes with
// success when the pid has no entry (nothing is written), else from the
// child's writer thread once the write has ended.
void stdin_write(Shell& shell, std::uint32_t pid, const Buffer& buffer, std::function<void(Result<void, Error>)> done);
Result<void, Error> kill_child(Shell& shell, std::uint32_t pid);

}  // namespace folian::shell
