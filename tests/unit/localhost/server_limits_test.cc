// What one local peer can hold of the asset server: a peer that never reads,
// a request that never ends, an idle connection, many connections at once.
// The deadlines run on a ManualClock with the real time-outs, so that a test
// moves the time past one in a step; the running host checks them once on the
// machine's time (tests/e2e/host/test_asset_server.py).
#include <gtest/gtest.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "fixture.h"
#include "platform/clock.h"
#include "services/localhost/http_server.h"

namespace folian::localhost {
namespace {

using namespace std::chrono_literals;
using folian::testing::fixture_bytes;
using folian::testing::get;
using folian::testing::HttpClient;
using Clock = std::chrono::steady_clock;
using platform::ManualClock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Options whose deadlines run on `clock`, which moves only when the test moves it.
ServerOptions options_on(ManualClock& clock) {
  ServerOptions options;
  options.clock = &clock;
  return options;
}

struct Running {
  explicit Running(ServerOptions options = {}) : server(folian::testing::shared_fixture_table(), 0, std::move(options)) {
    server.start();
    port = server.wait_until_listening().value_or(0);
  }
  AssetServer server;
  std::uint16_t port = 0;
};

// Polls until the condition holds, for `bound` at most: for states that no
// event of the server announces (a peer's TCP state, the thread count).
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds bound = 60s) {
  const auto until = Clock::now() + bound;
  while (!holds()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int tcp_state(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

// True when the server ends the connection (end of stream or a reset) within
// `bound`; what it sends before that is read and dropped.
bool closed_within(int fd, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char sink[4096];
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

// True when the connection is reset within `bound` (an error and a hang-up
// on the socket), whatever it holds unread.
bool reset_within(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, 0, 0};  // errors and hang-ups are reported whatever the events asked for
  int rc;
  while ((rc = ::poll(&p, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
  }
  return rc > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

std::string pipelined(std::string_view request, int count) {
  std::string all;
  all.reserve(request.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) all += request;
  return all;
}

// A peer that sends many requests in a row and never reads a reply; its
// sending runs on a thread of its own, since the server stops reading it too.
class NonReader {
 public:
  NonReader(std::uint16_t port, int requests) : client_(port) {
    sender_ = std::thread([this, requests] { client_.send(pipelined(get("/sizes/32767.js"), requests)); });
  }
  ~NonReader() {
    ::shutdown(client_.fd(), SHUT_RDWR);
    sender_.join();
  }
  int fd() const { return client_.fd(); }

 private:
  HttpClient client_;
  std::thread sender_;
};

// Counts the replies the serving thread left to their connection threads.
struct HandOvers {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void hook(ServerOptions& options) {
    options.on_rest_handed_over = [this](std::string_view) {
      std::lock_guard lock(mu);
      ++count;
      cv.notify_all();
    };
  }
  bool wait_first() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return count > 0; });
  }
};

TEST(ServerLimits, APeerThatNeverReadsDelaysNoOtherConnection) {
  HandOvers handed;
  ManualClock clock;  // stands still: the stalled peer stays connected for the whole test
  ServerOptions options = options_on(clock);
  handed.hook(options);
  Running s(options);
  NonReader bad(s.port, 20'000);
  // From here the socket to the bad peer is full and its reply waits: before,
  // the serving thread waited with it, and every other request behind it.
  ASSERT_TRUE(handed.wait_first());

  HttpClient normal(s.port);  // gives up after 10 s
  auto got = normal.request(get("/app.js"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, fixture_bytes("/app.js"));
  EXPECT_EQ(tcp_state(bad.fd()), TCP_ESTABLISHED) << "answered only once the bad peer was gone";
  // More than one answer gets through, on a connection of its own as on a new one.
  EXPECT_TRUE(normal.request(get("/robots.txt")));
  EXPECT_TRUE(HttpClient(s.port).request(get("/style.css")));
  EXPECT_EQ(tcp_state(bad.fd()), TCP_ESTABLISHED);
}

// Each case runs with the real time-outs on a clock that moves only when the
// test moves it: the connection must wait for the deadline of its case and no
// other, stay open until the clock reaches it and end right after.
TEST(ServerLimits, EndsConnectionsThatHoldTheServer) {
  enum class Bound { request, idle, stall };
  struct Case {
    const char* what;
    Bound bound;
    std::function<void(HttpClient&)> act;  // what the peer does before it waits
  } cases[] = {
      {"a head that never ends", Bound::request, [](HttpClient& c) { c.send("GET /index.html HTTP/1.1\r\nHost:"); }},
      {"a body shorter than its length", Bound::request,
       [](HttpClient& c) { c.send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"); }},
      {"a chunked body without its last chunk", Bound::request,
       [](HttpClient& c) { c.send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"); }},
      {"a request that ends after an answered one", Bound::request,
       [](HttpClient& c) {
         ASSERT_TRUE(c.request(get("/app.js")));
         c.send("GET / HTTP");
       }},
      {"a fresh connection that sends nothing", Bound::idle, [](HttpClient&) {}},
      {"a kept-alive connection after its answers", Bound::idle,
       [](HttpClient& c) {
         ASSERT_TRUE(c.request(get("/app.js")));
         ASSERT_TRUE(c.request(get("/robots.txt")));
       }},
      {"pipelined requests whose replies are never read", Bound::stall,
       [](HttpClient& c) { c.send(pipelined(get("/big/8mib.js"), 2)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    ServerOptions options = options_on(clock);
    HandOvers handed;
    handed.hook(options);
    Running s(options);
    HttpClient client(s.port);
    c.act(client);
    const std::chrono::milliseconds timeout = c.bound == Bound::request ? kRequestTimeout
                                              : c.bound == Bound::idle  ? kIdleTimeout
                                                                        : kStallTimeout;
    if (c.bound == Bound::stall) {
      ASSERT_TRUE(handed.wait_first());
    }
    const auto deadline = clock.now() + timeout;
    ASSERT_TRUE(clock.await_waiter(deadline)) << "waits for another deadline";
    clock.advance(timeout - 1ms);
    ASSERT_TRUE(clock.await_waiter(deadline)) << "ended before its time";
    EXPECT_EQ(tcp_state(client.fd()), TCP_ESTABLISHED);
    clock.advance(1ms);
    // The stalled reply ends with a reset; reading would be progress, so the
    // peer watches its socket for the reset instead.
    if (c.bound == Bound::stall) {
      EXPECT_TRUE(reset_within(client.fd(), 30s));
    } else {
      EXPECT_TRUE(closed_within(client.fd(), 30s));
    }
    EXPECT_TRUE(eventually([&] { return s.server.connection_threads() == 4; }));
    EXPECT_TRUE(HttpClient(s.port).request(get("/robots.txt"))) << "the server goes on";
  }
}

// A peer that sends a byte now and then makes progress all the time; neither a
// request nor the drain after a closing reply gets more time for it.
TEST(ServerLimits, APeerDribblingBytesGetsNoMoreTime) {
  {
    SCOPED_TRACE("a request");
    ManualClock clock;
    Running s(options_on(clock));
    HttpClient client(s.port);
    const auto deadline = clock.now() + kRequestTimeout;
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nX-Slow: "));
    ASSERT_TRUE(clock.await_waiter(deadline));  // the request's time runs from its first byte
    constexpr int kSteps = 10;
    for (int i = 0; i < kSteps; ++i) {
      ASSERT_TRUE(client.send("a"));
      clock.advance(kRequestTimeout / kSteps);
    }
    EXPECT_TRUE(closed_within(client.fd(), 30s));
  }
  {
    SCOPED_TRACE("after a reply that closes");
    ManualClock clock;
    Running s(options_on(clock));
    HttpClient client(s.port);
    ASSERT_TRUE(client.request(get("/app.js", "HTTP/1.1", "Connection: close\r\n")));
    const auto until = clock.now() + kStallTimeout;
    // A byte within each quiet time, sent once the server has read the one
    // before (it then waits with a deadline it had not waited with): the drain
    // never sees the peer quiet and can end only at its bound. The step never
    // lands the end of a quiet time on the bound, where the two would agree.
    constexpr auto kStep = kDrainQuietTime * 2 / 3;
    static_assert((kStallTimeout - kDrainQuietTime) % kStep != 0ms);
    while (true) {
      const auto expected = std::min(until, clock.now() + kDrainQuietTime);
      ASSERT_TRUE(clock.await_waiter(expected)) << "the drain ended early or was given more time";
      if (expected == until) break;
      clock.advance(kStep);
      ASSERT_TRUE(client.send("a"));
    }
    clock.advance(until - clock.now());
    // The stream has ended already: only the reset that answers a byte sent
    // to the closed socket shows the close.
    client.send("a");
    EXPECT_TRUE(reset_within(client.fd(), 30s));
  }
}

// A peer that reads its closing reply and sends nothing more holds its
// connection thread for the quiet time, not for the drain's bound.
TEST(ServerLimits, TheDrainAfterAClosingReplyEndsOnceThePeerIsQuiet) {
  ManualClock clock;
  Running s(options_on(clock));
  HttpClient client(s.port);
  ASSERT_TRUE(client.request(get("/app.js", "HTTP/1.1", "Connection: close\r\n")));
  const auto deadline = clock.now() + kDrainQuietTime;
  ASSERT_TRUE(clock.await_waiter(deadline));
  clock.advance(kDrainQuietTime - 1ms);
  ASSERT_TRUE(clock.await_waiter(deadline)) << "ended before its time";
  clock.advance(1ms);
  client.send("a");  // answered with a reset once the server has closed
  EXPECT_TRUE(reset_within(client.fd(), 30s));
}

TEST(ServerLimits, AKeptAliveConnectionWaitsTheIdleTimeNotTheRequestTime) {
  ManualClock clock;
  Running s(options_on(clock));
  HttpClient client(s.port);
  ASSERT_TRUE(client.request(get("/app.js")));
  const auto idle_deadline = clock.now() + kIdleTimeout;
  ASSERT_TRUE(clock.await_waiter(idle_deadline));
  // Longer than a request may take, shorter than the idle time.
  clock.advance(5 * kRequestTimeout);
  ASSERT_TRUE(clock.await_waiter(idle_deadline));
  auto again = client.request(get("/robots.txt"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, fixture_bytes("/robots.txt"));
}

std::size_t allocated_bytes() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(ServerLimits, AnOpenConnectionKeepsNoBodyOfAReplyItSent) {
  Running s;
  HttpClient client(s.port);
  ASSERT_TRUE(client.request(get("/app.js")));
  const std::size_t before = allocated_bytes();
  {
    auto big = client.request(get("/big/8mib.js"));
    ASSERT_TRUE(big);
    ASSERT_EQ(big->body.size(), 8u << 20);
  }
  // The connection stays open; once its reply went out, its 8 MiB are freed.
  EXPECT_TRUE(eventually([&] { return allocated_bytes() < before + (1u << 20); }))
      << allocated_bytes() - before << " bytes more than before";
  EXPECT_TRUE(client.request(get("/robots.txt")));
}

// Connections that wait to be accepted on the listening socket of this port:
// for a listening socket the system's table shows them as its receive queue.
int listen_queue(std::uint16_t port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues;
      row >> slot >> local >> remote >> state >> queues;
      if (state != "0A" || std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16) != port) continue;
      return static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
  }
  return -1;
}

TEST(ServerLimits, ConnectionsBeyondTheThreadBoundWaitInTheListenQueue) {
  ServerOptions options;
  options.initial_connection_threads = 2;
  options.max_connection_threads = 3;
  Running s(options);
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<HttpClient>(s.port));
    ASSERT_TRUE(clients.back()->send(get("/robots.txt")));  // keeps its connection open afterwards
  }
  std::vector<bool> answered(clients.size(), false);
  // The connections whose answer has come, waiting for `want` of them.
  auto wait_answers = [&](std::size_t want) {
    std::size_t have = 0;
    const auto until = Clock::now() + 30s;
    while (true) {
      have = 0;
      std::vector<pollfd> fds;
      for (auto& c : clients) fds.push_back({c ? c->fd() : -1, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 10);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (!answered[i] && (fds[i].revents & POLLIN)) {
          ASSERT_TRUE(clients[i]->read_reply());
          answered[i] = true;
        }
        have += answered[i] ? 1 : 0;
      }
      if (have >= want || Clock::now() >= until) break;
    }
    EXPECT_EQ(have, want);
  };
  wait_answers(3);
  EXPECT_EQ(s.server.connection_threads(), 3u);
  EXPECT_EQ(listen_queue(s.port), 2) << "not accepted: the queue is the system's, not the server's";
  // Nothing reaches the other two while the three stay open.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (answered[i]) continue;
    pollfd p{clients[i]->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
  }
  // Each connection that ends makes room for one that waited.
  for (std::size_t want = 4; want <= 5; ++want) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (answered[i] && clients[i]) {
        clients[i].reset();
        break;
      }
    }
    wait_answers(want);
    EXPECT_LE(s.server.connection_threads(), 3u);
  }
}

TEST(ServerLimits, AnswersTwoHundredPipelinedRequestsInOrder) {
  Running s;
  // Replies that differ, some too large for the socket, so that a rest left to
  // the connection thread would show if it went out after the next reply.
  const std::vector<std::string> targets = {"/app.js", "/robots.txt", "/big/8mib.js", "/style.css",
                                            "/sizes/32768.js", "/images/dot.png", "/icon.svg", "/"};
  std::string requests;
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    const std::string& target = targets[static_cast<std::size_t>(i * 7 + i / 8) % targets.size()];
    if (target == "/big/8mib.js" && i % 3 != 0) continue;
    requests += get(target);
    expected.push_back(target);
  }
  while (expected.size() < 200) {
    requests += get("/robots.txt");
    expected.emplace_back("/robots.txt");
  }
  HttpClient client(s.port);
  std::thread sender([&] { client.send(requests); });
  std::size_t got = 0;
  for (const auto& target : expected) {
    auto reply = client.read_reply();
    if (!reply) break;
    if (target == "/big/8mib.js" || target == "/sizes/32768.js") {
      // Generated scripts: a size of their own and the script's start.
      EXPECT_EQ(reply->body.size(), target == "/big/8mib.js" ? 8u << 20 : 32768u) << got;
      EXPECT_EQ(reply->body.substr(0, 2), "//") << got;
    } else {
      EXPECT_EQ(reply->body, fixture_bytes(target == "/" ? "/index.html" : target)) << got << " " << target;
    }
    ++got;
  }
  sender.join();
  EXPECT_EQ(got, 200u);
}

// --- threads and memory --------------------------------------------------------

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// VmSize of this process in KiB: every mapping, thread stacks included.
std::size_t mapped_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7));
  return 0;
}

// The C library keeps for good what the first threads that run at once make:
// a malloc arena for each (up to its limit) and a cache of stacks. Threads of
// the test's own make them first, so that what the server leaves is its own.
void make_what_the_c_library_keeps(int threads) {
  std::latch all_running(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      auto held = std::make_unique<char[]>(64);
      held[0] = 1;
      all_running.arrive_and_wait();
    });
  for (auto& t : pool) t.join();
}

int connect_to(const sockaddr_storage& addr, socklen_t len) {
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ServerLimits, ThreadsAndMappedMemoryReturnAfterThreeThousandIdleConnections) {
  Running s;  // the real bounds
  ASSERT_NE(s.port, 0);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  ASSERT_EQ(::getaddrinfo("localhost", std::to_string(s.port).c_str(), &hints, &list), 0);
  // The server listens on the first address of the list that it could bind.
  sockaddr_storage addr{};
  socklen_t len = 0;
  for (addrinfo* a = list; a && len == 0; a = a->ai_next) {
    const int probe = connect_to(*reinterpret_cast<sockaddr_storage*>(a->ai_addr), a->ai_addrlen);
    if (probe < 0) continue;
    ::close(probe);
    std::memcpy(&addr, a->ai_addr, a->ai_addrlen);
    len = a->ai_addrlen;
  }
  ::freeaddrinfo(list);
  ASSERT_NE(len, 0u);
  ASSERT_TRUE(eventually([&] { return s.server.connection_threads() == 4; }));
  // After the server's own threads took their stacks, some from the cache.
  make_what_the_c_library_keeps(static_cast<int>(kMaxConnectionThreads) + 64);

  const std::size_t threads_at_start = thread_count();
  const std::size_t mapped_at_start = mapped_kib();
  std::vector<int> idle;
  for (int i = 0; i < 3000; ++i) {
    const int fd = connect_to(addr, len);
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
    idle.push_back(fd);
  }
  // The pool stops at its bound; the rest wait in the listen queue.
  EXPECT_TRUE(eventually([&] { return s.server.connection_threads() == kMaxConnectionThreads; }));
  EXPECT_EQ(thread_count(), threads_at_start + kMaxConnectionThreads - 4);
  for (int fd : idle) ::close(fd);

  EXPECT_TRUE(eventually([&] { return thread_count() == threads_at_start; }))
      << thread_count() << " threads, " << threads_at_start << " at the start";
  // The address sanitizer's allocator maps memory of its own as it goes.
  if (!kAddressSanitizer) {
    EXPECT_TRUE(eventually([&] { return mapped_kib() <= mapped_at_start; }))
        << mapped_kib() << " KiB mapped, " << mapped_at_start << " KiB at the start";
  }
  EXPECT_TRUE(HttpClient(s.port).request(get("/robots.txt")));
}

}  // namespace
}  // namespace folian::localhost
