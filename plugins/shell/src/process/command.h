// The child process runner: a prepared program (`Command`), started with its
// three standard streams piped to the host, never through a shell. A spawned
// child reports every line (or raw chunk) of its output and last its end as
// `CommandEvent`s; `CommandChild` writes to its input and kills it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"
#include "platform/process.h"
#include "plugins/shell/src/error.h"
#include "plugins/shell/src/process/input_writer.h"

namespace folian::shell {

using EnvMap = std::map<std::string, std::string>;

// How a child ended.
struct TerminatedPayload {
  std::optional<std::int32_t> code;    // it exited: its status, 0..255
  std::optional<std::int32_t> signal;  // a signal ended it: the number

  static TerminatedPayload from_wait_status(int status);
  // {"code":..,"signal":..}, both always present, null when absent.
  Json to_json() const;
  bool operator==(const TerminatedPayload&) const = default;
};

struct CommandEvent {
  enum class Kind { Stderr, Stdout, Error, Terminated };
  Kind kind = Kind::Stdout;
  Bytes bytes;                    // Stderr, Stdout: one line or chunk, its own copy
  std::string message;            // Error: the I/O error's text
  TerminatedPayload terminated;   // Terminated

  static CommandEvent output(Kind k, Bytes b) { return CommandEvent{k, std::move(b), {}, {}}; }
  static CommandEvent error(std::string text) { return CommandEvent{Kind::Error, {}, std::move(text), {}}; }
  static CommandEvent ended(TerminatedPayload p) { return CommandEvent{Kind::Terminated, {}, {}, p}; }
};

// Receives one child's events. Calls are never concurrent, arrive in the order
// the runner produced them (per stream), and the waiter's event (Terminated, or
// Error when the wait failed) is always the last one. A call may block: the
// stream whose event is being delivered stops reading meanwhile, so its pipe
// fills and the child waits (back-pressure). Dropping events is the sink's
// choice; the runner drains both pipes to their end whatever the sink does.
// The event is the sink's for the call only: bytes it wants to keep it moves
// out (or takes the event by value); what it leaves, the runner reuses for a
// later event once the call has returned.
using EventSink = std::function<void(CommandEvent&&)>;

// The running executable's path, recorded once by the host at start-up; until
// then /proc/self/exe.
void record_current_exe(std::filesystem::path path);
Result<std::filesystem::path, Error> current_exe();
// The folder of the running executable joined with the name (an absolute name
// stays as it is).
Result<std::filesystem::path, Error> relative_command_path(const std::filesystem::path& name);

// The path that execvp would run for a program: a name with a slash as it is, a
// bare name searched in the colon-separated folders (an empty entry is the
// current folder). ENOENT when nothing is found, EACCES when only files that
// may not be run are.
Result<std::string, IoError> resolve_program(const std::string& program, const std::string& search_path);

// The host's own PATH (the C library's default search path without one): the
// platform's, which the detached starter uses too.
using platform::host_search_path;

// What a run to completion gives back.
struct ProcessOutput {
  int status = 0;  // the raw wait status
  Bytes stdout_bytes;
  Bytes stderr_bytes;
};

class CommandChild;

class Command {
 public:
  // The program text as given: a path, or a bare name looked up in the child's
  // PATH when it starts.
  explicit Command(std::string program) : program_(std::move(program)) {}
  // The program beside the running executable.
  static Result<Command, Error> new_sidecar(std::string_view program);

  Command& args(const std::vector<std::string>& list) {
    arguments_.insert(arguments_.end(), list.begin(), list.end());
    return *this;
  }
  Command& arg(std::string a) {
    arguments_.push_back(std::move(a));
    return *this;
  }
  // Neither the host's environment nor any variable set so far; later envs()
  // still apply.
  Command& env_clear() {
    inherit_env_ = false;
    env_.clear();
    return *this;
  }
  Command& envs(const EnvMap& vars) {
    for (const auto& [k, v] : vars) env_[k] = v;
    return *this;
  }
  Command& cwd(std::string folder) {
    cwd_ = std::move(folder);
    return *this;
  }
  // Finds the program in these folders, and a relative result from the host's
  // working folder, instead of in the child's PATH and from its working
  // folder: what the child is given then decides what it does, never which
  // program it is.
  Command& find_in(std::string folders) {
    search_path_ = std::move(folders);
    return *this;
  }
  Command& set_raw_output(bool raw) {
    raw_output_ = raw;
    return *this;
  }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  bool inherits_env() const { return inherit_env_; }
  const EnvMap& env() const { return env_; }
  const std::optional<std::string>& working_dir() const { return cwd_; }
  const std::optional<std::string>& search_path() const { return search_path_; }
  bool raw_output() const { return raw_output_; }

  // Starts the child with its two output threads and its waiter; events go to
  // the sink. Fails with the I/O error when a pipe, the child or a thread cannot
  // be started; nothing is left running or open then.
  Result<CommandChild, IoError> spawn(EventSink sink) const;

  // Runs to completion on the calling thread: input closed at once, both
  // outputs read together until both end, then the wait.
  Result<ProcessOutput, IoError> output() const;

 private:
  std::string program_;
  std::vector<std::string> arguments_;
  bool inherit_env_ = true;
  EnvMap env_;
  std::optional<std::string> cwd_;
  std::optional<std::string> search_path_;
  bool raw_output_ = false;
};

namespace detail {
struct ChildHandle;
}

// A share of a running child's input writer, to queue a write without holding
// whatever holds the child.
class ChildInput {
 public:
  explicit ChildInput(std::shared_ptr<detail::InputWriter> writer) : writer_(std::move(writer)) {}
  // Queues the bytes behind the writes queued before; done comes from the
  // child's writer thread once the pipe has taken the last byte, or with the
  // failure. Never waits for the child.
  void write(std::string bytes, WriteDone done) const;
  // Once the child's input has been closed (kill, or the CommandChild gone):
  // waits until every write queued here has been answered.
  void wait_answered() const {
    if (writer_) writer_->wait_finished();
  }

 private:
  std::shared_ptr<detail::InputWriter> writer_;
};

// A running child: the shared handle (also held by its waiter) and the writer
// of its standard input. Owned by one owner at a time. Dropping it closes the
// child's input and nothing more.
class CommandChild {
 public:
  CommandChild(std::shared_ptr<detail::ChildHandle> handle, int stdin_fd);
  CommandChild(CommandChild&& other) noexcept;
  CommandChild& operator=(CommandChild&& other) noexcept;
  CommandChild(const CommandChild&) = delete;
  CommandChild& operator=(const CommandChild&) = delete;
  ~CommandChild();

  std::uint32_t pid() const;
  // SIGKILL to the child alone, unless it has been reaped already (then its id
  // may belong to another process and nothing is sent). Closes its input
  // whatever the outcome, which ends a write in progress; waits for neither
  // the write nor the end.
  Result<void, IoError> kill() &&;
  // Writes every byte and waits until the pipe has taken them (through the
  // same writer as input(), so in order with the writes queued there). A
  // closed input gives the broken-pipe error, never the signal.
  Result<void, IoError> write(std::string_view bytes);
  ChildInput input() const { return ChildInput(input_); }

 private:
  void close_stdin();
  std::shared_ptr<detail::ChildHandle> handle_;
  std::shared_ptr<detail::InputWriter> input_;
};

}  // namespace folian::shell
