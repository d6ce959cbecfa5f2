/*
 * Tests the choice of a free port with both of its inputs scripted: random draws come from a fixed
 * list, and the binds that decide whether a port is free come from sets, a fake bind function or
 * real sockets. A draw n below 10000 stands for port 15000 + n, so expected ports can be worked
 * out by hand. After ten failed draws, up to ten system-assigned ports are tried, and what is left
 * in the fake shows how far the search got. The last test covers the cell that takes one port and
 * refuses a second.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <set>

#include "framework/fatal.h"
#include "main/port.h"

namespace folian {
namespace {

// A prober whose taken ports are given per protocol and family.
struct FakeProber final : PortProber {
  std::set<std::uint16_t> tcp6, tcp4, udp6, udp4;
  std::deque<std::uint16_t> assigned;
  // Filled by tcp_v6 alone, so its size counts the candidates put to the TCP checks.
  std::vector<std::uint16_t> asked;
  bool tcp_v6(std::uint16_t p) override { asked.push_back(p); return !tcp6.count(p); }
  bool tcp_v4(std::uint16_t p) override { return !tcp4.count(p); }
  bool udp_v6(std::uint16_t p) override { return !udp6.count(p); }
  bool udp_v4(std::uint16_t p) override { return !udp4.count(p); }
  std::optional<std::uint16_t> system_assigned() override {
    if (assigned.empty()) return std::nullopt;
    auto p = assigned.front();
    assigned.pop_front();
    return p;
  }
};

UniformBelow sequence(std::vector<std::uint32_t> values) {
  // The position sits behind a shared pointer, so copies of the returned function go on with one
  // sequence. The list wraps round and must not be empty: {1, 2} gives 1, 2, 1.
  auto state = std::make_shared<std::pair<std::vector<std::uint32_t>, std::size_t>>(std::move(values), 0);
  return [state](std::uint32_t bound) {
    EXPECT_EQ(bound, 10000u);
    auto v = state->first[state->second % state->first.size()];
    ++state->second;
    return v;
  };
}

TEST(FindFreePort, TakenOnAnyOfTheFourBindsDrawsTheNextCandidate) {
  struct Case {
    const char* name;
    std::set<std::uint16_t> FakeProber::*taken;
  };
  const Case cases[] = {
      {"TCP IPv6 only", &FakeProber::tcp6},
      {"TCP IPv4 only", &FakeProber::tcp4},
      {"UDP IPv6", &FakeProber::udp6},
      {"UDP IPv4", &FakeProber::udp4},
  };
  for (const auto& c : cases) {
    FakeProber prober;
    (prober.*c.taken).insert(15001);
    auto port = find_free_port(prober, sequence({1, 2}));
    EXPECT_EQ(port, 15002) << c.name;
  }
}

TEST(FindFreePort, FallsBackToSystemAssignedPortsThatPassTheUdpBinds) {
  FakeProber prober;
  for (std::uint32_t i = 0; i < 10; ++i) prober.tcp4.insert(static_cast<std::uint16_t>(15000 + i));
  prober.assigned = {40001, 40002};
  prober.udp4.insert(40001);  // the first assignment is taken for UDP
  auto port = find_free_port(prober, sequence({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(port, 40002);
  // Ten and not twelve: the two assigned ports did not go through tcp_v6.
  EXPECT_EQ(prober.asked.size(), 10u);
}

TEST(FindFreePort, NoneAfterTwentyAttempts) {
  FakeProber prober;
  prober.tcp6.insert(15000);
  prober.assigned.assign(12, 40000);
  prober.udp6.insert(40000);
  // The single draw repeats 15000, and each assignment then fails on UDP IPv6.
  EXPECT_EQ(find_free_port(prober, sequence({0})), std::nullopt);
  EXPECT_EQ(prober.assigned.size(), 2u);  // exactly ten system assignments tried
}

// The binds of a machine whose IPv6 binds all fail with one errno, IPv4 ones
// succeeding; the system assigns 40000 to a TCP listener on port 0.
BindAttempt ipv6_failing_with(int failure) {
  // Gives an errno, or 0 for a bind that worked; the out pointer may be null.
  return [failure](int family, int, std::uint16_t port, std::uint16_t* assigned) {
    if (family == AF_INET6) return failure;
    if (assigned) *assigned = port == 0 ? 40000 : port;
    return 0;
  };
}

TEST(FindFreePort, IPv6BindsFailingForWantOfIPv6DoNotTakeThePort) {
  struct Case {
    const char* name;
    int ipv6_failure;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"no IPv6 family", EAFNOSUPPORT, 15007},
      {"no IPv6 address", EADDRNOTAVAIL, 15007},
      {"IPv6 port in use", EADDRINUSE, std::nullopt},
      {"IPv6 bind refused", EACCES, std::nullopt},
  };
  for (const auto& c : cases) {
    SocketPortProber prober(ipv6_failing_with(c.ipv6_failure));
    EXPECT_EQ(find_free_port(prober, sequence({7})), c.port) << c.name;
  }
}

TEST(FindFreePort, RealSocketsSkipAPortHeldOnLoopbackTcp) {
  // Hold a port on TCP IPv4 and make the first candidate that port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  std::uint16_t held = 0;
  for (std::uint16_t p = 24990; p >= 15000 && !held; --p) {
    a.sin_port = htons(p);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) held = p;
  }
  ASSERT_NE(held, 0);
  SocketPortProber prober;
  EXPECT_FALSE(prober.tcp_v4(held));
  // If 24990 is held, the draws are 9990 and 9989. The neighbour may be in use on the machine too,
  // so the test asks just for a port other than the held one.
  auto port = find_free_port(prober, sequence({static_cast<std::uint32_t>(held - 15000),
                                               static_cast<std::uint32_t>(held - 15000 - 1)}));
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, held);
  ::close(fd);
}

TEST(FindFreePort, RealChoiceLiesInTheRange) {
  SocketPortProber prober;
  auto port = find_free_port(prober, system_uniform());
  ASSERT_TRUE(port.has_value());
  EXPECT_GE(*port, 15000);
  EXPECT_LE(*port, 24999);
}

TEST(PortCell, IsWrittenOnce) {
  PortCell cell;
  EXPECT_EQ(cell.get(), std::nullopt);
  cell.set(15123);
  EXPECT_EQ(cell.get(), 15123);
  try {
    // The message names the rejected value, and the first one stays in the cell.
    cell.set(15124);
    FAIL();
  } catch (const FatalStop& stop) {
    EXPECT_STREQ(stop.what(), "Port already set: 15124");
  }
  EXPECT_EQ(cell.get(), 15123);
}

}  // namespace
}  // namespace folian
