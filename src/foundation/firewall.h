// Windows Firewall and the other tills. A program that listens on every
// address (PHP with LAN exposure on) or binds a broadcast socket makes
// Windows ask the user, over the splash, whether to let it through; a
// standard user cannot allow it, and Cancel writes rules that block it, so
// other tills never connect. The setup's optional elevated step "Allow other
// tills on this network" adds inbound rules for this installation (named by
// firewall_rule_name, private networks only); the uninstaller removes them.
// Without them a start serves this till only and says which step other
// tills need.
//
// Everything goes through netsh's "advfirewall firewall" context:
//
//   show rule name=NAME
//   add rule name=NAME dir=in action=allow program=PATH enable=yes profile=private
//   delete rule name=NAME
//
// Only the program paths come from outside (the file system), each as one
// argument of its own; they are checked first (allowed_program_text).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/child_processes.h"
#include "foundation/install_layout.h"
#include "platform/os.h"

namespace kv {

// "Kestavion other tills {installation_key}": the name of this
// installation's inbound rules (one for its PHP, one for each of its
// programs).
std::string firewall_rule_name(const Path& install_root);
// netsh's look-up of those rules: "advfirewall", "firewall", "show", "rule",
// "name={}". It exits with 0 when a rule of that name exists, with 1 when
// none does ("No rules match the specified criteria."), whatever the
// system's language.
std::vector<std::string> firewall_show_rule_args(const Path& install_root);
// Removes every rule of that name: "advfirewall", "firewall", "delete",
// "rule", "name={}".
std::vector<std::string> firewall_delete_rule_args(const Path& install_root);

// Why a program path cannot be handed to netsh.
enum class FirewallPathProblem {
  not_absolute,        // the firewall matches a program by its full path
  unusable_character,  // a double quote, '%' (the firewall expands
                       // %VARIABLE% in rule paths) or a control character
};
// The path as netsh's "program=" value: UTF-8, the system's separators.
std::expected<std::string, FirewallPathProblem> allowed_program_text(const Path& program,
                                                                     platform::OsFamily os = platform::this_os());
// One inbound allow rule of this installation for `program` (a final path),
// on private networks only: "advfirewall", "firewall", "add", "rule",
// "name={}", "dir=in", "action=allow", "program={}", "enable=yes",
// "profile=private".
std::expected<std::vector<std::string>, FirewallPathProblem> firewall_add_rule_args(
    const Path& install_root, const Path& program, platform::OsFamily os = platform::this_os());

// The program files the rules let in, before they are looked for: the
// installation's PHP, the running program and its twin beside it (the
// windowed kestavion.exe and the console kestavion-server.exe both run the
// services), each once.
std::vector<Path> other_tills_program_candidates(const Path& install_root, const Path& running_program,
                                                 platform::OsFamily os = platform::this_os());

// One run of netsh: its exit code (nullopt when it could not be started)
// and what it wrote (standard output, then standard error).
struct NetshRun {
  std::optional<ExitCode> exit_code;
  std::string output;
};
using NetshRunner = std::function<NetshRun(const std::vector<std::string>& args)>;

// The netsh program: KESTAVION_NETSH when set (a stand-in that tests
// provide), else the system's netsh.
Path netsh_program();
// Runs netsh_program() hidden, both streams captured.
NetshRun run_netsh(const std::vector<std::string>& args);

enum class FirewallRule { present, absent };
// What the look-up's run says: only a run that exits with 0 and names the
// rule proves it (the name is ours, in every language; a netsh that does
// not implement the firewall context exits with 0 and says nothing).
FirewallRule firewall_rule_from_run(const NetshRun& run, std::string_view rule_name);

// Whether other tills can reach this installation through the firewall:
// always on systems whose firewall never asks (everything but Windows); on
// Windows whether the rules exist (looked up once per program run).
bool other_tills_allowed(const Path& install_root, platform::OsFamily os = platform::this_os());

// Whether the services really face the LAN: LAN exposure on (lan_enabled)
// and the firewall letting other tills in. When the firewall would not, the
// start stays local, so that no firewall prompt shows.
bool lan_exposed(const Path& install_root);

// The step itself, and its removal. `elevated`: whether this process has an
// administrator's rights, which tells a refusal for want of them from netsh's
// other refusals (netsh's words are in the system's language).
enum class FirewallStepError {
  program_path,         // a program path netsh cannot be given (detail: the path)
  program_missing,      // the installation's PHP is not there (detail: the path)
  netsh_missing,        // netsh could not be started (detail: why)
  needs_administrator,  // netsh refused and this process is not elevated
  netsh_refused,        // netsh refused (detail: its words)
};
struct FirewallStepFailure {
  FirewallStepError error;
  std::string detail;
};
struct FirewallStepDone {
  int added = 0;           // rules added
  bool had_rules = false;  // rules of that name were there (and were removed)
};
// Adds one rule per program (final paths, the PHP first); rules of the same
// name are removed first, so a second run leaves the same rules, not twice
// as many. A failure part way removes what was added.
std::expected<FirewallStepDone, FirewallStepFailure> add_other_tills_rules(const Path& install_root,
                                                                          const std::vector<Path>& programs,
                                                                          const NetshRunner& netsh, bool elevated);
// Removes the rules of this installation; none there is success too.
std::expected<FirewallStepDone, FirewallStepFailure> remove_other_tills_rules(const Path& install_root,
                                                                             const NetshRunner& netsh, bool elevated);

// The Server log's and the splash page's text when they do not.
inline constexpr std::string_view kOtherTillsNeedFirewallStep =
    "[firewall] Other tills cannot reach this one yet: run the setup's step \"Allow other tills on this network\" "
    "(it needs an administrator). Until then Kestavion serves this till only.";

}  // namespace kv
