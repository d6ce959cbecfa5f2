// A blocking HTTP/1.x client for the server tests: it reaches the server by the
// name "localhost" and reads replies whole, decoding the chunked coding.
#pragma once

#include <netdb.h>
#include <strings.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace folian::testing {

// Headers keep their order of arrival and any duplicates; header() returns the first match. A
// status of 0 means the status line was too short to hold a code.
struct HttpReply {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // Header names compare without regard to case. The name is copied because strcasecmp needs a
  // terminated string, which a string_view does not promise.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return std::nullopt;
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
  }
};

// Holds one connection for several requests. Bytes received beyond a reply stay in buffer_ and
// begin the next one, so replies must be read in the order of the requests.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port) {
    addrinfo hints{};
    // "localhost" may resolve to IPv6 and IPv4 addresses, so both are requested and tried in turn
    // until one connects. If none does, fd_ stays -1 and connected() is false.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &list) != 0) return;
    for (addrinfo* a = list; a && fd_ < 0; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
    ::freeaddrinfo(list);
    timeval tv{10, 0};  // a test that waits this long has failed anyway
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~HttpClient() { close(); }
  // A copy would close the same descriptor twice.
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Reset so that the destructor does not close the number again after an explicit close(), when
    // it may belong to another socket.
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the test program. A send may take only part of the data, so the loop continues
      // with the rest.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one reply; a HEAD request's reply has no body whatever its headers say.
  std::optional<HttpReply> read_reply(bool head_request = false) {
    HttpReply reply;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    reply.status_line = head.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the code fills positions 9 to 11, so the line needs at least 12
    // characters.
    if (reply.status_line.size() >= 12) reply.status = std::stoi(reply.status_line.substr(9, 3));
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      // The head was cut before its blank line, so the last header has no line end and runs to the
      // end of the string.
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(": ");
      if (colon != std::string::npos) reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    if (head_request) return reply;
    if (auto te = reply.header("Transfer-Encoding"); te && *te == "chunked") {
      reply.chunked = true;
      while (true) {
        std::size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        // Chunk sizes are hexadecimal, so "1a" means 26 bytes. stoul stops at the first other
        // character, which skips a chunk extension.
        const std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
        buffer_.erase(0, eol + 2);
        // The two extra bytes are the line end after the chunk's data.
        while (buffer_.size() < size + 2)
          if (!fill()) return std::nullopt;
        reply.body += buffer_.substr(0, size);
        // Also done for the final zero-size chunk, before the break, so its closing line end is
        // not left in front of the next reply.
        buffer_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (auto length = reply.header("Content-Length")) {
      const std::size_t size = std::stoul(*length);
      while (buffer_.size() < size)
        if (!fill()) return std::nullopt;
      reply.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
    } else {
      // With neither header the body has no stated length and runs until the server closes or the
      // receive timeout passes.
      while (fill()) {
      }
      reply.body = std::move(buffer_);
      buffer_.clear();
    }
    return reply;
  }

  // True when the server has closed its side and sent nothing more.
  bool closed_by_peer() {
    if (!buffer_.empty()) return false;
    char c;
    // recv returns 0 on an orderly close and -1 on a timeout or error, which count as not closed.
    // A byte that does arrive is discarded, so no reply should be read afterwards.
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  std::optional<HttpReply> request(std::string_view raw, bool head_request = false) {
    if (!send(raw)) return std::nullopt;
    return read_reply(head_request);
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A close, an error and a timeout all look alike to the callers.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// The extra text must be whole header lines, each with its own "\r\n", because the blank line that
// ends the head follows it directly.
inline std::string get(std::string_view target, std::string_view version = "HTTP/1.1", std::string_view extra = "") {
  return "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: localhost\r\n" + std::string(extra) +
         "\r\n";
}

}  // namespace folian::testing
