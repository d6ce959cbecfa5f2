/*
 * Runs the asset server, and the service that wraps it, over real sockets and compares the replies
 * with the fixture assets. Running starts a server on port 0 and blocks until it listens; clients
 * then connect to the port it reports. TakenPort does the reverse and occupies a port, so that a
 * bind fails on purpose. The service tests go through build_app instead, where the build sets the
 * service up and so starts the server. Several tests send consecutive requests on one connection,
 * so bytes left over from one exchange would spoil the next.
 */
#include "services/localhost/http_server.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client.h"
#include "framework/builder.h"
#include "platform/headless/headless.h"
#include "fixture.h"
#include "services/localhost/http_reply.h"
#include "services/localhost/localhost_service.h"

namespace folian::localhost {
namespace {

using folian::testing::fixture_bytes;
using folian::testing::fixture_table;
using folian::testing::get;
using folian::testing::HttpClient;
using folian::testing::HttpReply;
using Names = std::vector<std::string>;

// A started server on a port of the system's choosing.
struct Running {
  explicit Running(ServerOptions options = {},
                   std::shared_ptr<const assets::AssetTable> table = folian::testing::shared_fixture_table())
      : server(std::move(table), 0, std::move(options)) {
    // Starting does not yet give a port; the wait on the next line does. A server that fails to
    // listen yields no value and leaves port at 0, which tests can assert against.
    server.start();
    port = server.wait_until_listening().value_or(0);
  }
  AssetServer server;
  std::uint16_t port = 0;
};

// Builds the expected script independently of the server and as a string, so that it compares
// directly with a reply body.
std::string script(std::size_t size) {
  auto bytes = folian::testing::script_of_size(size);
  return {bytes.begin(), bytes.end()};
}

// One port taken by this process on every address "localhost" resolves to, so
// that no bind of the server can succeed.
struct TakenPort {
  // The first address binds port 0 and the system picks a number; later addresses then ask for
  // that same number. If the first gets 50000, the next family is bound to 50000 too. When the
  // name does not resolve, port stays 0 and the tests stop at their ASSERT_NE.
  TakenPort() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo("localhost", "0", &hints, &list) != 0) return;
    for (addrinfo* a = list; a; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (fd < 0) continue;
      sockaddr_storage addr{};
      // The address is copied into storage large enough for either family, so the port can be set
      // without writing into the resolver's list.
      std::memcpy(&addr, a->ai_addr, a->ai_addrlen);
      if (a->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
      if (a->ai_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
      // A socket that fails here is closed at once, because it never enters fds and the destructor
      // would not see it.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), a->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        continue;
      }
      if (port == 0) {
        // Binding to port 0 does not change addr, so the number the system chose has to be read
        // back from the socket.
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
      }
      fds.push_back(fd);
    }
    ::freeaddrinfo(list);
  }
  ~TakenPort() {
    for (int fd : fds) ::close(fd);
  }
  // A copy would hold the same descriptors and close them a second time.
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  std::vector<int> fds;
  std::uint16_t port = 0;
};

TEST(LocalServer, AnswersWithItsHeadersInOrderAndHeadWithoutBody) {
  Running s;
  ASSERT_NE(s.port, 0);
  // All four requests of this test share one connection, so each reply has to end exactly where
  // its framing says.
  HttpClient client(s.port);
  ASSERT_TRUE(client.connected());

  auto got = client.request(get("/index.html"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(got->header_names(), (Names{"Server", "Date", "Content-Type", "Content-Length"}));
  EXPECT_EQ(got->header("Server"), std::string(kServerToken));
  EXPECT_EQ(got->header("Content-Type"), "text/html");
  EXPECT_EQ(got->body, fixture_bytes("/index.html"));
  // The HTTP date has fixed-width fields, "Www, DD Mmm YYYY HH:MM:SS GMT", which is 29 characters
  // whatever the day.
  EXPECT_EQ(got->header("Date")->size(), 29u);

  // A HEAD reply carries the length of the body that GET would have sent, so its headers must
  // match those of the GET above although no body follows.
  auto head = client.request("HEAD /index.html HTTP/1.1\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header_names(), got->header_names());
  EXPECT_EQ(head->header("Content-Length"), got->header("Content-Length"));
  EXPECT_EQ(head->header("Content-Type"), got->header("Content-Type"));
  // No body bytes followed: the next reply on the connection parses cleanly.
  auto chunked_head = client.request("HEAD /sizes/32768.js HTTP/1.1\r\n\r\n", true);
  ASSERT_TRUE(chunked_head);
  EXPECT_EQ(chunked_head->header("Transfer-Encoding"), "chunked");
  auto after = client.request(get("/robots.txt"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, fixture_bytes("/robots.txt"));
  EXPECT_EQ(after->header("Content-Type"), "text/plain");
}

TEST(LocalServer, AnswersAnyMethodLikeGetAndReadsPastBodies) {
  Running s;
  HttpClient client(s.port);
  // The POST carries five body bytes and the PUT one three-byte chunk with its terminator. If the
  // server left them unread, they would be taken for the start of the next request line on this
  // connection.
  const std::string requests[] = {
      "POST /index.html HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
      "PUT /index.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "OPTIONS /index.html HTTP/1.1\r\n\r\n",
  };
  for (const auto& r : requests) {
    auto got = client.request(r);
    ASSERT_TRUE(got) << r;
    EXPECT_EQ(got->status, 200) << r;
    EXPECT_EQ(got->body, fixture_bytes("/index.html")) << r;
  }
  // Two requests in one write are answered in order.
  ASSERT_TRUE(client.send(get("/app.js") + get("/style.css")));
  // Both requests may reach the server in a single read, so whatever it has read beyond the first
  // head must be kept for the second reply.
  auto first = client.read_reply();
  auto second = client.read_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, fixture_bytes("/app.js"));
  EXPECT_EQ(second->body, fixture_bytes("/style.css"));
}

// For HTTP/1.1 the size decides: 32767 bytes go out with Content-Length and 32768 are chunked.
// HTTP/1.0 has no chunked coding, so the same 32768 bytes get a length there. A TE header
// overrides the size both ways: identity gives the large script a length, and an accepted chunked
// coding makes the small /app.js chunked.
TEST(LocalServer, FramesByVersionSizeAndTE) {
  Running s;
  struct Case {
    std::string request;
    const char* length;  // nullptr: chunked
    // The size of the body once any chunk framing has been removed.
    std::size_t size;
  } cases[] = {
      {get("/sizes/32767.js"), "32767", 32767},
      {get("/sizes/32768.js"), nullptr, 32768},
      {get("/empty.css"), "0", 0},
      {get("/sizes/32768.js", "HTTP/1.0", "Connection: keep-alive\r\n"), "32768", 32768},
      {get("/sizes/32768.js", "HTTP/1.1", "TE: identity\r\n"), "32768", 32768},
      {get("/app.js", "HTTP/1.1", "TE: trailers, chunked;q=0.5\r\n"), nullptr, fixture_bytes("/app.js").size()},
      {get("/big/8mib.js"), nullptr, 8u << 20},
  };
  HttpClient client(s.port);
  for (const auto& c : cases) {
    auto got = client.request(c.request);
    ASSERT_TRUE(got) << c.request;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body.size(), c.size) << c.request;
    if (c.length) {
      EXPECT_EQ(got->header("Content-Length"), c.length) << c.request;
      EXPECT_FALSE(got->header("Transfer-Encoding")) << c.request;
    } else {
      EXPECT_TRUE(got->chunked) << c.request;
      EXPECT_FALSE(got->header("Content-Length")) << c.request;
    }
    // The framing header comes last in both forms, after the headers the two have in common.
    EXPECT_EQ(got->header_names().back(), c.length ? "Content-Length" : "Transfer-Encoding");
  }
  auto exact = client.request(get("/sizes/32768.js"));
  ASSERT_TRUE(exact);
  // The loop compares sizes alone; this checks that joining the chunks gives back the right bytes
  // in the right order.
  EXPECT_EQ(exact->body, script(32768));
  EXPECT_EQ(client.request(get("/empty.css"))->header("Content-Type"), "text/css");
}

TEST(LocalServer, EndsConnectionsOnCloseAndOnPlainHttp10) {
  Running s;
  // The flag says whether the server must close after replying. HTTP/1.0 closes unless keep-alive
  // is asked for, and HTTP/1.1 stays open unless the Connection header says otherwise; a value of
  // upgrade ends it just as close does.
  const std::pair<std::string, bool> cases[] = {
      {get("/app.js", "HTTP/1.0"), true},
      {get("/sizes/32768.js", "HTTP/1.0"), true},
      {get("/app.js", "HTTP/1.1", "Connection: close\r\n"), true},
      {get("/app.js", "HTTP/1.1", "Connection: upgrade\r\n"), true},
      {get("/app.js", "HTTP/1.0", "Connection: keep-alive\r\n"), false},
      {get("/app.js"), false},
  };
  for (const auto& [request, closes] : cases) {
    HttpClient client(s.port);
    auto got = client.request(request);
    ASSERT_TRUE(got) << request;
    EXPECT_EQ(got->status, 200);
    // Replies are framed even when the connection ends afterwards, so a client can tell a complete
    // body from one cut short.
    EXPECT_TRUE(got->header("Content-Length") || got->chunked);
    if (closes) {
      EXPECT_TRUE(client.closed_by_peer()) << request;
    } else {
      // Only a second exchange on the same client proves that the connection was really kept.
      auto again = client.request(get("/robots.txt"));
      ASSERT_TRUE(again) << request;
      EXPECT_EQ(again->status, 200);
    }
  }
}

TEST(LocalServer, RefusesBadRequestsAndGoesOn) {
  Running s;
  // The oversized cases are computed from the default limits, so they stay oversized if those
  // defaults change. Neither contains the line end that would complete it, so the refusal has to
  // come from the size alone.
  const RequestLimits limits;
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"GET / HTTP/2.0\r\n\r\n", 505, "This server only supports HTTP versions 1.0 and 1.1"},
      {"GET / HTTP/1.2\r\nHost: x\r\n\r\n", 505, "This server only supports HTTP versions 1.0 and 1.1"},
      {"NONSENSE\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400, ""},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nnot hex\r\n", 400, ""},
      {"GET /" + std::string(4 * limits.max_request_line, 'a'), 414, ""},
      {"GET / HTTP/1.1\r\n" + std::string(2 * limits.max_head, 'h'), 431, ""},
  };
  for (const auto& c : cases) {
    // A refused request ends its connection, so each case needs a client of its own, and a further
    // one shows that the server still accepts and answers.
    HttpClient client(s.port);
    auto got = client.request(c.request);
    ASSERT_TRUE(got) << c.request.substr(0, 40);
    EXPECT_EQ(got->status, c.status) << c.request.substr(0, 40);
    EXPECT_EQ(got->body, c.body);
    EXPECT_TRUE(client.closed_by_peer());
    HttpClient next(s.port);
    auto fine = next.request(get("/"));
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->status, 200);
  }
  // A head that never ends is cut off at the limit rather than buffered on.
  HttpClient endless(s.port);
  ASSERT_TRUE(endless.send("GET / HTTP/1.1\r\n"));
  // Each filler line is 10 + 1000 + 2 = 1012 bytes, so the loop offers about a megabyte of headers
  // unless a send fails first.
  const std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) refused = !endless.send(filler);
  auto got = endless.read_reply();
  // Either outcome counts as cut off. A server that closes with input still unread can cause a
  // reset, and the client may then lose the 431 before reading it.
  EXPECT_TRUE(refused || (got && got->status == 431));
}

TEST(LocalServer, AnswersAsFoundNothingWith500WhenIndexIsMissing) {
  // An unknown path is normally answered with the index page. This table has no index, so the
  // fallback finds nothing and the reply is an empty 500, yet the connection stays usable for the
  // next request.
  Running s({}, folian::testing::shared_fixture_table(false));
  HttpClient client(s.port);
  auto got = client.request(get("/no/such/page"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 500);
  EXPECT_EQ(got->header("Content-Length"), "0");
  EXPECT_EQ(got->body, "");
  auto next = client.request(get("/app.js"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST(LocalServer, GoesOnWhenAPeerResetsMidReply) {
  Running s;
  for (int i = 0; i < 3; ++i) {
    HttpClient rude(s.port);
    // The reply is far larger than the few bytes read below, so the server should still be writing
    // when the reset arrives. Writing to a reset socket can raise SIGPIPE, whose default action
    // ends the process, so the polite request at the end also shows that the process survived.
    ASSERT_TRUE(rude.send(get("/big/8mib.js")));
    char some[1024];
    ASSERT_GT(::recv(rude.fd(), some, sizeof some, 0), 0);  // the reply has begun
    // Lingering switched on with a time of zero makes close discard pending data and send a reset
    // instead of an orderly end.
    linger reset{1, 0};
    ::setsockopt(rude.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    rude.close();  // an abortive close: the server's writes fail with a reset
  }
  HttpClient polite(s.port);
  auto got = polite.request(get("/app.js"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, fixture_bytes("/app.js"));
}

TEST(LocalServer, AnswersRequestsOfTwoConnectionsOneAfterTheOther) {
  // The callbacks run on the server's side while the test waits here, so mu guards both events and
  // second_sent.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> events;
  bool second_sent = false;
  ServerOptions options;
  // Waiting on the condition releases mu, so the test can set second_sent and other callbacks can
  // record events while this answer is held. The ten-second bound keeps a failure from hanging the
  // run.
  options.on_serve_begin = [&](std::string_view target) {
    std::unique_lock lock(mu);
    events.push_back("begin " + std::string(target));
    changed.notify_all();
    // The first answer is held until the second request has been sent.
    if (events.size() == 1) changed.wait_for(lock, std::chrono::seconds(10), [&] { return second_sent; });
  };
  options.on_serve_end = [&](std::string_view target) {
    std::lock_guard lock(mu);
    events.push_back("end " + std::string(target));
    changed.notify_all();
  };
  // Declared after the mutex, the condition and the vector that the callbacks capture by
  // reference, so it is destroyed before them.
  Running s(options);
  HttpClient a(s.port), b(s.port);
  ASSERT_TRUE(a.send(get("/sizes/32768.js")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !events.empty(); }));
  }
  // Sent while the first answer is held. A server that answered the two side by side could record
  // "begin /app.js" before "end /sizes/32768.js", which the final comparison rejects.
  ASSERT_TRUE(b.send(get("/app.js")));
  {
    std::lock_guard lock(mu);
    second_sent = true;
    changed.notify_all();
  }
  auto reply_a = a.read_reply();
  auto reply_b = b.read_reply();
  ASSERT_TRUE(reply_a && reply_b);
  EXPECT_EQ(reply_a->body, script(32768));
  EXPECT_EQ(reply_b->body, fixture_bytes("/app.js"));
  // The end of an answer is recorded after its bytes went out, so the client
  // can hold the reply a moment before the record exists.
  std::unique_lock lock(mu);
  // Two answers leave four events, one begin and one end each.
  changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= 4; });
  EXPECT_EQ(events, (std::vector<std::string>{"begin /sizes/32768.js", "end /sizes/32768.js", "begin /app.js",
                                              "end /app.js"}));
}

TEST(LocalServer, GrowsItsPoolForConnectionsThatFindAllThreadsBusy) {
  Running s;
  EXPECT_EQ(s.server.connection_threads(), 4u);
  std::vector<std::unique_ptr<HttpClient>> idle;
  // A completed request, unlike a bare connect, proves that a thread has taken the connection. Six
  // such connections exceed the four initial threads, and the late one needs a seventh.
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<HttpClient>(s.port));
    ASSERT_TRUE(idle.back()->request(get("/robots.txt")));  // each holds a thread from now on
  }
  HttpClient late(s.port);
  auto got = late.request(get("/app.js"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_GE(s.server.connection_threads(), 7u);
  idle.clear();
  late.close();
  // Threads beyond the first four end once their connections are gone.
  for (int i = 0; i < 200 && s.server.connection_threads() > 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above polls for up to 200 times 10 ms, about two seconds, because threads end some
  // time after their connections close.
  EXPECT_EQ(s.server.connection_threads(), 4u);
}

TEST(LocalServer, SaysSoWhenItCannotListenAndTheProgramGoesOn) {
  const TakenPort taken;
  ASSERT_NE(taken.port, 0);
  ::testing::internal::CaptureStderr();
  {
    // The inner block destroys the server before the captured text is collected.
    AssetServer server(folian::testing::shared_fixture_table(), taken.port);
    server.start();
    // Waiting must also return when the bind has failed, with an empty result instead of blocking
    // forever.
    EXPECT_FALSE(server.wait_until_listening());
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("Unable to spawn server: "), std::string::npos) << said;
  EXPECT_NE(said.find("Address already in use"), std::string::npos) << said;
}

TEST(LocalServer, StopsCleanlyWithConnectionsOpenAndRequestsInFlight) {
  for (int round = 0; round < 20; ++round) {
    Running s;
    ASSERT_NE(s.port, 0);
    HttpClient idle(s.port);
    HttpClient busy(s.port);
    ASSERT_TRUE(idle.request(get("/robots.txt")));
    ASSERT_TRUE(busy.send(get("/big/8mib.js")));  // never read: the server blocks writing
    HttpClient half(s.port);
    // The head stops inside a header line, so the server is left waiting for the rest of it.
    ASSERT_TRUE(half.send("GET /index.html HTTP/1.1\r\nHost:"));
    // The pause cycles through 0, 1 and 2 ms, so teardown begins at varying points of the server's
    // work. Nothing is asserted afterwards: a round passes when leaving the scope neither hangs
    // nor crashes.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
  }
}

// An application built, as the host builds it, with one service: the asset
// server, set up with the fixture table in the context.
Result<std::unique_ptr<App>> build_app(platform::HeadlessPlatform& platform, std::unique_ptr<PageService> service) {
  ApplicationContext ctx;
  ctx.config.product_name = "Folian";
  ctx.config.identifier = "test.folian.localhost";
  ctx.assets = folian::testing::shared_fixture_table();
  Builder builder;
  // Ownership passes to the builder here, so a test that wants to inspect the service must take
  // its raw pointer before calling.
  builder.add_service(std::move(service));
  return builder.build(std::move(ctx), platform);
}

// The service as the host registers it: built with the port alone, it finds the
// asset table in the application context when the build sets it up.
TEST(LocalhostService, ServesTheContextsTableFromItsSetUp) {
  // Declared before the app, so the platform outlives everything built on it.
  platform::HeadlessPlatform platform;
  auto service = std::make_unique<LocalhostService>(0);
  LocalhostService* localhost = service.get();
  auto app = build_app(platform, std::move(service));
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(localhost->name(), "localhost");
  EXPECT_EQ(localhost->page_script(), "");
  // The port is already known when the build returns, so no separate wait is needed.
  ASSERT_TRUE(localhost->bound_port());
  HttpClient client(*localhost->bound_port());
  auto got = client.request(get("/"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, fixture_bytes("/index.html"));
  EXPECT_FALSE(localhost->start(folian::testing::shared_fixture_table()));  // started once only
}

// Set up by the build, the server measures its deadlines with the platform's
// clock, not the machine's.
TEST(LocalhostService, ConnectionsWaitOnThePlatformsClock) {
  platform::ManualClock clock;
  platform::HeadlessPlatform platform;
  // The clock has to be in place before the build, since that is when the service is set up with
  // it.
  platform.use_clock(clock);
  auto service = std::make_unique<LocalhostService>(0);
  LocalhostService* localhost = service.get();
  auto app = build_app(platform, std::move(service));
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(localhost->bound_port());
  HttpClient client(*localhost->bound_port());
  ASSERT_TRUE(client.request(get("/robots.txt")));
  // Time on this clock moves when advance is called, so the deadline computed here equals the
  // connection's own, however long the request really took.
  const auto idle_deadline = clock.now() + kIdleTimeout;
  // Advancing before the connection has begun to wait would let it compute its deadline from the
  // later time, and that deadline would never come.
  ASSERT_TRUE(clock.await_waiter(idle_deadline));
  clock.advance(kIdleTimeout);
  EXPECT_TRUE(client.closed_by_peer());
}

TEST(LocalhostService, ABindFailureLeavesTheBuildGoingOn) {
  const TakenPort taken;
  ASSERT_NE(taken.port, 0);
  platform::HeadlessPlatform platform;
  ::testing::internal::CaptureStderr();
  // Failing to listen is reported on stderr and not as a build error, so the app is still
  // delivered.
  auto app = build_app(platform, make_localhost_service(taken.port));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(app.ok());
  EXPECT_NE(said.find("Unable to spawn server"), std::string::npos) << said;
}

}  // namespace
}  // namespace folian::localhost
