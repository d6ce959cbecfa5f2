// Choosing the loopback port of a run, and the write-once cell that keeps it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace folian {

// Binds that decide whether a port is free. Each bind is closed again at once.
class PortProber {
 public:
  virtual ~PortProber() = default;
  virtual bool tcp_v6(std::uint16_t port) = 0;
  virtual bool tcp_v4(std::uint16_t port) = 0;
  virtual bool udp_v6(std::uint16_t port) = 0;
  virtual bool udp_v4(std::uint16_t port) = 0;
  // A TCP listener on port 0 (IPv6 any, else IPv4 any): the port the system assigned.
  virtual std::optional<std::uint16_t> system_assigned() = 0;
};

// One bind as the prober makes it: a socket of the family (AF_INET6, AF_INET)
// and type (SOCK_STREAM, SOCK_DGRAM) bound to the any-address on the port, a
// TCP one also listening, closed again at once. 0 when every step succeeded
// (and, when asked, the port bound in *assigned), else the errno of the step
// that failed.
using BindAttempt = std::function<int(int family, int type, std::uint16_t port, std::uint16_t* assigned)>;
int bind_any_address(int family, int type, std::uint16_t port, std::uint16_t* assigned);

// The binds on the any-addresses. On a machine without IPv6 an IPv6 bind that
// fails because the family or its address is unavailable does not make a port
// taken. Tests pass their own bind.
class SocketPortProber final : public PortProber {
 public:
  explicit SocketPortProber(BindAttempt bind = bind_any_address);
  bool tcp_v6(std::uint16_t port) override;
  bool tcp_v4(std::uint16_t port) override;
  bool udp_v6(std::uint16_t port) override;
  bool udp_v4(std::uint16_t port) override;
  std::optional<std::uint16_t> system_assigned() override;

 private:
  BindAttempt bind_;
};

// Draws a value uniformly below the bound.
using UniformBelow = std::function<std::uint32_t(std::uint32_t bound)>;
UniformBelow system_uniform();

// Ten random candidates in 15000..24999 that pass all four binds, then ten
// system-assigned ports that pass the two UDP binds; none when all twenty fail.
std::optional<std::uint16_t> find_free_port(PortProber& prober, const UniformBelow& uniform);

// The process-wide port cell: set once, read afterwards.
class PortCell {
 public:
  // A second set is a fatal stop "Port already set: <port>".
  void set(std::uint16_t port);
  std::optional<std::uint16_t> get() const;

 private:
  std::atomic<std::uint32_t> value_{0};  // 0: empty; else port + 1
};

extern PortCell LOCALHOST_PORT;

}  // namespace folian
