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

INSTANTIATE_TEST_SUITE_P(Table, UsableLanAddress,
                         ::testing::Values(UsableCase{"192.168.1.20", true}, UsableCase{"10.0.0.1", true},
                                           UsableCase{"172.16.5.4", true}, UsableCase{"127.0.0.1", false},
                                           UsableCase{"127.1.2.3", false}, UsableCase{"169.254.10.1", false},
                                           UsableCase{"0.0.0.0", false}, UsableCase{"fe80::1", false},
                                           UsableCase{"", false},
                                           // Not validated beyond the rule: passed on as it is.
                                           UsableCase{"0.0.0.0.", true}, UsableCase{"a.b", true},
                                           UsableCase{"169.2540.1.1", true}));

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
  EXPECT_EQ(first_usable_interface_address({}), std::nullopt);
}

}  // namespace
}  // namespace kv
