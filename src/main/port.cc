/*
 * Finds a port by trial binds and keeps the chosen one for the whole process. find_free_port puts
 * candidates to a prober, and the socket prober turns the errno of each bind into a yes or no,
 * more leniently for IPv6 than for IPv4. host_main stores the result in LOCALHOST_PORT before the
 * set-up hook reads it.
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

// An IPv6 bind that fails because this machine has no IPv6 (no such family,
// or no address of it to bind) says nothing about the port.
BindResult classify(int failure) {
  if (failure == 0) return BindResult::bound;
  // An errno not listed here, such as EADDRINUSE, counts as taken.
  return failure == EAFNOSUPPORT || failure == EPROTONOSUPPORT || failure == EADDRNOTAVAIL ? BindResult::no_family
                                                                                            : BindResult::taken;
}

bool v6_ok(int failure) { return classify(failure) != BindResult::taken; }

}  // namespace

int bind_any_address(int family, int type, std::uint16_t port, std::uint16_t* assigned) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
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
  // errno is saved now because the close below may overwrite it.
  int failure = rc == 0 ? 0 : errno;
  if (failure == 0 && type == SOCK_STREAM && ::listen(fd, 1) != 0) failure = errno;
  if (failure == 0 && assigned) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      *assigned = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    } else {
      failure = errno;
    }
  }
  ::close(fd);
  return failure;
}

SocketPortProber::SocketPortProber(BindAttempt bind) : bind_(std::move(bind)) {}

bool SocketPortProber::tcp_v6(std::uint16_t port) { return v6_ok(bind_(AF_INET6, SOCK_STREAM, port, nullptr)); }
bool SocketPortProber::tcp_v4(std::uint16_t port) { return bind_(AF_INET, SOCK_STREAM, port, nullptr) == 0; }
bool SocketPortProber::udp_v6(std::uint16_t port) { return v6_ok(bind_(AF_INET6, SOCK_DGRAM, port, nullptr)); }
bool SocketPortProber::udp_v4(std::uint16_t port) { return bind_(AF_INET, SOCK_DGRAM, port, nullptr) == 0; }

std::optional<std::uint16_t> SocketPortProber::system_assigned() {
  std::uint16_t port = 0;
  // Port 0 lets the kernel choose; when the IPv6 attempt fails, IPv4 is tried the same way.
  if (bind_(AF_INET6, SOCK_STREAM, 0, &port) == 0 && port != 0) return port;
  port = 0;
  if (bind_(AF_INET, SOCK_STREAM, 0, &port) == 0 && port != 0) return port;
  return std::nullopt;
}

UniformBelow system_uniform() {
  return [](std::uint32_t bound) -> std::uint32_t {
    std::uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = static_cast<std::uint32_t>(std::random_device{}());
    std::mt19937 gen(seed);
    // The distribution includes both ends, so a bound of 10000 gives 0 to 9999. A bound of 0 would
    // wrap round to the full 32-bit range: callers must pass at least 1.
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(gen);
  };
}

std::optional<std::uint16_t> find_free_port(PortProber& prober, const UniformBelow& uniform) {
  for (int i = 0; i < 10; ++i) {
    // The largest candidate, 15000 + 9999 = 24999, fits 16 bits, so the cast loses nothing.
    auto port = static_cast<std::uint16_t>(15000 + uniform(10000));
    if (prober.tcp_v6(port) && prober.tcp_v4(port) && prober.udp_v6(port) && prober.udp_v4(port)) return port;
  }
  for (int i = 0; i < 10; ++i) {
    auto port = prober.system_assigned();
    // The TCP bind that produced the number has already succeeded, so UDP is what remains to be
    // tested.
    if (port && prober.udp_v6(*port) && prober.udp_v4(*port)) return port;
  }
  return std::nullopt;
}

void PortCell::set(std::uint16_t port) {
  std::uint32_t expected = 0;
  // The exchange succeeds only from 0, so of two racing calls one wins and the other stops the
  // host. Port 15000 is stored as 15001, and 65535 as 65536, which needs more than 16 bits.
  if (!value_.compare_exchange_strong(expected, std::uint32_t{port} + 1))
    fatal("Port already set: " + std::to_string(port));
}

std::optional<std::uint16_t> PortCell::get() const {
  std::uint32_t v = value_.load();
  if (v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(v - 1);
}

}  // namespace folian
