// The LAN address lookup with the system's own `ipconfig`.
#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/lan_address.h"

namespace kv {
namespace {

TEST(WinLanAddress, IpconfigGivesAUsableAddressOfThisMachineOrNothing) {
  const auto from_ipconfig = ipconfig_address();
  if (!from_ipconfig) GTEST_SKIP() << "no usable IPv4 address on this machine";
  EXPECT_TRUE(is_usable_lan_address(*from_ipconfig));
  const auto interfaces = platform::list_ipv4_interfaces();
  EXPECT_TRUE(std::any_of(interfaces.begin(), interfaces.end(), [&](const platform::Ipv4Interface& i) {
    return platform::format_ipv4(i.addr) == *from_ipconfig;
  })) << *from_ipconfig;
  // The whole lookup gives a usable address too.
  const auto lan = lan_ipv4_address();
  ASSERT_TRUE(lan);
  EXPECT_TRUE(is_usable_lan_address(*lan));
}

}  // namespace
}  // namespace kv
