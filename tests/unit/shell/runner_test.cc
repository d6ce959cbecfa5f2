/*
 * Runs real child processes through Command::spawn and Command::output and checks the events, exit
 * status, input pipe and environment that result. A typical test builds a command with helper(),
 * gives spawn a Recorder's sink, blocks in Recorder::wait() until the Terminated event and
 * compares the collected payloads. The child is the program named by SHELL_TEST_CHILD, which
 * performs the operations passed as its arguments. SIGPIPE is ignored for the whole process by the
 * fixture, so a test that changes it has to set it back.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "plugins/shell/src/child_table.h"
#include "plugins/shell/src/encoding.h"
#include "plugins/shell/src/process/command.h"
#include "plugins/shell/src/scope.h"

namespace folian::shell {
namespace {

using Kind = CommandEvent::Kind;
using namespace std::chrono_literals;

// Encodes bytes for the child's out: and err: operations, which decode pairs of digits: "a\n"
// becomes "610a". Output containing NUL can be requested this way, which a plain argument couldn't
// carry.
std::string hex(std::string_view s) {
  std::string out;
  char b[3];
  // The unsigned type matters: a negative char would be widened to a negative int, and 0xFF would
  // no longer print as "ff".
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Collects one child's events and waits for the last one. A recorder that
// takes the events moves each one out of the runner's hands; one that only
// reads them keeps a copy and leaves the event, whose byte list the runner
// then reuses for the next event of that stream.
class Recorder {
 public:
  explicit Recorder(bool takes = true) : takes_(takes) {}
  EventSink sink() {
    // The sink keeps a pointer to this Recorder, so the Recorder must stay alive until the child's
    // last event has been delivered.
    return [this](CommandEvent&& e) {
      std::lock_guard lock(mutex_);
      // Tested before closed_ is set below, so the first Terminated doesn't count as an extra
      // event but anything after it does, a second Terminated included.
      if (closed_) extra_after_end_ = true;
      if (e.kind == Kind::Terminated) closed_ = true;
      if (takes_) events_.push_back(std::move(e));
      else events_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits for Terminated (fails the test after 10 s).
  std::vector<CommandEvent> wait() {
    std::unique_lock lock(mutex_);
    // The predicate looks at closed_ first, so a Terminated that arrived before this call isn't
    // missed. On a timeout the failure is recorded and the events so far are still returned.
    bool done = cv_.wait_for(lock, 10s, [&] { return closed_; });
    EXPECT_TRUE(done) << "no Terminated event";
    return events_;
  }
  // Counts events of every kind, Terminated included, and returns false after 10 s without enough
  // of them.
  bool wait_for_output(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
  }
  std::vector<CommandEvent> snapshot() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool extra_after_end() {
    std::lock_guard lock(mutex_);
    return extra_after_end_;
  }

 private:
  const bool takes_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<CommandEvent> events_;
  // Never reset, so one Recorder serves one running child.
  bool closed_ = false;
  bool extra_after_end_ = false;
};

// Each element becomes one argument, and the child performs them from left to right. An empty list
// makes it exit with status 0 at once.
Command helper(std::vector<std::string> ops) {
  Command c(SHELL_TEST_CHILD);
  c.args(ops);
  return c;
}

// Stdout/stderr payloads of one kind, in order.
std::vector<std::string> payloads(const std::vector<CommandEvent>& events, Kind kind) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.kind == kind) out.push_back(text(e.bytes));
  return out;
}

// The count includes ".", ".." and the descriptor opendir itself uses. These extras are the same
// in each call, so only the difference between two counts means something.
int open_fds() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++count;
  closedir(d);
  return count;
}

class ShellRunner : public ::testing::Test {
 protected:
  // With the signal ignored, a write to a pipe without readers returns EPIPE; the default action
  // would end the whole test process.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }  // as the host does
};

// A sleep:150 between two out: operations gives the runner time to read the first piece before the
// second is written, which makes the split-read rows split. In "a\rb\nc\rd" the LF is found first
// and gives "a\rb\n"; the rest has no LF, so its CR gives "c\r", and "d" is delivered when the
// output ends.
TEST_F(ShellRunner, LinesArriveInOrderWithTheEndLast) {
  struct Case {
    const char* label;
    std::vector<std::string> ops;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"partial last line", {"out:" + hex("a\nb")}, {"a\n", "b"}},
      {"crlf in one read", {"out:" + hex("a\r\nb\n")}, {"a\r\n", "b\n"}},
      {"cr then end", {"out:" + hex("a\rb")}, {"a\r", "b"}},
      {"cr ends a read, lf starts the next", {"out:" + hex("a\r"), "sleep:150", "out:" + hex("\n")}, {"a\r", "\n"}},
      {"invalid utf-8 passes as bytes", {"out:" + hex("abc\xFF\nhello\xE2")}, {"abc\xFF\n", "hello\xE2"}},
      {"many lines", {"lines:1000:10"}, std::vector<std::string>(1000, "xxxxxxxxx\n")},
      // Lines that reach over the end of a read.
      {"a line split across reads", {"out:" + hex("ab"), "sleep:150", "out:" + hex("c\nd")}, {"abc\n", "d"}},
      {"utf-8 split across reads", {"out:" + hex("\xE2\x82"), "sleep:150", "out:" + hex("\xAC\n")}, {"\xE2\x82\xAC\n"}},
      {"lines longer than a read, then short ones",
       {"lines:1:20000", "lines:1:40000", "out:" + hex("z\n")},
       {std::string(19999, 'x') + "\n", std::string(39999, 'x') + "\n", "z\n"}},
      // An LF anywhere in what one read left wins over earlier CRs; once none
      // is left, CRs end the lines until the next read brings one.
      {"lf after crs, then crs", {"out:" + hex("a\rb\nc\rd")}, {"a\rb\n", "c\r", "d"}},
      {"crs, then an lf in the next read",
       {"out:" + hex("a\rb\rc"), "sleep:150", "out:" + hex("d\ne\r")},
       {"a\r", "b\r", "cd\n", "e\r"}},
  };
  // Both kinds of sink are run because the runner must cope with a byte list that was moved away
  // as well as with one it gets back still filled.
  for (bool takes : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (takes ? ", sink takes" : ", sink reads"));
      Recorder rec(takes);
      auto child = helper(c.ops).spawn(rec.sink());
      ASSERT_TRUE(child.ok()) << child.error().text();
      auto events = rec.wait();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().kind, Kind::Terminated);
      EXPECT_EQ(events.back().terminated, (TerminatedPayload{0, std::nullopt}));
      // The one event beyond the lines is Terminated, so this also rules out stray stderr or error
      // events.
      EXPECT_EQ(events.size(), c.lines.size() + 1);
      EXPECT_EQ(payloads(events, Kind::Stdout), c.lines);
      EXPECT_FALSE(rec.extra_after_end());
    }
  }
}

TEST_F(ShellRunner, PartialAndInvalidUtf8LinesThroughTheEncodings) {
  Recorder rec;
  auto child = helper({"out:" + hex("\xEF\xBB\xBF" "abc\xFF\nhello\xE2\x82")}).spawn(rec.sink());
  ASSERT_TRUE(child.ok());
  auto lines = payloads(rec.wait(), Kind::Stdout);
  ASSERT_EQ(lines.size(), 2u);
  auto strict0 = to_buffer(lines[0], OutputEncoding::utf8());
  // The first line starts with a three-byte mark followed by "abc", so the bad byte is at index 6.
  // In the second, "hello" fills indexes 0 to 4 and the unfinished sequence starts at 5.
  EXPECT_EQ(strict0.error().text(), "invalid utf-8 sequence of 1 bytes from index 6");
  auto strict1 = to_buffer(lines[1], OutputEncoding::utf8());
  EXPECT_EQ(strict1.error().text(), "incomplete utf-8 byte sequence from index 5");
  // Unlike OutputEncoding::utf8(), the encoding looked up by name doesn't fail: it drops the
  // leading mark and puts U+FFFD where bytes are invalid. The two bytes E2 82 become a single
  // U+FFFD.
  auto utf8 = output_encoding(std::string("utf-8")).value();
  EXPECT_EQ(std::get<std::string>(to_buffer(lines[0], utf8).value()), "abc\xEF\xBF\xBD\n");
  EXPECT_EQ(std::get<std::string>(to_buffer(lines[1], utf8).value()), "hello\xEF\xBF\xBD");
}

TEST_F(ShellRunner, RawChunksAreTheExactOutput) {
  std::string data;
  // The values run from 0 to 250 and repeat every 251 bytes, so NUL, CR and LF all occur, and a
  // lost or repeated block of 4096 or 8192 bytes would shift the pattern and show up.
  for (int i = 0; i < 20000; ++i) data += static_cast<char>(i % 251);
  // Written in pieces so that several reads happen.
  std::vector<std::string> ops;
  for (std::size_t off = 0; off < data.size(); off += 5000) ops.push_back("out:" + hex(data.substr(off, 5000)));
  ops.push_back("err:" + hex("e\n"));
  for (bool takes : {true, false}) {
    SCOPED_TRACE(takes ? "sink takes" : "sink reads");
    Recorder rec(takes);
    auto child = helper(ops).set_raw_output(true).spawn(rec.sink());
    ASSERT_TRUE(child.ok());
    auto events = rec.wait();
    std::string joined;
    for (const auto& chunk : payloads(events, Kind::Stdout)) {
      // Where one read ends and the next begins isn't fixed, so only the chunk limits and the
      // joined bytes are checked, not the number of chunks.
      EXPECT_LE(chunk.size(), 8192u);
      EXPECT_FALSE(chunk.empty());
      joined += chunk;
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(payloads(events, Kind::Stderr), std::vector<std::string>{"e\n"});
    EXPECT_EQ(events.back().kind, Kind::Terminated);
  }
}

// A payload holds either an exit code or a signal number, and the other member is nullopt, which
// becomes null in JSON.
TEST_F(ShellRunner, ExitCodesSignalsAndKill) {
  const std::pair<std::vector<std::string>, TerminatedPayload> cases[] = {
      {{"exit:3"}, {3, std::nullopt}},
      {{"exit:255"}, {255, std::nullopt}},
      {{"signal:15"}, {std::nullopt, 15}},
  };
  for (const auto& [ops, payload] : cases) {
    Recorder rec;
    auto child = helper(ops).spawn(rec.sink());
    ASSERT_TRUE(child.ok());
    EXPECT_EQ(rec.wait().back().terminated, payload);
  }
  EXPECT_EQ(TerminatedPayload({std::nullopt, 9}).to_json().dump(), R"({"code":null,"signal":9})");
  EXPECT_EQ(TerminatedPayload({0, std::nullopt}).to_json().dump(), R"({"code":0,"signal":null})");

  Recorder rec;
  auto child = helper({"sleep:20000"}).spawn(rec.sink());
  ASSERT_TRUE(child.ok());
  EXPECT_GT(child->pid(), 0u);
  // kill() consumes the handle. The child would sleep for 20 s, longer than wait() allows, so the
  // test passes only if the kill really ends it.
  EXPECT_TRUE(std::move(child.value()).kill().ok());
  auto events = rec.wait();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].terminated, (TerminatedPayload{std::nullopt, 9}));
}

// wait() returns only after Terminated, so the child is known to have ended; kill() then has to
// report success, not an error about a missing process.
TEST_F(ShellRunner, KillAfterTheEndSignalsNothing) {
  Recorder rec;
  auto child = helper({}).spawn(rec.sink());
  ASSERT_TRUE(child.ok());
  rec.wait();
  EXPECT_TRUE(std::move(child.value()).kill().ok());
}

TEST_F(ShellRunner, StandardInput) {
  // Written bytes reach the child; dropping the handle closes its input.
  {
    Recorder rec;
    auto child = helper({"cat"}).spawn(rec.sink());
    ASSERT_TRUE(child.ok());
    // The two writes come back as one line: "ab" has no line end, so it is held until "c\n"
    // completes it.
    ASSERT_TRUE(child->write("ab").ok());
    ASSERT_TRUE(child->write("c\n").ok());
    { CommandChild drop = std::move(child.value()); }
    // cat ends only when its input is closed, so without the drop above this would time out. Exit
    // code 0 also shows that dropping the handle doesn't kill the child.
    auto events = rec.wait();
    EXPECT_EQ(payloads(events, Kind::Stdout), std::vector<std::string>{"abc\n"});
    EXPECT_EQ(events.back().terminated.code, 0);
  }
  // A child that closed its input: the write fails with the broken pipe and the
  // process goes on.
  {
    Recorder rec;
    auto child = helper({"closein", "out:" + hex("closed\n"), "sleep:3000"}).spawn(rec.sink());
    ASSERT_TRUE(child.ok());
    // Operations run in order, so seeing "closed\n" proves that the input is already closed. A
    // write before that could succeed by landing in the pipe's buffer. The long sleep keeps the
    // process alive, so the error can't come from its exit.
    ASSERT_TRUE(rec.wait_for_output(1));
    auto w = child->write("x");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text(), "Broken pipe (os error 32)");
    EXPECT_TRUE(std::move(child.value()).kill().ok());
    rec.wait();
  }
}

TEST_F(ShellRunner, KillEndsAWriteThatNobodyWillEverRead) {
  // The test holds a read end of the child's input too, as a descendant of
  // the child could: the pipe outlives the child, and only the closing that
  // kill does can end a write that waits on it.
  Recorder rec;
  auto child = helper({"sleep:60000"}).spawn(rec.sink());
  ASSERT_TRUE(child.ok());
  const std::string input_path = "/proc/" + std::to_string(child->pid()) + "/fd/0";
  // Opening a pipe through /proc yields another read end of the same pipe. O_CLOEXEC keeps
  // programs started meanwhile from inheriting it.
  int reader = ::open(input_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << input_path;
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
  std::promise<std::string> first, second;
  auto text_of = [](const Result<void, IoError>& r) { return r.ok() ? std::string("written") : r.error().text(); };
  // This handle is separate from the child's own, so kill() can consume the child while writes are
  // still pending.
  ChildInput input = child->input();
  // 16 MiB is far more than a pipe normally holds and the child never reads, so this write can't
  // finish. The callbacks refer to the local promises, and each may run only once because a second
  // set_value would throw.
  input.write(std::string(16u << 20, 'x'), [&](Result<void, IoError> r) { first.set_value(text_of(r)); });
  // Queued behind the stuck write; it must be given an error as well instead of being left without
  // a result.
  input.write("y", [&](Result<void, IoError> r) { second.set_value(text_of(r)); });
  auto first_done = first.get_future();
  auto second_done = second.get_future();
  // Once the pipe is full the writer waits in its write.
  int queued = 0;
  // Polls for up to 2000 × 5 ms, about 10 s. FIONREAD only reports how many bytes are waiting;
  // reading them would make room and let the writer go on.
  for (int i = 0; i < 2000 && queued < capacity; ++i) {
    if (::ioctl(reader, FIONREAD, &queued) != 0) break;
    if (queued < capacity) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(queued, capacity);
  EXPECT_EQ(first_done.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(std::move(child.value()).kill().ok());
  // The outcome is stored before the reader is closed, because that close would itself end the
  // write with EPIPE and hide a kill that had failed to.
  const bool ended = first_done.wait_for(20s) == std::future_status::ready;
  ::close(reader);  // the pipe's last reader: lets a stuck write end either way
  ASSERT_TRUE(ended) << "the write outlived the kill";
  EXPECT_EQ(first_done.get(), "Broken pipe (os error 32)");
  EXPECT_EQ(second_done.get(), "Broken pipe (os error 32)");
  EXPECT_EQ(rec.wait().back().terminated.signal, 9);
}

TEST_F(ShellRunner, BrokenPipeWithoutIgnoringTheSignal) {
  // Even where SIGPIPE is at its default action, a closed input is an error
  // result and never kills the process.
  signal(SIGPIPE, SIG_DFL);
  Recorder rec;
  auto child = helper({"closein", "out:" + hex("closed\n"), "sleep:3000"}).spawn(rec.sink());
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(rec.wait_for_output(1));
  auto w = child->write("x");
  // Put back directly after the write, because the setting is process-wide and the other tests
  // rely on it.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(w.ok());
  EXPECT_TRUE(std::move(child.value()).kill().ok());
  rec.wait();
}

TEST_F(ShellRunner, StartFailuresLeaveNothingOpen) {
  int before = open_fds();
  Recorder rec;
  auto missing = Command("/nonexistent/program").spawn(rec.sink());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  auto bare = Command("no-such-program-anywhere").spawn(rec.sink());
  EXPECT_EQ(bare.error().os_error, ENOENT);
  // The program itself exists here, so ENOENT comes from the missing working folder.
  auto bad_cwd = helper({}).cwd("/nonexistent/folder").spawn(rec.sink());
  ASSERT_FALSE(bad_cwd.ok());
  EXPECT_EQ(bad_cwd.error().os_error, ENOENT);
  // The explicit length keeps the bytes after the NUL; without it the string would be just "a".
  auto nul = helper({std::string("a\0b", 3)}).spawn(rec.sink());
  EXPECT_EQ(nul.error().text(), "nul byte found in provided data");
  // Each failed start must have closed the pipes and other descriptors it opened.
  EXPECT_EQ(open_fds(), before);
}

TEST_F(ShellRunner, EnvironmentAndWorkingFolder) {
  auto run = [](Command c) {
    Recorder rec;
    auto child = std::move(c).spawn(rec.sink());
    EXPECT_TRUE(child.ok());
    return payloads(rec.wait(), Kind::Stdout);
  };
  setenv("SHELL_TEST_INHERITED", "yes", 1);
  EXPECT_EQ(run(helper({"env:SHELL_TEST_INHERITED", "env:FOO"})), (std::vector<std::string>{"yes\n", "<unset>\n"}));
  // A value given through envs() replaces the inherited one of the same name.
  EXPECT_EQ(run(helper({"env:SHELL_TEST_INHERITED", "env:FOO"}).envs({{"FOO", "bar"}, {"SHELL_TEST_INHERITED", "no"}})),
            (std::vector<std::string>{"no\n", "bar\n"}));
  EXPECT_EQ(run(helper({"envcount"}).env_clear()), std::vector<std::string>{"0\n"});
  // The order of calls counts: env_clear() drops the inherited variables and the B set before it,
  // while the A set afterwards stays, so one variable is left.
  EXPECT_EQ(run(helper({"envcount", "env:A"}).envs({{"B", "2"}}).env_clear().envs({{"A", "1"}})),
            (std::vector<std::string>{"1\n", "1\n"}));
  EXPECT_EQ(run(helper({"pwd"}).cwd("/tmp")), std::vector<std::string>{"/tmp\n"});
}

TEST_F(ShellRunner, TheEndWaitsForADescendantHoldingOutput) {
  Recorder rec;
  // The child exits at once, but the process it leaves behind keeps stdout open and writes after
  // 300 ms. Terminated must therefore wait for the end of the output, not just for the child's
  // exit.
  auto child = helper({"bg:300", "out:" + hex("first\n")}).spawn(rec.sink());
  ASSERT_TRUE(child.ok());
  auto events = rec.wait();
  EXPECT_EQ(payloads(events, Kind::Stdout), (std::vector<std::string>{"first\n", "late\n"}));
  EXPECT_EQ(events.back().kind, Kind::Terminated);
}

TEST_F(ShellRunner, ShellTextReachesTheProgramAsPlainArguments) {
  class NoFolders : public FolderResolver {
    std::optional<std::filesystem::path> folder(BaseFolder) const override { return std::nullopt; }
  } folders;
  Json entry = {{"name", "child"}, {"cmd", SHELL_TEST_CHILD}, {"args", true}};
  ShellScope scope({build_scope_allowed_command(folders, entry).value()});
  // The first element is the child's own operation, which prints each later argument in hex on its
  // own line; the expected list therefore starts at index 1. A shell in between would split,
  // expand or run these texts. The final empty argument must survive as an empty line.
  const std::vector<std::string> tricky = {"args", "; echo pwned", "a | cat", "$(id)", "`id`", "-rf", "--help",
                                           "x > /tmp/shell-test-out", "&& true", "'\"", ""};
  auto cmd = scope.prepare("child", ExecuteArgs::of(tricky));
  ASSERT_TRUE(cmd.ok());
  Recorder rec;
  auto child = std::move(cmd.value()).spawn(rec.sink());
  ASSERT_TRUE(child.ok());
  std::vector<std::string> expected;
  for (std::size_t i = 1; i < tricky.size(); ++i) expected.push_back(hex(tricky[i]) + "\n");
  EXPECT_EQ(payloads(rec.wait(), Kind::Stdout), expected);
}

TEST_F(ShellRunner, RunToCompletion) {
  // If the input stayed open, cat would wait forever and exit:3 would never be reached.
  auto out = helper({"out:" + hex("a\r\nb"), "err:" + hex("e"), "cat", "exit:3"}).output();
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(text(out->stdout_bytes), "a\r\nb");  // the input was closed at once: cat adds nothing
  EXPECT_EQ(text(out->stderr_bytes), "e");
  EXPECT_EQ(TerminatedPayload::from_wait_status(out->status), (TerminatedPayload{3, std::nullopt}));
  // A full pipe on one stream never stalls the other.
  auto big = helper({"lines:20000:50", "err:" + hex("done")}).output();
  ASSERT_TRUE(big.ok());
  // 20000 × 50 is 1,000,000 bytes, more than a pipe normally holds, and the child writes to stderr
  // only after all of it has been taken.
  EXPECT_EQ(big->stdout_bytes.size(), 20000u * 50u);
  EXPECT_EQ(text(big->stderr_bytes), "done");
  EXPECT_EQ(Command("/nonexistent").output().error().os_error, ENOENT);
}

TEST(ShellChildTable, SerialProtectsANewerChildWithTheSamePid) {
  ChildTable table;
  // A child without a process reports pid 0, the key used below. insert() returns a serial that
  // tells apart two children with the same pid.
  auto first = table.insert(CommandChild(nullptr, -1));
  auto second = table.insert(CommandChild(nullptr, -1));  // same pid: replaces the entry
  EXPECT_NE(first, second);
  EXPECT_EQ(table.size(), 1u);
  // Removing by pid alone would let the late end of the older child drop the newer one's entry.
  EXPECT_FALSE(table.remove_if_current(0, first));  // the older child's end
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.remove_if_current(0, second));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.kill(0).has_value());
  EXPECT_FALSE(table.input(0).has_value());
}

TEST_F(ShellRunner, ChildTableKillAndTakeAll) {
  ChildTable table;
  Recorder a, b;
  auto ca = helper({"sleep:20000"}).spawn(a.sink());
  auto cb = helper({"cat"}).spawn(b.sink());
  ASSERT_TRUE(ca.ok() && cb.ok());
  // The pids are read before the children are moved into the table, which is keyed by them.
  auto pid_a = ca->pid();
  auto pid_b = cb->pid();
  table.insert(std::move(ca.value()));
  table.insert(std::move(cb.value()));
  auto input = table.input(pid_b);
  ASSERT_TRUE(input.has_value());
  std::promise<bool> written;
  input->write("hi\n", [&](Result<void, IoError> r) { written.set_value(r.ok()); });
  EXPECT_TRUE(written.get_future().get());
  // The completed write only shows that the pipe took the bytes; cat's echo shows that the child
  // received them.
  ASSERT_TRUE(b.wait_for_output(1));
  auto killed = table.kill(pid_a);
  // The optional says whether the pid was in the table, the result inside it whether the kill
  // worked.
  ASSERT_TRUE(killed.has_value());
  EXPECT_TRUE(killed->ok());
  EXPECT_EQ(a.wait().back().terminated.signal, 9);
  for (auto& c : table.take_all()) EXPECT_TRUE(std::move(c).kill().ok());
  EXPECT_EQ(table.size(), 0u);
  // cat would exit with code 0 if its input were merely closed, so signal 9 shows that the kill
  // reached it.
  EXPECT_EQ(b.wait().back().terminated.signal, 9);
}

}  // namespace
}  // namespace folian::shell
