// UDP sockets and IPv4 address text, on loopback only.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/net.h"
#include "platform/system.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

struct Ipv4Case {
  const char* text;
  std::optional<std::uint32_t> value;
};
// GoogleTest finds this by argument type when it prints a parameter. The quotes make the empty
// text and leading or trailing spaces visible in a failure.
void PrintTo(const Ipv4Case& c, std::ostream* out) {
  auto& os = *out;
  os << '"' << c.text << '"';
}

class ParseIpv4 : public ::testing::TestWithParam<Ipv4Case> {};

TEST_P(ParseIpv4, ReadsDottedDecimalOnly) {
  const auto& c = GetParam();
  auto got = parse_ipv4(c.text);
  // Stops the case on a mismatch, so that reading c.value below is valid whenever got holds an
  // address.
  ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
  if (got) {
    EXPECT_EQ(got->value, *c.value) << c.text;
    EXPECT_EQ(format_ipv4(*got), c.text);  // every accepted text reads back unchanged
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseIpv4,
    ::testing::Values(Ipv4Case{"0.0.0.0", 0u}, Ipv4Case{"127.0.0.1", 0x7f000001u},
                      Ipv4Case{"192.168.1.20", 0xc0a80114u}, Ipv4Case{"255.255.255.255", 0xffffffffu},
                      Ipv4Case{"10.0.200.9", 0x0a00c809u}, Ipv4Case{"256.1.1.1", std::nullopt},
                      Ipv4Case{"1.2.3", std::nullopt}, Ipv4Case{"1.2.3.4.5", std::nullopt},
                      Ipv4Case{"1.2.3.", std::nullopt}, Ipv4Case{".1.2.3", std::nullopt},
                      Ipv4Case{"1..2.3", std::nullopt}, Ipv4Case{"01.2.3.4", std::nullopt},
                      Ipv4Case{"1.2.3.4 ", std::nullopt}, Ipv4Case{" 1.2.3.4", std::nullopt},
                      Ipv4Case{"+1.2.3.4", std::nullopt}, Ipv4Case{"1.2.3.0004", std::nullopt},
                      Ipv4Case{"0x7f.0.0.1", std::nullopt}, Ipv4Case{"", std::nullopt},
                      Ipv4Case{"localhost", std::nullopt}));

TEST(UdpSocket, DatagramsTravelBothWaysOnLoopback) {
  // Port 0 lets the system pick a free port, so the test never collides with one in use;
  // local_endpoint() then tells which it was.
  auto a = UdpSocket::bind({Ipv4::loopback(), 0});
  auto b = UdpSocket::bind({Ipv4::loopback(), 0});
  ASSERT_TRUE(a && b);
  auto a_at = a->local_endpoint();
  auto b_at = b->local_endpoint();
  ASSERT_TRUE(a_at && b_at);
  EXPECT_EQ(a_at->addr, Ipv4::loopback());
  EXPECT_NE(a_at->port, 0);
  // Without a limit, a lost datagram would hang the test instead of failing it.
  ASSERT_TRUE(a->set_recv_timeout(5s));
  ASSERT_TRUE(b->set_recv_timeout(5s));

  // A failed send becomes 0, which differs from the 4 bytes of "ping", so errors and short sends
  // fail alike.
  ASSERT_EQ(a->send_to(*b_at, "ping").value_or(0), 4u);
  std::array<char, 64> buf{};
  auto got = b->recv_from(buf.data(), buf.size());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::string(buf.data(), got->size), "ping");
  EXPECT_EQ(got->from, *a_at);

  // The length 5 is given because a plain literal would end at the zero byte, after "po". The
  // reply goes to the sender address that b received.
  ASSERT_TRUE(b->send_to(got->from, std::string("po\0ng", 5)));
  got = a->recv_from(buf.data(), buf.size());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::string(buf.data(), got->size), std::string("po\0ng", 5));
}

TEST(UdpSocket, LongDatagramIsCutToTheBuffer) {
  auto a = UdpSocket::bind({Ipv4::loopback(), 0});
  auto b = UdpSocket::bind({Ipv4::loopback(), 0});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->set_recv_timeout(5s));
  ASSERT_TRUE(a->send_to(*b->local_endpoint(), std::string(300, 'x')));
  std::array<char, 16> buf{};
  auto got = b->recv_from(buf.data(), buf.size());
  ASSERT_TRUE(got);
  // Of the 300 bytes sent, 16 are reported: the size is what was stored, not what was sent.
  EXPECT_EQ(got->size, buf.size());
}

TEST(UdpSocket, ReceiveTimesOutWithAnError) {
  auto a = UdpSocket::bind({Ipv4::loopback(), 0});
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->set_recv_timeout(50ms));
  std::array<char, 16> buf{};
  auto t0 = mono_now();
  auto got = a->recv_from(buf.data(), buf.size());
  EXPECT_FALSE(got);
  // The bound is 10 ms under the timeout to allow for coarse timers; there is no upper bound, so a
  // loaded machine does not fail the test.
  EXPECT_GE(mono_now() - t0, 40ms);
}

TEST(UdpSocket, TakenPortCannotBeBoundAgain) {
  auto a = UdpSocket::bind({Ipv4::loopback(), 0});
  ASSERT_TRUE(a);
  auto port = a->local_endpoint()->port;
  EXPECT_FALSE(UdpSocket::bind({Ipv4::loopback(), port}));
  // The wildcard address overlaps every local address, loopback included.
  EXPECT_FALSE(UdpSocket::bind({Ipv4::any(), port}));
  // The port must be released first; the same bind was refused while a held it.
  a->close();
  EXPECT_TRUE(UdpSocket::bind({Ipv4::loopback(), port}));
}

TEST(UdpSocket, ConnectChoosesTheLocalAddressOfTheRoute) {
  auto a = UdpSocket::bind({Ipv4::any(), 0});
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->connect({Ipv4{0x7f000005u}, 9}));
  auto local = a->local_endpoint();
  ASSERT_TRUE(local);
  // The shift leaves the first octet, so whichever 127.x.x.x address the system picks passes.
  EXPECT_EQ(local->addr.value >> 24, 127u);
  EXPECT_NE(local->port, 0);
}

TEST(UdpSocket, ClosedSocketReportsErrors) {
  auto a = UdpSocket::bind({Ipv4::loopback(), 0});
  ASSERT_TRUE(a);
  UdpSocket moved = std::move(*a);
  EXPECT_FALSE(a->local_endpoint());  // NOLINT(bugprone-use-after-move): moved-from is closed
  EXPECT_TRUE(moved.local_endpoint());
  moved.close();
  EXPECT_FALSE(moved.send_to({Ipv4::loopback(), 9}, "x"));
  EXPECT_FALSE(moved.set_broadcast(true));
}

TEST(Ipv4Interfaces, ListIncludesLoopback) {
  auto list = list_ipv4_interfaces();
  auto lo = std::find_if(list.begin(), list.end(), [](const Ipv4Interface& i) { return i.loopback; });
  // Must stop here when nothing was found, since the end iterator cannot be dereferenced below.
  ASSERT_NE(lo, list.end());
  EXPECT_EQ(lo->addr, Ipv4::loopback());
  EXPECT_EQ(lo->netmask, Ipv4{0xff000000u});
  EXPECT_TRUE(lo->up);
  EXPECT_FALSE(lo->name.empty());
}

}  // namespace
}  // namespace kv::platform
