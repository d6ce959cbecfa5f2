#include "plugins/shell/src/commands.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include "config/access/authority.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/channel.h"
#include "plugins/shell/src/folders.h"
#include "plugins/shell/src/opener.h"
#include "plugins/shell/src/shell_service.h"

namespace folian::shell {

namespace {

// The view borrows the bytes, so b must outlive it.
std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The replace handler writes U+FFFD for invalid UTF-8; with the default handler dump would throw
// on such text.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<Shell*> shell_state(App& app) {
  if (Shell* s = app.states().try_get<Shell>()) return s;
  return error("state not managed for field `Shell`; call .manage() before using this state");
}

using EntryPtr = std::shared_ptr<const ScopeAllowedCommand>;

// ---- the commands, each reading its arguments in its fixed order ------------

void run_execute(App& app, Invocation& c) {
  auto run = [&]() -> Result<std::string> {
    FOLIAN_TRY(std::string program, args::get<std::string>(c, "program"));
    FOLIAN_TRY(ExecuteArgs page_args, args::get<ExecuteArgs>(c, "args"));
    FOLIAN_TRY(CommandOptions options, args::get<CommandOptions>(c, "options"));
    FOLIAN_TRY(ShellScope scope, read_shell_scope(app, c));
    Shell* shell = app.states().try_get<Shell>();
    static const std::optional<std::vector<std::string>> kNoBins;
    auto prepared = prepare_child_command(shell ? shell->external_bin : kNoBins, scope, program,
                                          std::move(page_args), options);
    if (!prepared.ok()) return error(format_shell_error(prepared.error()));
    return execute_prepared(prepared.value()).to_result();
  };
  auto r = run();
  if (!r.ok()) return c.reply.fail(r.error());
  c.reply.reply(CommandReply::ok_text(std::move(r).value()));
}

void run_open(App& app, Invocation& c) {
  auto run = [&]() -> Result<void> {
    FOLIAN_TRY(Shell * shell, shell_state(app));
    FOLIAN_TRY(std::string path, args::get<std::string>(c, "path"));
    FOLIAN_TRY(std::optional<Program> with, args::optional<Program>(c, "with"));
    auto opened = open_with_scope(shell->open_scope, shell->opener, path, with);
    if (!opened.ok()) return error(format_shell_error(Error(std::move(opened).take_error())));
    return success();
  };
  c.reply.from(run());
}

void run_spawn(App& app, Invocation& c) {
  auto run = [&]() -> Result<std::uint32_t> {
    FOLIAN_TRY(Shell * shell, shell_state(app));
    FOLIAN_TRY(std::string program, args::get<std::string>(c, "program"));
    FOLIAN_TRY(ExecuteArgs page_args, args::get<ExecuteArgs>(c, "args"));
    FOLIAN_TRY(Json on_event, args::get<Json>(c, "onEvent"));
    FOLIAN_TRY(std::shared_ptr<Channel> channel, Channel::from_arg(app, c, "onEvent", on_event));
    FOLIAN_TRY(CommandOptions options, args::get<CommandOptions>(c, "options"));
    FOLIAN_TRY(ShellScope scope, read_shell_scope(app, c));
    auto prepared = prepare_child_command(shell->external_bin, scope, program, std::move(page_args), options);
    if (!prepared.ok()) return error(format_shell_error(prepared.error()));
    return spawn_child(*shell, std::move(prepared).value(), std::move(channel)).to_result();
  };
  c.reply.from(run());
}

void run_stdin_write(App& app, Invocation& c) {
  auto read = [&]() -> Result<std::tuple<Shell*, std::uint32_t, Buffer>> {
    FOLIAN_TRY(Shell * shell, shell_state(app));
    FOLIAN_TRY(std::uint32_t pid, args::get<std::uint32_t>(c, "pid"));
    FOLIAN_TRY(Buffer buffer, args::get<Buffer>(c, "buffer"));
    return std::tuple<Shell*, std::uint32_t, Buffer>{shell, pid, std::move(buffer)};
  };
  auto got = read();
  if (!got.ok()) return c.reply.fail(got.error());
  auto& [shell, pid, buffer] = got.value();
  // The reply waits for the write, the calling thread does not.
  auto reply = std::make_shared<Responder>(std::move(c.reply));
  stdin_write(*shell, pid, buffer, [reply](Result<void, Error> written) { reply->from(std::move(written).to_result()); });
}

void run_kill(App& app, Invocation& c) {
  auto run = [&]() -> Result<void> {
    FOLIAN_TRY(Shell * shell, shell_state(app));
    FOLIAN_TRY(std::uint32_t pid, args::get<std::uint32_t>(c, "pid"));
    return kill_child(*shell, pid).to_result();
  };
  c.reply.from(run());
}

// ---- event forwarding -------------------------------------------------------

// Forwards one spawned child's events to its page channel. The runner calls
// deliver() one event at a time and waits while it runs, and the channel's
// send waits until the page has taken the previous message; so a busy or
// refusing page holds the child's output back in its pipes, the host keeps no
// more than the message with the page and the event being sent, and nothing
// is dropped or reordered. Kill and the exit never wait for this. Nothing is
// delivered before the child has its table entry, so the end's removal always
// finds the entry that spawn made.
class Forwarder {
 public:
  Forwarder(std::shared_ptr<ChildTable> table, OutputEncoding encoding, std::shared_ptr<Channel> channel,
            std::shared_ptr<std::atomic<bool>> stopped)
      : table_(std::move(table)), encoding_(encoding), channel_(std::move(channel)), stopped_(std::move(stopped)) {}

  // Must be called once the child is in the table: until then deliver() blocks, whatever the
  // event.
  void recorded(std::uint32_t pid, ChildTable::Serial serial) {
    std::lock_guard lock(mutex_);
    pid_ = pid;
    serial_ = serial;
    recorded_ = true;
    // Set after pid_ and serial_: the release store pairs with the acquire load in deliver(), so a
    // thread that sees true also sees both values without the lock.
    published_.store(true, std::memory_order_release);
    cv_.notify_all();
  }

  void deliver(CommandEvent&& event) {
    // Only the first events of a child can beat its recording; later ones see
    // the flag without taking the lock.
    if (!published_.load(std::memory_order_acquire)) {
      std::unique_lock lock(mutex_);
      // The predicate covers both a recording that came before this wait and a spurious wake-up.
      cv_.wait(lock, [&] { return recorded_; });
    }
    // The entry goes before the end reaches the page: once the page knows the
    // child has ended, kill and stdin_write no longer find it.
    if (event.kind == CommandEvent::Kind::Terminated) table_->remove_if_current(pid_, serial_);
    // Built once, outside the loop, so each retry sends the same text.
    const std::string text = JSCommandEvent::make(event, encoding_).to_json_text();
    // A refused send is tried again after kResendInterval. Once stopped_ is set the event is given
    // up, even if it has not been tried yet, so shutdown is not held up by a page that keeps
    // refusing.
    while (!stopped_->load()) {
      if (channel_->send_json_text(text).ok()) return;
      std::this_thread::sleep_for(kResendInterval);
    }
  }

 private:
  std::shared_ptr<ChildTable> table_;
  OutputEncoding encoding_;
  std::shared_ptr<Channel> channel_;
  // Shared with Shell, which spawn_child takes it from; setting it there ends the retries of its
  // forwarders.
  std::shared_ptr<std::atomic<bool>> stopped_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_ and used for the wait; published_ is its lock-free twin for the events after
  // the first.
  bool recorded_ = false;
  std::atomic<bool> published_{false};
  std::uint32_t pid_ = 0;
  ChildTable::Serial serial_ = 0;
};

}  // namespace

const CommandTable& shell_commands() {
  static const CommandTable kCommands = {
      // execute and open wait on a process (the child's end, or the opener's
      // start), so they run on the runtime's threads for blocking work.
      {"execute", CommandThread::blocking, run_execute},
      {"kill", CommandThread::main, run_kill},
      {"open", CommandThread::blocking, run_open},
      {"spawn", CommandThread::main, run_spawn},
      {"stdin_write", CommandThread::own, run_stdin_write},
  };
  return kCommands;
}

bool dispatch_shell_command(App& app, Invocation& call) { return shell_commands().route(app, call); }

Result<ShellScope> read_shell_scope(App& app, const Invocation& call) {
  if (!app.context().access) return ShellScope{};
  const access::AccessAuthority& authority = *app.context().access;
  PlatformFolderResolver folders(app.config().identifier);
  auto convert = [&](const access::ScopeValue& value) -> Result<EntryPtr> {
    auto built = build_scope_allowed_command(folders, Json::parse(value.dump()));
    if (!built.ok()) return error("error deserializing scope: " + built.error().text());
    return std::move(built).value();
  };
  FOLIAN_TRY(auto command, authority.command_scope_for<EntryPtr>(call.grants, convert));
  FOLIAN_TRY(auto global, authority.global_scope_for<EntryPtr>("shell", convert));
  // Deny entries play no part: only an allow entry names a program.
  std::vector<EntryPtr> entries = std::move(command.allow);
  entries.insert(entries.end(), global->allow.begin(), global->allow.end());
  return ShellScope(std::move(entries));
}

std::optional<std::string_view> why_variable_loads_code(std::string_view name) {
  struct Row {
    std::string_view name;
    bool prefix;  // every name that starts with it
    std::string_view why;
  };
  static constexpr std::string_view loader = "the dynamic loader reads it";
  static constexpr std::string_view chosen_code = "it makes the program load code of the caller's choosing";
  static constexpr std::string_view shell_file = "a shell runs the file it names";
  static constexpr Row rows[] = {
      {"LD_", true, loader},
      {"GLIBC_TUNABLES", false, loader},
      // The C library loads a converter module from it for iconv_open.
      {"GCONV_PATH", false, chosen_code},
      // A non-interactive bash, and a POSIX sh, run it before any script.
      {"BASH_ENV", false, shell_file},
      {"ENV", false, shell_file},
  };
  for (const auto& row : rows)
    if (row.prefix ? name.rfind(row.name, 0) == 0 : name == row.name) return row.why;
  return std::nullopt;
}

// Only a dot after the first character of the last path component counts. "bin/tool.exe" has start
// 4 and dot 8 and gives "bin/tool"; ".profile" has start 0 and dot 0 and stays whole; in "a.b/c"
// the dot at 1 lies before start 4, so nothing is cut.
std::string strip_last_extension(std::string_view name) {
  std::size_t start = name.rfind('/');
  start = start == std::string_view::npos ? 0 : start + 1;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot <= start) return std::string(name);
  return std::string(name.substr(0, dot));
}

Result<PreparedChild, Error> prepare_child_command(const std::optional<std::vector<std::string>>& external_bin,
                                             const ShellScope& scope, const std::string& program, ExecuteArgs args,
                                             const CommandOptions& options) {
  std::optional<Command> command;
  if (options.sidecar) {
    const std::string stem = strip_last_extension(program);
    const std::string* configured = nullptr;
    if (external_bin) {
      for (const auto& bin : *external_bin) {
        if (bin == program || bin == stem) {
          configured = &bin;
          break;
        }
      }
    }
    if (!configured) return Error::sidecar_not_allowed(program);
    auto prepared = scope.prepare_sidecar(program, *configured, std::move(args));
    if (!prepared.ok()) return Error(std::move(prepared).take_error());
    command.emplace(std::move(prepared).value());
  } else {
    // Why the scope refused is not told to the page.
    auto prepared = scope.prepare(program, std::move(args));
    if (!prepared.ok()) return Error::program_not_allowed(program);
    command.emplace(std::move(prepared).value());
  }
  if (options.cwd) command->cwd(*options.cwd);
  // The entry's program is the one the host finds; the page's PATH and
  // working folder reach the child but do not choose it.
  command->find_in(host_search_path());
  if (options.env) {
    for (const auto& [name, value] : *options.env)
      if (auto why = why_variable_loads_code(name)) return Error::code_loading_variable(name, *why);
    command->envs(*options.env);
  } else {
    command->env_clear();
  }
  auto encoding = output_encoding(options.encoding);
  if (!encoding.ok()) return std::move(encoding).take_error();
  if (encoding.value().kind == OutputEncoding::Kind::Raw) command->set_raw_output(true);
  return PreparedChild{std::move(*command), encoding.value()};
}

std::string write_child_process_return(const TerminatedPayload& end, const Buffer& out, const Buffer& err) {
  Json j = Json::object();
  // A missing code or signal is written as null, so the page finds both members in every result.
  j["code"] = end.code ? Json(*end.code) : Json(nullptr);
  j["signal"] = end.signal ? Json(*end.signal) : Json(nullptr);
  j["stdout"] = buffer_to_json(out);
  j["stderr"] = buffer_to_json(err);
  return compact(j);
}

Result<std::string, Error> execute_prepared(const PreparedChild& prepared) {
  auto output = prepared.command.output();
  if (!output.ok()) return Error(std::move(output).take_error());
  const ProcessOutput& o = output.value();
  auto out = to_buffer(as_text(o.stdout_bytes), prepared.encoding);
  if (!out.ok()) return Error(out.error());
  auto err = to_buffer(as_text(o.stderr_bytes), prepared.encoding);
  if (!err.ok()) return Error(err.error());
  return write_child_process_return(TerminatedPayload::from_wait_status(o.status), out.value(), err.value());
}

Result<Buffer, Utf8Error> get_event_buffer(const Bytes& bytes, const OutputEncoding& encoding) {
  return to_buffer(as_text(bytes), encoding);
}

JSCommandEvent JSCommandEvent::make(const CommandEvent& event, const OutputEncoding& encoding) {
  JSCommandEvent js;
  switch (event.kind) {
    case CommandEvent::Kind::Terminated:
      js.kind = Kind::Terminated;
      js.terminated = event.terminated;
      return js;
    case CommandEvent::Kind::Error:
      js.kind = Kind::Error;
      js.message = event.message;
      return js;
    case CommandEvent::Kind::Stdout:
    case CommandEvent::Kind::Stderr: {
      auto buffer = get_event_buffer(event.bytes, encoding);
      // Output that does not decode turns into an Error event for this one chunk. The child keeps
      // running and its later events are still delivered, unlike in execute_prepared.
      if (!buffer.ok()) {
        js.kind = Kind::Error;
        js.message = buffer.error().text();
        return js;
      }
      js.kind = event.kind == CommandEvent::Kind::Stdout ? Kind::Stdout : Kind::Stderr;
      js.buffer = std::move(buffer).value();
      return js;
    }
  }
  return js;
}

std::string JSCommandEvent::to_json_text() const {
  Json j = Json::object();
  switch (kind) {
    case Kind::Stderr:
      j["event"] = "Stderr";
      j["payload"] = buffer_to_json(buffer);
      break;
    case Kind::Stdout:
      j["event"] = "Stdout";
      j["payload"] = buffer_to_json(buffer);
      break;
    case Kind::Error:
      j["event"] = "Error";
      j["payload"] = message;
      break;
    case Kind::Terminated:
      j["event"] = "Terminated";
      j["payload"] = terminated.to_json();
      break;
  }
  return compact(j);
}

Result<std::uint32_t, Error> spawn_child(Shell& shell, PreparedChild prepared, std::shared_ptr<Channel> channel) {
  auto forwarder = std::make_shared<Forwarder>(shell.children, prepared.encoding, std::move(channel), shell.stopped);
  // The runner holds the only other reference: the channel is released (and
  // its end sent) once the child's last event has been delivered, or at once
  // when the start fails.
  auto child = prepared.command.spawn([forwarder](CommandEvent&& e) { forwarder->deliver(std::move(e)); });
  if (!child.ok()) return Error(std::move(child).take_error());
  const std::uint32_t pid = child.value().pid();
  const ChildTable::Serial serial = shell.children->insert(std::move(child).value());
  forwarder->recorded(pid, serial);
  return pid;
}

void stdin_write(Shell& shell, std::uint32_t pid, const Buffer& buffer, std::function<void(Result<void, Error>)> done) {
  auto input = shell.children->input(pid);
  if (!input) return done(Result<void, Error>());
  // The child's own writer keeps the writes to it in order; a kill closes its
  // input and so ends a write that the child never reads.
  input->write(std::string(buffer_bytes(buffer)), [done = std::move(done)](Result<void, IoError> written) {
    if (written.ok()) done(Result<void, Error>());
    else done(Error(std::move(written).take_error()));
  });
}

Result<void, Error> kill_child(Shell& shell, std::uint32_t pid) {
  auto killed = shell.children->kill(pid);
  if (!killed || killed->ok()) return {};
  return Error(IoError(killed->error()));
}

}  // namespace folian::shell
