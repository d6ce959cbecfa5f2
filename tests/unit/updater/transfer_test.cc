// The client's bounds on a silent peer, against a loopback server paced by the
// test: a transfer that stalls before or after its headers ends with the stall
// text, a slow one that keeps moving is never cut however long it runs (the
// stall bound's time is a manual clock), and a connection that is never set up
// ends at the connect bound.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "fixtures.h"
#include "platform/clock.h"
#include "services/updater/http_client.h"

namespace {

using namespace std::chrono_literals;
using folian::platform::ManualClock;
using folian::updater::GetRequest;
using folian::updater::http_get;
using folian::updater::HttpOptions;
using folian::updater::HttpResponse;
using namespace updater_test;

// A number that one side raises and the other waits for.
class Level {
 public:
  void raise(std::size_t by = 1) {
    std::lock_guard lock(mutex_);
    value_ += by;
    cv_.notify_all();
  }
  bool reaches(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [&] { return value_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t value_ = 0;
};

HttpOptions options_on(ManualClock& clock) {
  HttpOptions o;
  o.ca_file = test_pki().ca;
  o.clock = &clock;  // the stall bound of one byte per second over 60 s, on the test's time
  return o;
}

// Counts the body bytes the client has taken in.
GetRequest counted_get(const std::string& url, Level& received) {
  GetRequest g;
  g.url = url;
  g.observer = [&received](const std::uint8_t*, std::size_t n) { received.raise(n); };
  return g;
}

TEST(HttpTransfer, AStallEndsTheTransferWithItsStage) {
  const std::string chunk(64, 'x');
  struct Case {
    const char* name;
    bool headers_first;  // the server answers its headers and a first chunk, then goes silent
    const char* stage;
  };
  for (const Case& c : {Case{"silent after the request", false, "error sending request for url ("},
                        Case{"silent after the headers and a first chunk", true, "error reading response body from url ("}}) {
    ManualClock clock;
    Level asked, received;
    std::promise<void> over;
    std::shared_future<void> client_done = over.get_future().share();
    Server server([&](const Request&) {
      asked.raise();
      if (!c.headers_first) client_done.wait();
      Reply r = text_reply(200, "OK", chunk, {{"Content-Length", "1000"}});
      r.chunked = true;  // the length above, not the body's
      r.feed = [client_done](const auto&) { client_done.wait(); };
      return r;
    });
    const std::string url = server.url("/update-manifest.json");
    auto result = std::async(std::launch::async, [&] { return http_get(options_on(clock), counted_get(url, received)); });
    ASSERT_TRUE(asked.reaches(1)) << c.name;
    if (c.headers_first) {
      ASSERT_TRUE(received.reaches(chunk.size())) << c.name;
    }
    clock.advance(60s);
    const bool ended = result.wait_for(30s) == std::future_status::ready;
    over.set_value();  // lets the server's side go in every case
    ASSERT_TRUE(ended) << c.name << ": the stall did not end the transfer";
    auto got = result.get();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.stage + url + "): the transfer stalled: less than 1 byte per second arrived for 60 seconds")
        << c.name;
  }
}

TEST(HttpTransfer, ASlowTransferThatKeepsMovingIsNeverCut) {
  // Ten minutes of the stall bound's time for 640 bytes: 64 bytes every 59 s.
  constexpr int kChunks = 10;
  const std::string chunk(64, 'y');
  ManualClock clock;
  Level received, wanted;
  Server server([&](const Request&) {
    Reply r = text_reply(200, "OK", "", {{"Content-Length", std::to_string(kChunks * chunk.size())}});
    r.chunked = true;
    r.feed = [&](const auto& send) {
      for (int i = 1; i <= kChunks; ++i) {
        if (!wanted.reaches(static_cast<std::size_t>(i)) || !send(chunk)) return;
      }
    };
    return r;
  });
  const std::string url = server.url("/archive.tar.gz");
  auto result = std::async(std::launch::async, [&] { return http_get(options_on(clock), counted_get(url, received)); });
  for (int i = 1; i <= kChunks; ++i) {
    wanted.raise();
    ASSERT_TRUE(received.reaches(i * chunk.size()));
    if (i < kChunks) clock.advance(59s);
  }
  auto got = result.get();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body.size(), kChunks * chunk.size());
}

TEST(HttpTransfer, AConnectionThatIsNeverSetUpEndsAtTheConnectBound) {
  // Listening, so TCP connects, but nobody ever answers the TLS handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/update-manifest.json";

  HttpOptions o;
  o.ca_file = test_pki().ca;
  o.connect_timeout = 200ms;
  o.stall.reset();
  GetRequest g;
  g.url = url;
  auto result = std::async(std::launch::async, [&] { return http_get(o, g); });
  // Far beyond the bound, far short of the client's own default of minutes.
  const bool ended = result.wait_for(60s) == std::future_status::ready;
  ::close(fd);  // resets the handshake if it is still waiting
  ASSERT_TRUE(ended) << "the connect bound did not end the transfer";
  auto got = result.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "error sending request for url (" + url + "): the connection was not set up within 200 ms");
}

}  // namespace
