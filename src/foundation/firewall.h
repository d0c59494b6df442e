// Windows Firewall and the other tills. A program that listens on every
// address (PHP with LAN exposure on) or binds a broadcast socket makes
// Windows ask the user, over the splash, whether to let it through; a
// standard user cannot allow it, and Cancel writes rules that block it, so
// other tills never connect. The setup's optional elevated step "Allow other
// tills on this network" adds inbound rules for this installation (named by
// firewall_rule_name, private networks only). Without them a start serves
// this till only and says which step other tills need.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/child_processes.h"
#include "foundation/install_layout.h"
#include "platform/os.h"

namespace kv {

// "Kestavion other tills {installation_key}": the name of this
// installation's inbound rules (one for its PHP, one for the program).
std::string firewall_rule_name(const Path& install_root);
// netsh's look-up of those rules: "advfirewall", "firewall", "show", "rule",
// "name={}". It exits with 0 when a rule of that name exists, with 1 when
// none does ("No rules match the specified criteria."), whatever the
// system's language.
std::vector<std::string> firewall_show_rule_args(const Path& install_root);

enum class FirewallRule { present, absent };
// What the look-up's run says: only a run that exits with 0 proves a rule.
FirewallRule firewall_rule_from_run(const std::optional<ExitCode>& exit_code);

// Whether other tills can reach this installation through the firewall:
// always on systems whose firewall never asks (everything but Windows); on
// Windows whether the rules exist (looked up once per program run).
bool other_tills_allowed(const Path& install_root, platform::OsFamily os = platform::this_os());

// The Server log's and the splash page's text when they do not.
inline constexpr std::string_view kOtherTillsNeedFirewallStep =
    "[firewall] Other tills cannot reach this one yet: run the setup's step \"Allow other tills on this network\" "
    "(it needs an administrator). Until then Kestavion serves this till only.";

}  // namespace kv
