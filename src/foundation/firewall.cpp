#include "foundation/firewall.h"

#include <map>
#include <mutex>

#include "foundation/runtime_env.h"

namespace kv {

std::string firewall_rule_name(const Path& install_root) {
  return "Kestavion other tills " + installation_key(install_root, platform::OsFamily::windows);
}

std::vector<std::string> firewall_show_rule_args(const Path& install_root) {
  return {"advfirewall", "firewall", "show", "rule", "name=" + firewall_rule_name(install_root)};
}

FirewallRule firewall_rule_from_run(const std::optional<ExitCode>& exit_code) {
  return exit_code && *exit_code == 0 ? FirewallRule::present : FirewallRule::absent;
}

bool other_tills_allowed(const Path& install_root, platform::OsFamily os) {
  if (os != platform::OsFamily::windows) return true;
  // Once per program run and installation: the rules change only through
  // the setup, and netsh takes a while to start.
  static std::mutex m;
  static std::map<std::string, bool> known;
  const std::string key = installation_key(install_root, os);
  std::lock_guard lock(m);
  if (auto it = known.find(key); it != known.end()) return it->second;
  RunOptions o;
  o.out = Stream::discard;
  o.err = Stream::discard;
  auto r = run_hidden("netsh", firewall_show_rule_args(install_root), o);
  const bool allowed =
      firewall_rule_from_run(r ? std::optional<ExitCode>(r->exit_code) : std::nullopt) == FirewallRule::present;
  known.emplace(key, allowed);
  return allowed;
}

}  // namespace kv
