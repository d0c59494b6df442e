/*
 * Covers the choice of the address a server announces, from made-up input, so the machine's own
 * network has no influence. One text rule decides whether an address is usable, and the same kinds
 * of address, loopback and link-local, are passed over when choosing from an interface list or
 * from ipconfig output. The last test fixes which of these sources is consulted when the route
 * lookup does not give a good address.
 */
#include <gtest/gtest.h>

#include "discovery/lan_address.h"

namespace kv {
namespace {

using platform::Ipv4;
using platform::Ipv4Interface;

struct UsableCase {
  const char* text;
  bool usable;
};
void PrintTo(const UsableCase& c, std::ostream* out) {
  auto& os = *out;
  os << '"' << c.text << '"';
}

class UsableLanAddress : public ::testing::TestWithParam<UsableCase> {};

TEST_P(UsableLanAddress, FollowsTheRule) { EXPECT_EQ(is_usable_lan_address(GetParam().text), GetParam().usable) << GetParam().text; }

// The rule works on the text. 169.2540.1.1 passes, so the link-local check must include the dot
// after 254, and 0.0.0.0. passes, so the unspecified address is matched whole and not as a prefix.
INSTANTIATE_TEST_SUITE_P(Table, UsableLanAddress,
                         ::testing::Values(UsableCase{"192.168.1.20", true}, UsableCase{"10.0.0.1", true},
                                           UsableCase{"172.16.5.4", true}, UsableCase{"127.0.0.1", false},
                                           UsableCase{"127.1.2.3", false}, UsableCase{"169.254.10.1", false},
                                           UsableCase{"0.0.0.0", false}, UsableCase{"fe80::1", false},
                                           UsableCase{"", false},
                                           // Not validated beyond the rule: passed on as it is.
                                           UsableCase{"0.0.0.0.", true}, UsableCase{"a.b", true},
                                           UsableCase{"169.2540.1.1", true}));

// The address is a number with the first octet in the top byte: 0xc0a80114 is 192.168.1.20. The
// mask is always /24.
Ipv4Interface iface(const char* name, std::uint32_t addr, bool up = true, bool loopback = false) {
  return Ipv4Interface{name, Ipv4{addr}, Ipv4{0xffffff00u}, up, loopback};
}

TEST(FirstUsableInterfaceAddress, SkipsLoopbackDownAndLinkLocal) {
  std::vector<Ipv4Interface> list{iface("lo", 0x7f000001u, true, true), iface("eth0", 0xa9fe0102u),
                                  iface("eth1", 0x0a000005u, false), iface("wlan0", 0xc0a80114u),
                                  iface("eth2", 0x0a000006u)};
  EXPECT_EQ(first_usable_interface_address(list), "192.168.1.20");
}

TEST(FirstUsableInterfaceAddress, NothingWhenOnlyLoopbackAndLinkLocal) {
  std::vector<Ipv4Interface> list{iface("lo", 0x7f000001u, true, true), iface("eth0", 0xa9fe0102u)};
  EXPECT_EQ(first_usable_interface_address(list), std::nullopt);
  // An empty list is valid input and gives no address.
  EXPECT_EQ(first_usable_interface_address({}), std::nullopt);
}

struct IpconfigCase {
  const char* name;
  std::string output;
  std::optional<std::string> expected;
};
void PrintTo(const IpconfigCase& c, std::ostream* os) { *os << c.name; }

class AddressFromIpconfig : public ::testing::TestWithParam<IpconfigCase> {};

TEST_P(AddressFromIpconfig, TakesTheFirstUsableIpv4Line) {
  EXPECT_EQ(address_from_ipconfig(GetParam().output), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, AddressFromIpconfig,
    ::testing::Values(
        IpconfigCase{"windows_english",
                     "\r\nWindows IP Configuration\r\n\r\n\r\nEthernet adapter Ethernet:\r\n\r\n"
                     "   Connection-specific DNS Suffix  . : lan\r\n"
                     "   Link-local IPv6 Address . . . . . : fe80::1c2d:3e4f:5a6b:7c8d%12\r\n"
                     "   IPv4 Address. . . . . . . . . . . : 192.168.1.37\r\n"
                     "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n",
                     "192.168.1.37"},
        IpconfigCase{"link_local_first_then_usable",
                     "   Autoconfiguration IPv4 Address. . : 169.254.12.7\r\n"
                     "   IPv4 Address. . . . . . . . . . . : 10.0.0.9\r\n",
                     "10.0.0.9"},
        IpconfigCase{"loopback_only", "    IPv4 address. . . . . . . . . . . : 127.0.0.1\r\n", std::nullopt},
        IpconfigCase{"german_and_lower_case_word", "   IPv4-Adresse  . . . . . . . . . . : 172.16.3.4\n",
                     "172.16.3.4"},
        IpconfigCase{"ipv6_lines_ignored", "   IPv6 Address. . . : fd00::2\n   Default Gateway : 192.168.1.1\n",
                     std::nullopt},
        IpconfigCase{"taken_as_written_after_the_last_colon", "ipv4: x: 10.1.2.3 \n", "10.1.2.3"},
        IpconfigCase{"invalid_utf8_is_replaced", "\xff\xfe IPv4 \xff: 192.168.9.9\r\n", "192.168.9.9"},
        IpconfigCase{"nothing", "", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

// `ipconfig` (a console program the system starts its default way) runs
// once per start at most: after it, a route that gives only a link-local
// address is followed by the adapters' own addresses, on every later lookup.
TEST(LanFallback, IpconfigOnceThenTheAdapters) {
  using platform::OsFamily;
  // The second argument says that the route gave only a link-local address, the third that
  // ipconfig has already run.
  EXPECT_EQ(lan_fallback(OsFamily::windows, true, false), LanFallback::ipconfig);
  EXPECT_EQ(lan_fallback(OsFamily::windows, true, true), LanFallback::interfaces);
  // Without a link-local result Windows has no fallback, whether or not ipconfig has run.
  EXPECT_EQ(lan_fallback(OsFamily::windows, false, false), LanFallback::none);
  EXPECT_EQ(lan_fallback(OsFamily::windows, false, true), LanFallback::none);
  // On POSIX the second argument makes no difference: the adapters are read either way.
  EXPECT_EQ(lan_fallback(OsFamily::posix, true, false), LanFallback::interfaces);
  EXPECT_EQ(lan_fallback(OsFamily::posix, false, false), LanFallback::interfaces);
}

}  // namespace
}  // namespace kv
