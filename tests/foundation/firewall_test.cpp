#include "foundation/firewall.h"

#include <gtest/gtest.h>

#include "foundation/runtime_env.h"

namespace kv {
namespace {

// The rules are named per installation (the setup adds them under the same
// name), and only a look-up that exits with 0 proves one: netsh's texts are
// in the system's language, its exit code is not.
TEST(Firewall, RuleNameLookUpAndItsResult) {
  const Path root = path_from_utf8("C:\\Kestavion\\Shop");
  EXPECT_EQ(firewall_rule_name(root),
            "Kestavion other tills " + installation_key(root, platform::OsFamily::windows));
  EXPECT_EQ(firewall_rule_name(root), firewall_rule_name(path_from_utf8("c:/kestavion/shop/")));
  EXPECT_NE(firewall_rule_name(root), firewall_rule_name(path_from_utf8("C:\\Kestavion\\Shop 2")));
  EXPECT_EQ(firewall_show_rule_args(root),
            (std::vector<std::string>{"advfirewall", "firewall", "show", "rule", "name=" + firewall_rule_name(root)}));
  EXPECT_EQ(firewall_rule_from_run(0u), FirewallRule::present);
  EXPECT_EQ(firewall_rule_from_run(1u), FirewallRule::absent);
  EXPECT_EQ(firewall_rule_from_run(0xC0000005u), FirewallRule::absent);
  EXPECT_EQ(firewall_rule_from_run(std::nullopt), FirewallRule::absent);  // netsh could not run
  // Only Windows asks: elsewhere nothing is looked up.
  EXPECT_TRUE(other_tills_allowed(root, platform::OsFamily::posix));
}

}  // namespace
}  // namespace kv
