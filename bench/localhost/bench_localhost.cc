// bench_localhost [rounds]
//
// 1. Time per request for a 1 MiB and a 10 KiB script over the local server
//    (keep-alive, reached by the name "localhost"), against decoding the same
//    asset from the table alone. Goal for 1 MiB: the server adds at most 15 %.
// 2. Keep-alive requests per second for a small asset, against a minimal
//    loopback server that answers each request with the same reply bytes.
// Every figure is the median of several rounds, references interleaved.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Sends one request and reads its whole reply (length or chunked); the body size.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(connect_localhost(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::size_t fetch(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::abort();
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t body = 0;
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      while (true) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) fill();
        const std::size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
        buf_.erase(0, eol + 2);
        while (buf_.size() < n + 2) fill();
        buf_.erase(0, n + 2);
        body += n;
        if (n == 0) break;
      }
    } else {
      const auto at = head.find("Content-Length: ");
      const std::size_t n = std::stoul(head.substr(at + 16));
      while (buf_.size() < n) fill();
      buf_.erase(0, n);
      body = n;
    }
    return body;
  }

 private:
  void fill() {
    char chunk[1 << 16];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) std::abort();
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
  int fd_;
  std::string buf_;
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

double seconds_per(int iterations, const std::function<void()>& step) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) step();
  return std::chrono::duration<double>(Clock::now() - start).count() / iterations;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  folian::packer::PackOptions options;  // the build's own quality and window
  auto bundle = folian::packer::pack({{"/big.js", script_text(1 << 20, 1)},
                                      {"/small.js", script_text(10 << 10, 2)},
                                      {"/tiny.txt", script_text(200, 3)},
                                      {"/index.html", {'<', 'p', '>'}}},
                                     options);
  auto table = AssetTable::from_owned(std::move(*bundle));
  if (!table.ok()) return 1;

  folian::localhost::AssetServer server(std::make_shared<const AssetTable>(std::move(*table)), 0);
  server.start();
  const auto port = server.wait_until_listening();
  if (!port) return 1;
  Client client(*port);

  struct Asset {
    const char* key;
    int iterations;
  };
  std::printf("%-10s %14s %14s %10s\n", "asset", "decode (us)", "server (us)", "ratio");
  for (const Asset asset : {Asset{"/big.js", 60}, Asset{"/small.js", 2000}}) {
    const std::string request = std::string("GET ") + asset.key + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::vector<double> decode, served, ratios;
    for (int r = 0; r < rounds; ++r) {
      const double d = seconds_per(asset.iterations, [&] {
        if (!table->get(asset.key)) std::abort();
      });
      const double s = seconds_per(asset.iterations, [&] { client.fetch(request); });
      decode.push_back(d);
      served.push_back(s);
      ratios.push_back(s / d);
    }
    std::printf("%-10s %14.1f %14.1f %10.3f\n", asset.key, median(decode) * 1e6, median(served) * 1e6,
                median(ratios));
  }

  // Keep-alive requests per second for a small asset against the echo server.
  const std::string request = "GET /tiny.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::string reply;
  {
    // The echo server sends exactly what the asset server sends for this asset.
    const int fd = connect_localhost(*port);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[4096];
    std::size_t expected = 0;
    while (true) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      reply.append(chunk, static_cast<std::size_t>(n));
      const auto end = reply.find("\r\n\r\n");
      if (end != std::string::npos && expected == 0)
        expected = end + 4 + std::stoul(reply.substr(reply.find("Content-Length: ") + 16));
      if (expected != 0 && reply.size() >= expected) break;
    }
    ::close(fd);
  }
  EchoServer echo(reply);
  Client echo_client(echo.port());
  std::vector<double> ours, theirs, ratios;
  constexpr int kRequests = 5000;
  for (int r = 0; r < rounds; ++r) {
    const double e = seconds_per(kRequests, [&] { echo_client.fetch(request); });
    const double s = seconds_per(kRequests, [&] { client.fetch(request); });
    theirs.push_back(1 / e);
    ours.push_back(1 / s);
    ratios.push_back(e / s);
  }
  std::printf("keep-alive requests/s, %zu-byte reply: server %.0f, echo %.0f, ratio %.3f\n", reply.size(),
              median(ours), median(theirs), median(ratios));
  return 0;
}
