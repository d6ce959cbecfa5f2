#include "plugins/shell/src/process/command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace folian::shell {

namespace detail {

// The started process, shared by its owner (CommandChild) and its waiter. The
// waiter reaps the child under the lock and marks it, so a kill that takes the
// lock either reaches the child (alive or a zombie, whose id cannot be reused)
// or sees that it has been reaped and sends nothing.
struct ChildHandle {
  pid_t pid = 0;
  std::mutex mutex;
  bool reaped = false;
};

}  // namespace detail

namespace {

constexpr std::size_t kBufferSize = 8192;

std::mutex g_exe_mutex;
std::optional<std::filesystem::path> g_exe;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

struct Pipe {
  int read = -1;
  int write = -1;
  void close_both() {
    close_fd(read);
    close_fd(write);
  }
};

Result<void, IoError> make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return IoError::from_errno(errno);
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

// The child's three standard streams: all made, or none left open.
Result<void, IoError> make_pipes(Pipe& out, Pipe& err, Pipe& in) {
  if (auto r = make_pipe(out); !r.ok()) return r;
  if (auto r = make_pipe(err); !r.ok()) {
    out.close_both();
    return r;
  }
  if (auto r = make_pipe(in); !r.ok()) {
    out.close_both();
    err.close_both();
    return r;
  }
  return {};
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The child's environment as NAME=value entries.
std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> out;
  if (cmd.inherits_env() && environ) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string name(entry.substr(0, eq == std::string_view::npos ? entry.size() : eq));
      if (cmd.env().count(name)) continue;
      out.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : cmd.env()) out.push_back(k + "=" + v);
  return out;
}

// The child's PATH: set on the command, else inherited, else the C library's
// default search path.
std::string child_path(const Command& cmd) {
  if (auto it = cmd.env().find("PATH"); it != cmd.env().end()) return it->second;
  if (cmd.inherits_env()) return platform::host_search_path();
  return std::string(platform::default_search_path);
}

// Starts the child with the given ends as its standard streams.
Result<pid_t, IoError> start_child(const Command& cmd, int in_read, int out_write, int err_write) {
  if (has_nul(cmd.program())) return IoError::nul_byte();
  for (const auto& a : cmd.arguments())
    if (has_nul(a)) return IoError::nul_byte();
  if (cmd.working_dir() && has_nul(*cmd.working_dir())) return IoError::nul_byte();
  for (const auto& [k, v] : cmd.env())
    if (has_nul(k) || has_nul(v)) return IoError::nul_byte();

  platform::ChildProgram child;
  if (cmd.search_path()) {
    auto found = resolve_program(cmd.program(), *cmd.search_path());
    if (!found.ok()) return std::move(found).take_error();
    child.program = std::move(found).value();
    // Made absolute here, before the child changes to its own working folder.
    if (child.program.front() != '/') {
      std::error_code ec;
      auto absolute = std::filesystem::absolute(child.program, ec);
      if (ec) return IoError::from_errno(ec.value());
      child.program = absolute.string();
    }
  } else {
    child.program = cmd.program();
    child.search_path = child_path(cmd);
  }
  child.argv.reserve(cmd.arguments().size() + 1);
  child.argv.push_back(cmd.program());
  child.argv.insert(child.argv.end(), cmd.arguments().begin(), cmd.arguments().end());
  child.environment = child_environment(cmd);
  child.working_folder = cmd.working_dir();
  child.stdin_fd = in_read;
  child.stdout_fd = out_write;
  child.stderr_fd = err_write;
  auto pid = platform::start_program(child);
  if (!pid.ok()) return IoError::from_errno(pid.error().number);
  return pid.value();
}

// Lets the waiter send its final event only after both output threads have
// sent their last one. Each output thread's hold exists before any thread
// starts (the count begins at two), so a child that ends at once cannot let
// the waiter overtake an output thread that has not run yet.
class OutputGuard {
 public:
  void release() {
    std::lock_guard lock(mutex_);
    if (--readers_ == 0) cv_.notify_all();
  }
  void wait_for_readers() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return readers_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int readers_ = 2;
};

// What the three threads of one child share.
struct ChildShared {
  EventSink sink;
  std::mutex sink_mutex;  // one event at a time, like a channel of one slot
  bool cancelled = false;  // under sink_mutex: the start failed, deliver nothing
  OutputGuard guard;
  std::shared_ptr<detail::ChildHandle> handle;

  // Delivers with sink_mutex held by the caller.
  void deliver_locked(CommandEvent&& event) {
    if (cancelled || !sink) return;
    try {
      sink(std::move(event));
    } catch (...) {
      // A refused event is dropped; the thread carries on.
    }
  }
  void deliver(CommandEvent&& event) {
    std::lock_guard lock(sink_mutex);
    deliver_locked(std::move(event));
  }
};

// An output thread keeps the sink's lock across the events of one read, and
// gives it up before it reads again: the other stream then takes its turn, and
// no thread ever blocks in a read while holding it.
class SinkTurn {
 public:
  explicit SinkTurn(ChildShared& s) : shared_(s), lock_(s.sink_mutex, std::defer_lock) {}
  void deliver(CommandEvent&& event) {
    if (!lock_.owns_lock()) lock_.lock();
    shared_.deliver_locked(std::move(event));
  }
  void yield() {
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  ChildShared& shared_;
  std::unique_lock<std::mutex> lock_;
};

// One read of at most the buffer's size; an interruption is retried only when
// asked to.
ssize_t read_some(int fd, std::uint8_t* buf, std::size_t size, bool retry_eintr, int& err) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return n;
    if (errno == EINTR && retry_eintr) continue;
    err = errno;
    return -1;
  }
}

// What an output thread keeps of the event it reuses: its byte list goes back
// to work for the next line unless the sink took it, but a list grown by one
// very long line is let go rather than held for the rest of the stream.
constexpr std::size_t kKeptCapacity = 4 * kBufferSize;

// Makes the event that an output thread sends over and over ready for its next
// payload. A sink that keeps the bytes moves them out; whatever it left behind
// is the thread's again once the call has returned.
void reset_output_event(CommandEvent& event, CommandEvent::Kind kind) {
  event.kind = kind;
  event.message.clear();
  event.terminated = {};
  if (event.bytes.capacity() > kKeptCapacity) Bytes().swap(event.bytes);
  else event.bytes.clear();
}

// Line mode: a line ends at the first LF of the buffered bytes, else at their
// first CR; a last line without a terminator comes at end of stream.
void read_lines(ChildShared& s, int fd, CommandEvent::Kind kind) {
  SinkTurn turn(s);
  std::uint8_t buf[kBufferSize];
  std::size_t pos = 0;
  std::size_t len = 0;
  // Set once a search has found no LF in buf[pos, len): until the next read
  // only a CR can end a line, so a run of CR-ended lines costs one LF search
  // per read instead of one per line.
  bool no_lf = false;
  CommandEvent event = CommandEvent::output(kind, {});
  for (;;) {
    reset_output_event(event, kind);
    Bytes& line = event.bytes;
    for (;;) {
      if (pos == len) {
        turn.yield();
        int err = 0;
        ssize_t n = read_some(fd, buf, kBufferSize, /*retry_eintr=*/true, err);
        if (n < 0) {
          // The bytes taken for the line are dropped; the stream is not read on.
          turn.deliver(CommandEvent::error(IoError::from_errno(err).text()));
          return;
        }
        pos = 0;
        len = static_cast<std::size_t>(n);
        no_lf = false;
        if (n == 0) break;  // end of stream
      }
      const std::uint8_t* begin = buf + pos;
      std::size_t avail = len - pos;
      const void* hit = no_lf ? nullptr : std::memchr(begin, '\n', avail);
      if (!hit) {
        no_lf = true;
        hit = std::memchr(begin, '\r', avail);
      }
      if (hit) {
        std::size_t take = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - begin) + 1;
        // A byte list that the sink took is built anew, which assign does
        // with one exact allocation; a reused one is appended to in place.
        if (line.capacity() == 0) line.assign(begin, begin + take);
        else line.insert(line.end(), begin, begin + take);
        pos += take;
        break;
      }
      line.insert(line.end(), begin, begin + avail);
      pos = len;
    }
    if (line.empty()) return;
    turn.deliver(std::move(event));
  }
}

// Raw mode: each read's bytes as one chunk. An interrupted read is reported and
// reading goes on; any other failure is reported once and ends the stream,
// since repeating a read that cannot succeed would only spin.
void read_raw(ChildShared& s, int fd, CommandEvent::Kind kind) {
  std::uint8_t buf[kBufferSize];
  CommandEvent event = CommandEvent::output(kind, {});
  for (;;) {
    int err = 0;
    ssize_t n = read_some(fd, buf, kBufferSize, /*retry_eintr=*/false, err);
    if (n < 0) {
      s.deliver(CommandEvent::error(IoError::from_errno(err).text()));
      if (err == EINTR) continue;
      return;
    }
    if (n == 0) return;
    reset_output_event(event, kind);
    event.bytes.assign(buf, buf + n);
    s.deliver(std::move(event));
  }
}

void output_thread(std::shared_ptr<ChildShared> s, int fd, bool raw, CommandEvent::Kind kind) {
  if (raw) read_raw(*s, fd, kind);
  else read_lines(*s, fd, kind);
  ::close(fd);
  s->guard.release();
}

// Waits for the end without reaping, then reaps under the handle's lock.
Result<int, IoError> wait_and_reap(detail::ChildHandle& h) {
  auto ended = platform::wait_for_end(h.pid);
  std::lock_guard lock(h.mutex);
  // Reaped, or not ours to wait for any more: never signal its id again.
  h.reaped = true;
  if (!ended.ok()) return IoError::from_errno(ended.error().number);
  auto end = platform::reap(h.pid);
  if (!end.ok()) return IoError::from_errno(end.error().number);
  return end->status;
}

void waiter_thread(std::shared_ptr<ChildShared> s) {
  auto status = wait_and_reap(*s->handle);
  s->guard.wait_for_readers();
  if (status.ok()) s->deliver(CommandEvent::ended(TerminatedPayload::from_wait_status(status.value())));
  else s->deliver(CommandEvent::error(status.error().text()));
}

}  // namespace

// ---- program lookup -----------------------------------------------------------

Result<std::string, IoError> resolve_program(const std::string& program, const std::string& search_path) {
  std::string found;
  if (int err = platform::find_program(program, search_path, found)) return IoError::from_errno(err);
  return found;
}

// ---- TerminatedPayload --------------------------------------------------------

TerminatedPayload TerminatedPayload::from_wait_status(int status) {
  platform::ChildEnd end{status};
  return TerminatedPayload{end.code(), end.signal()};
}

Json TerminatedPayload::to_json() const {
  Json j = Json::object();
  j["code"] = code ? Json(*code) : Json(nullptr);
  j["signal"] = signal ? Json(*signal) : Json(nullptr);
  return j;
}

// ---- executable path --------------------------------------------------------

void record_current_exe(std::filesystem::path path) {
  std::lock_guard lock(g_exe_mutex);
  g_exe = std::move(path);
}

Result<std::filesystem::path, Error> current_exe() {
  {
    std::lock_guard lock(g_exe_mutex);
    if (g_exe) return *g_exe;
  }
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return IoError::from_errno(ec.value());
  return p;
}

Result<std::filesystem::path, Error> relative_command_path(const std::filesystem::path& name) {
  auto exe = current_exe();
  if (!exe.ok()) return std::move(exe).take_error();
  const auto& path = exe.value();
  // A path that is only a root, or nothing, has no parent folder.
  if (!path.has_relative_path()) return Error::current_exe_has_no_parent();
  return path.parent_path() / name;
}

Result<Command, Error> Command::new_sidecar(std::string_view program) {
  auto path = relative_command_path(std::filesystem::path(std::string(program)));
  if (!path.ok()) return std::move(path).take_error();
  return Command(path.value().string());
}

// ---- spawn --------------------------------------------------------------------

Result<CommandChild, IoError> Command::spawn(EventSink sink) const {
  Pipe out, err, in;
  if (auto r = make_pipes(out, err, in); !r.ok()) return std::move(r).take_error();

  auto pid = start_child(*this, in.read, out.write, err.write);
  // The child's ends belong to the child alone now (or to nobody): closing our
  // copies lets each output thread see the end once the child's side closes.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  if (!pid.ok()) {
    close_fd(out.read);
    close_fd(err.read);
    close_fd(in.write);
    return std::move(pid).take_error();
  }

  auto shared = std::make_shared<ChildShared>();
  shared->sink = std::move(sink);
  shared->handle = std::make_shared<detail::ChildHandle>();
  shared->handle->pid = pid.value();

  // Threads are plain and detached; each ends by itself. Should one fail to
  // start, the child is killed and reaped, nothing is delivered, and the start
  // fails like any other.
  int started = 0;
  try {
    std::thread(output_thread, shared, out.read, raw_output_, CommandEvent::Kind::Stdout).detach();
    out.read = -1;
    ++started;
    std::thread(output_thread, shared, err.read, raw_output_, CommandEvent::Kind::Stderr).detach();
    err.read = -1;
    ++started;
    std::thread(waiter_thread, shared).detach();
    ++started;
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(shared->sink_mutex);
      shared->cancelled = true;
    }
    ::kill(pid.value(), SIGKILL);
    close_fd(out.read);
    close_fd(err.read);
    close_fd(in.write);
    if (started < 3) (void)platform::reap(pid.value());
    int code = e.code().value();
    return IoError::from_errno(code ? code : EAGAIN);
  }
  return CommandChild(shared->handle, in.write);
}

// ---- run to completion ------------------------------------------------------------

Result<ProcessOutput, IoError> Command::output() const {
  Pipe out, err, in;
  if (auto r = make_pipes(out, err, in); !r.ok()) return std::move(r).take_error();
  auto pid = start_child(*this, in.read, out.write, err.write);
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  close_fd(in.write);  // the child reads the end of its input at once
  if (!pid.ok()) {
    close_fd(out.read);
    close_fd(err.read);
    return std::move(pid).take_error();
  }

  ProcessOutput result;
  std::optional<IoError> read_error;
  std::uint8_t buf[kBufferSize];
  while (out.read >= 0 || err.read >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out.read >= 0) fds[count++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[count++] = {err.read, POLLIN, 0};
    int rc = ::poll(fds, count, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      read_error = IoError::from_errno(errno);
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      int& fd = fds[k].fd == out.read ? out.read : err.read;
      Bytes& sink = fds[k].fd == out.read ? result.stdout_bytes : result.stderr_bytes;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        sink.insert(sink.end(), buf, buf + n);
      } else if (n == 0) {
        close_fd(fd);
      } else if (errno != EINTR && errno != EAGAIN) {
        if (!read_error) read_error = IoError::from_errno(errno);
        close_fd(fd);
      }
    }
  }
  close_fd(out.read);
  close_fd(err.read);

  auto end = platform::reap(pid.value());
  if (!end.ok()) return IoError::from_errno(end.error().number);
  if (read_error) return *read_error;
  result.status = end->status;
  return result;
}

// ---- CommandChild ---------------------------------------------------------------

CommandChild::CommandChild(std::shared_ptr<detail::ChildHandle> handle, int stdin_fd)
    : handle_(std::move(handle)), input_(std::make_shared<detail::InputWriter>(stdin_fd, handle_ ? static_cast<std::uint32_t>(handle_->pid) : 0)) {}

CommandChild::CommandChild(CommandChild&& other) noexcept
    : handle_(std::move(other.handle_)), input_(std::move(other.input_)) {}

CommandChild& CommandChild::operator=(CommandChild&& other) noexcept {
  if (this != &other) {
    close_stdin();
    handle_ = std::move(other.handle_);
    input_ = std::move(other.input_);
  }
  return *this;
}

CommandChild::~CommandChild() { close_stdin(); }

void CommandChild::close_stdin() {
  if (input_) input_->close();
  input_.reset();
}

std::uint32_t CommandChild::pid() const { return handle_ ? static_cast<std::uint32_t>(handle_->pid) : 0; }

Result<void, IoError> CommandChild::kill() && {
  Result<void, IoError> result;
  if (handle_) {
    std::lock_guard lock(handle_->mutex);
    if (!handle_->reaped && ::kill(handle_->pid, SIGKILL) != 0) result = IoError::from_errno(errno);
  }
  close_stdin();
  handle_.reset();
  return result;
}

Result<void, IoError> CommandChild::write(std::string_view bytes) {
  if (!input_) return IoError::from_errno(EBADF);
  std::promise<Result<void, IoError>> written;
  auto future = written.get_future();
  input_->write(std::string(bytes), [&written](Result<void, IoError> r) { written.set_value(std::move(r)); });
  return future.get();
}

void ChildInput::write(std::string bytes, WriteDone done) const {
  if (!writer_) {
    if (done) done(IoError::from_errno(EBADF));
    return;
  }
  writer_->write(std::move(bytes), std::move(done));
}

}  // namespace folian::shell
