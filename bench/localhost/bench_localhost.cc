// bench_localhost [rounds] [sizes|keep-alive|stalled]
//
// 1. Time per request for a 1 MiB and a 10 KiB script over the local server
//    (keep-alive, reached by the name "localhost"), against decoding the same
//    asset from the table alone. Goal for 1 MiB: the server adds at most 15 %.
// 2. Keep-alive requests per second for a small asset, against a minimal
//    loopback server that answers each request with the same reply bytes.
// 3. The same requests to a server that a peer which never reads holds a
//    stalled reply on, against a second server without that peer. Before the
//    serving thread handed such replies to their connections, the first server
//    answered nothing at all.
// A round interleaves requests with their reference one by one after a warm-up
// round; figures are medians over the rounds, and the ratios' spread is shown.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "services/localhost/http_server.h"
#include "tools/asset_packer/packer.h"

namespace {

using Clock = std::chrono::steady_clock;
using folian::assets::AssetTable;

// Script-like text that compresses about as well as minified code does.
std::vector<std::uint8_t> script_text(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"function", "return", "const", "let", "this", "props", "state", "=>", "if", "else",
                         "document", "value", "length", "map", "filter", "null", "true", "await", "async"};
  std::string text;
  while (text.size() < size) {
    text += words[rng() % (sizeof words / sizeof *words)];
    text += ' ';
    text += static_cast<char>('a' + rng() % 26);
    text += std::to_string(rng() % 1000);
    text += (rng() % 8 == 0) ? ";\n" : "(";
  }
  text.resize(size);
  return {text.begin(), text.end()};
}

int connect_localhost(std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  const int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one request and reads its whole reply (length or chunked); the body
// size. The body's bytes are received straight into one reused buffer and
// dropped, so the client's own cost stays small beside what it measures.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(connect_localhost(port)), buf_(1 << 18) {}
  // The reply's bytes exactly as received, for the echo server to send.
  std::string raw_reply(const std::string& request) {
    std::string bytes;
    capture_ = &bytes;
    fetch(request);
    capture_ = nullptr;
    return bytes;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::size_t fetch(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::abort();
    const std::string_view head = take_until("\r\n\r\n");
    std::size_t body = 0;
    if (head.find("Transfer-Encoding: chunked") != std::string_view::npos) {
      while (true) {
        const std::size_t n = std::strtoul(std::string(take_until("\r\n")).c_str(), nullptr, 16);
        skip(n + 2);
        body += n;
        if (n == 0) break;
      }
    } else {
      const auto at = head.find("Content-Length: ");
      if (at == std::string_view::npos) std::abort();
      body = std::strtoul(std::string(head.substr(at + 16)).c_str(), nullptr, 10);
      skip(body);
    }
    return body;
  }

 private:
  // The bytes up to and including the first `end`; valid until the next read.
  std::string_view take_until(std::string_view end) {
    std::size_t searched = 0;
    while (true) {
      const std::string_view have(buf_.data() + begin_, end_ - begin_);
      const auto at = have.find(end, searched);
      if (at != std::string_view::npos) {
        if (capture_) capture_->append(have.substr(0, at + end.size()));
        begin_ += at + end.size();
        return have.substr(0, at + end.size());
      }
      searched = have.size() >= end.size() ? have.size() - end.size() + 1 : 0;
      fill();
    }
  }
  void skip(std::size_t n) {
    while (true) {
      const std::size_t have = std::min(n, end_ - begin_);
      if (capture_) capture_->append(buf_.data() + begin_, have);
      begin_ += have;
      n -= have;
      if (n == 0) return;
      begin_ = end_ = 0;
      fill();
    }
  }
  void fill() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (end_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (end_ == buf_.size()) std::abort();  // a head longer than the buffer
    }
    const ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (n <= 0) std::abort();
    end_ += static_cast<std::size_t>(n);
  }
  int fd_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::string* capture_ = nullptr;
};

// The reference server: answers every request head on one connection with
// fixed bytes, and does nothing else.
class EchoServer {
 public:
  explicit EchoServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string buf;
      char chunk[4096];
      while (true) {
        const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
          buf.erase(0, end + 4);
          ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }
  std::string reply_;
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
};

// Median and spread of one figure over the rounds.
struct Spread {
  double median, p25, p75, min, max;
};

Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)]; };
  return {at(0.5), at(0.25), at(0.75), v.front(), v.back()};
}

void print_spread(const char* label, const Spread& s) {
  std::printf("  %-28s median %8.3f   quartiles %8.3f .. %-8.3f  range %8.3f .. %.3f\n", label, s.median, s.p25,
              s.p75, s.min, s.max);
}

// One round: `count` steps of each of the steps given, interleaved in blocks
// of `block` steps in turning order, so that a change of the machine's speed
// falls on all alike. Each step's figure is its median time, which a step that
// happened to be preempted does not move.
std::vector<double> interleaved_round(int count, int block, const std::vector<std::function<void()>>& steps) {
  std::vector<std::vector<double>> times(steps.size());
  for (auto& t : times) t.reserve(count);
  for (int i = 0; i * block < count; ++i) {
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const std::size_t which = (k + i) % steps.size();
      for (int j = 0; j < block; ++j) {
        const auto start = Clock::now();
        steps[which]();
        times[which].push_back(std::chrono::duration<double>(Clock::now() - start).count());
      }
    }
  }
  std::vector<double> medians;
  for (auto& t : times) medians.push_back(spread_of(std::move(t)).median);
  return medians;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
  const std::string only = argc > 2 ? argv[2] : "";  // "sizes" or "keep-alive"; both when absent
  folian::packer::PackOptions options;  // the build's own quality and window
  auto bundle = folian::packer::pack({{"/big.js", script_text(1 << 20, 1)},
                                      {"/small.js", script_text(10 << 10, 2)},
                                      {"/tiny.txt", script_text(200, 3)},
                                      {"/index.html", {'<', 'p', '>'}}},
                                     options);
  auto table = AssetTable::from_owned(std::move(*bundle));
  if (!table.ok()) return 1;

  const auto server_table = std::make_shared<const AssetTable>(std::move(*table));
  folian::localhost::AssetServer server(server_table, 0);
  server.start();
  const auto port = server.wait_until_listening();
  if (!port) return 1;
  Client client(*port);
  std::printf("%d rounds; each figure is the median over the rounds, each ratio the median of the rounds' ratios\n",
              rounds);

  struct Asset {
    const char* key;
    int iterations;  // per round
  };
  if (only.empty() || only == "sizes") {
    for (const Asset asset : {Asset{"/big.js", 40}, Asset{"/small.js", 1500}}) {
      const std::string request = std::string("GET ") + asset.key + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
      // Beside the goal's figure: the echo server sending the same reply
      // bytes, the least any server pays on top of decoding to deliver them.
      EchoServer echo(client.raw_reply(request));
      Client echo_client(echo.port());
      const std::vector<std::function<void()>> steps = {
          [&] { client.fetch(request); },
          [&] {
            if (!table->get(asset.key)) std::abort();
          },
          [&] { echo_client.fetch(request); }};
      interleaved_round(asset.iterations, 1, steps);  // warm-up: caches, free lists, the sockets' buffers
      std::vector<double> served, decoded, echoed, ratios, beyond;
      for (int r = 0; r < rounds; ++r) {
        const auto t = interleaved_round(asset.iterations, 1, steps);
        served.push_back(t[0]);
        decoded.push_back(t[1]);
        echoed.push_back(t[2]);
        ratios.push_back(t[0] / t[1]);
        beyond.push_back(t[0] / (t[1] + t[2]));
      }
      std::printf("%s: decode alone %.1f us, over the server %.1f us, echo of the reply %.1f us per request\n",
                  asset.key, spread_of(decoded).median * 1e6, spread_of(served).median * 1e6,
                  spread_of(echoed).median * 1e6);
      print_spread("server / decode", spread_of(ratios));
      print_spread("server / (decode + echo)", spread_of(beyond));
    }
  }
  if (!only.empty() && only != "keep-alive" && only != "stalled") return 0;

  // Keep-alive requests per second for a small asset against the echo server.
  const std::string request = "GET /tiny.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // The echo server sends exactly what the asset server sends for this asset.
  const std::string reply = client.raw_reply(request);
  EchoServer echo(reply);
  Client echo_client(echo.port());
  // Requests go in runs of kBlock on each connection, as a page load sends
  // them; one by one they would measure the latency of a lone request instead.
  constexpr int kRequests = 3000, kBlock = 100;
  const std::vector<std::function<void()>> steps = {[&] { client.fetch(request); },
                                                    [&] { echo_client.fetch(request); }};
  interleaved_round(kRequests, kBlock, steps);
  std::vector<double> our_rates, echo_rates, ratios;
  for (int r = 0; r < rounds; ++r) {
    const auto t = interleaved_round(kRequests, kBlock, steps);
    our_rates.push_back(1 / t[0]);
    echo_rates.push_back(1 / t[1]);
    ratios.push_back(t[1] / t[0]);
  }
  std::printf("keep-alive, %zu-byte reply: server %.0f, echo %.0f requests/s\n", reply.size(),
              spread_of(our_rates).median, spread_of(echo_rates).median);
  print_spread("server / echo", spread_of(ratios));
  if (!only.empty() && only != "stalled") return 0;

  // Two servers alike; a peer floods the first with requests for the large
  // asset and never reads, and is never dropped while the figures run.
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false;
  folian::localhost::ServerOptions held_options;
  held_options.stall_timeout = std::chrono::hours(1);
  held_options.on_rest_handed_over = [&](std::string_view) {
    std::lock_guard lock(mu);
    stalled = true;
    cv.notify_all();
  };
  folian::localhost::AssetServer held(server_table, 0, held_options), alone(server_table, 0);
  held.start();
  alone.start();
  const auto held_port = held.wait_until_listening(), alone_port = alone.wait_until_listening();
  if (!held_port || !alone_port) return 1;
  const int flood_fd = connect_localhost(*held_port);
  std::thread flood([&] {
    std::string requests;
    for (int i = 0; i < 2000; ++i) requests += "GET /big.js HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ::send(flood_fd, requests.data(), requests.size(), MSG_NOSIGNAL);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stalled; });
  }
  Client held_client(*held_port), alone_client(*alone_port);
  const std::vector<std::function<void()>> beside = {[&] { held_client.fetch(request); },
                                                     [&] { alone_client.fetch(request); }};
  interleaved_round(kRequests, kBlock, beside);
  std::vector<double> held_rates, alone_rates, held_ratios;
  for (int r = 0; r < rounds; ++r) {
    const auto t = interleaved_round(kRequests, kBlock, beside);
    held_rates.push_back(1 / t[0]);
    alone_rates.push_back(1 / t[1]);
    held_ratios.push_back(t[1] / t[0]);
  }
  std::printf("keep-alive beside a peer that never reads: %.0f, without it %.0f requests/s\n",
              spread_of(held_rates).median, spread_of(alone_rates).median);
  print_spread("with / without the peer", spread_of(held_ratios));
  ::shutdown(flood_fd, SHUT_RDWR);
  flood.join();
  ::close(flood_fd);
  return 0;
}
