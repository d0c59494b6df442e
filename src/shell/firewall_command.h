// `--allow-other-tills` and `--disallow-other-tills`: the setup's step
// "Allow other tills on this network" and its undoing by the uninstaller
// (see foundation/firewall.h). Only Windows' firewall asks; on other systems
// both say so and succeed.
//
// On Windows a run without an administrator's rights asks for them: it
// starts itself again with them (the system's consent prompt), with the
// hidden option --as-administrator and the Install root, waits, and reports
// by that run's exit status. A run with --as-administrator never asks again.
#pragma once

#include <optional>
#include <string>

#include "foundation/firewall.h"
#include "foundation/install_layout.h"
#include "platform/process.h"

namespace kv {

enum class FirewallStep { allow, disallow };

// What the command tells the person who ran it, and its exit status.
std::string firewall_step_done_text(FirewallStep step, const FirewallStepDone& done, const std::string& rule_name);
std::string firewall_step_failure_text(FirewallStep step, const FirewallStepFailure& failure);
int firewall_step_exit_status(const FirewallStepFailure& failure);

// The arguments of the run with an administrator's rights.
std::vector<std::string> elevated_step_args(FirewallStep step, const Path& install_root);
// What the asking run says of that run (its exit status, or why it did not
// run), and the status it ends with.
struct ElevatedStepReport {
  int status;
  std::string text;  // for standard output when status is 0, standard error otherwise
};
ElevatedStepReport elevated_step_report(FirewallStep step,
                                        const std::expected<platform::ExitCode, platform::ElevatedRunFailure>& run,
                                        const std::string& rule_name);

// Exit status: 0 done, 4 it needs an administrator (the rights were not
// given), 1 any other failure.
int other_tills_command(FirewallStep step, const Path& install_root, bool as_administrator);

}  // namespace kv
