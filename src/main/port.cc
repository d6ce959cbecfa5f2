/*
 * Finds a port that can be bound for TCP and UDP over both IPv6 and IPv4, and keeps the chosen one
 * for the process. find_free_port draws candidates and asks a PortProber about each;
 * SocketPortProber answers by opening real sockets in try_bind and closing them again. PortCell
 * then holds one port, which setup_app reads back through LOCALHOST_PORT.
 */
#include "main/port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "framework/fatal.h"

namespace folian {

PortCell LOCALHOST_PORT;

namespace {

enum class BindResult { bound, taken, no_family };

BindResult try_bind(int family, int type, std::uint16_t port, std::uint16_t* assigned = nullptr) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  // A missing address family is told apart from other socket failures; running out of descriptors,
  // for one, counts as taken.
  if (fd < 0) return (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT) ? BindResult::no_family : BindResult::taken;
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // errno is saved at once, because close below may overwrite it before the result is chosen.
  int bind_errno = errno;
  if (rc == 0 && type == SOCK_STREAM) {
    rc = ::listen(fd, 1);
    bind_errno = errno;
  }
  if (rc == 0 && assigned) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      *assigned = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    } else {
      rc = -1;
    }
  }
  ::close(fd);
  if (rc == 0) return BindResult::bound;
  return bind_errno == EADDRNOTAVAIL || bind_errno == EAFNOSUPPORT ? BindResult::no_family : BindResult::taken;
}

bool v6_ok(BindResult r) { return r != BindResult::taken; }

}  // namespace

bool SocketPortProber::tcp_v6(std::uint16_t port) { return v6_ok(try_bind(AF_INET6, SOCK_STREAM, port)); }
bool SocketPortProber::tcp_v4(std::uint16_t port) { return try_bind(AF_INET, SOCK_STREAM, port) == BindResult::bound; }
bool SocketPortProber::udp_v6(std::uint16_t port) { return v6_ok(try_bind(AF_INET6, SOCK_DGRAM, port)); }
bool SocketPortProber::udp_v4(std::uint16_t port) { return try_bind(AF_INET, SOCK_DGRAM, port) == BindResult::bound; }

std::optional<std::uint16_t> SocketPortProber::system_assigned() {
  std::uint16_t port = 0;
  if (try_bind(AF_INET6, SOCK_STREAM, 0, &port) == BindResult::bound && port != 0) return port;
  if (try_bind(AF_INET, SOCK_STREAM, 0, &port) == BindResult::bound && port != 0) return port;
  return std::nullopt;
}

UniformBelow system_uniform() {
  return [](std::uint32_t bound) -> std::uint32_t {
    std::uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = static_cast<std::uint32_t>(std::random_device{}());
    std::mt19937 gen(seed);
    // The distribution includes both ends, hence bound - 1: a bound of 10000 gives 0..9999, which
    // find_free_port shifts to 15000..24999. The bound must not be 0, as the subtraction would
    // wrap round.
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(gen);
  };
}

std::optional<std::uint16_t> find_free_port(PortProber& prober, const UniformBelow& uniform) {
  for (int i = 0; i < 10; ++i) {
    auto port = static_cast<std::uint16_t>(15000 + uniform(10000));
    if (prober.tcp_v6(port) && prober.tcp_v4(port) && prober.udp_v6(port) && prober.udp_v4(port)) return port;
  }
  for (int i = 0; i < 10; ++i) {
    auto port = prober.system_assigned();
    // A TCP listen already succeeded inside system_assigned, so just the UDP binds remain to be
    // tried.
    if (port && prober.udp_v6(*port) && prober.udp_v4(*port)) return port;
  }
  return std::nullopt;
}

void PortCell::set(std::uint16_t port) {
  std::uint32_t expected = 0;
  // Storing port + 1 lets 0 mean empty: port 0 is kept as 1 and 65535 as 65536, which needs more
  // than 16 bits. The exchange succeeds only from 0, so of two racing calls one wins and the other
  // stops the process.
  if (!value_.compare_exchange_strong(expected, std::uint32_t{port} + 1))
    fatal("Port already set: " + std::to_string(port));
}

std::optional<std::uint16_t> PortCell::get() const {
  std::uint32_t v = value_.load();
  if (v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(v - 1);
}

}  // namespace folian
