/*
 * Builds netsh argument lists for this installation's inbound rules, runs them and reads the
 * answers. One name derived from the Install root ties look-up, adding and deletion together, so a
 * change to it would orphan rules already made. Adding checks every path, looks the name up,
 * deletes what it finds and then adds one rule per program; removal uses the same look-up and
 * deletion. Both take the netsh runner as a parameter, while other_tills_allowed starts netsh
 * itself and remembers the answer for the rest of the process.
 */
#include "foundation/firewall.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "foundation/runtime_env.h"
#include "platform/system.h"

namespace kv {

namespace {

// Copies the UTF-8 bytes into a plain string, whatever the system's code page is.
std::string utf8_text(const Path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A full path as the system writes one: "X:\..." or "\\server\share\..." on
// Windows (never a device path "\\?\" or "\\.\"), "/..." elsewhere.
bool is_full_path_text(std::string_view t, platform::OsFamily os) {
  if (os != platform::OsFamily::windows) return t.starts_with('/');
  if (t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && t[2] == '\\') return true;
  // The third character tells a share from the rest: "\\server\share" passes, while "\\?\C:\x",
  // "\\.\x" and a third backslash do not.
  return t.size() >= 3 && t.starts_with("\\\\") && t[2] != '?' && t[2] != '.' && t[2] != '\\';
}

// What netsh said, for a message: its output without the blank lines.
std::string netsh_words(const NetshRun& r) {
  // Joins the remaining lines with single spaces, so "\r\nAccess denied.\r\n\r\n" becomes "Access
  // denied." and fits on one log line.
  std::string out;
  std::size_t start = 0;
  while (start < r.output.size()) {
    std::size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    std::string line = r.output.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) out += (out.empty() ? "" : " ") + line;
    start = end + 1;
  }
  // A silent netsh still leaves something to show, such as "exit code 1".
  if (out.empty()) out = "exit code " + std::to_string(r.exit_code.value_or(0));
  return out;
}

// The order of the tests matters: without an exit code netsh never ran, so the output holds the
// start error and the rights of this process explain nothing.
FirewallStepFailure refusal(const NetshRun& r, bool elevated) {
  if (!r.exit_code) return {FirewallStepError::netsh_missing, r.output};
  if (!elevated) return {FirewallStepError::needs_administrator, netsh_words(r)};
  return {FirewallStepError::netsh_refused, netsh_words(r)};
}

}  // namespace

std::string firewall_rule_name(const Path& install_root) {
  // The key is always made the Windows way, so the name does not depend on the system this runs
  // on.
  return "Kestavion other tills " + installation_key(install_root, platform::OsFamily::windows);
}

std::vector<std::string> firewall_show_rule_args(const Path& install_root) {
  return {"advfirewall", "firewall", "show", "rule", "name=" + firewall_rule_name(install_root)};
}

std::vector<std::string> firewall_delete_rule_args(const Path& install_root) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + firewall_rule_name(install_root)};
}

std::expected<std::string, FirewallPathProblem> allowed_program_text(const Path& program, platform::OsFamily os) {
  std::string t = utf8_text(program);
  // Must come before the full path test, which accepts backslashes only: "C:/shop/php/php.exe"
  // becomes "C:\shop\php\php.exe" and passes.
  if (os == platform::OsFamily::windows) std::replace(t.begin(), t.end(), '/', '\\');
  // Unsigned, because the bytes of non-ASCII letters would be negative in a signed char and count
  // as control characters.
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7F || c == '"' || c == '%') return std::unexpected(FirewallPathProblem::unusable_character);
  if (!is_full_path_text(t, os)) return std::unexpected(FirewallPathProblem::not_absolute);
  return t;
}

std::expected<std::vector<std::string>, FirewallPathProblem> firewall_add_rule_args(const Path& install_root,
                                                                                    const Path& program,
                                                                                    platform::OsFamily os) {
  auto text = allowed_program_text(program, os);
  if (!text) return std::unexpected(text.error());
  return std::vector<std::string>{"advfirewall", "firewall",   "add",         "rule",
                                  "name=" + firewall_rule_name(install_root),
                                  "dir=in",      "action=allow", "program=" + *text,
                                  "enable=yes",  "profile=private"};
}

std::vector<Path> other_tills_program_candidates(const Path& install_root, const Path& running_program,
                                                 platform::OsFamily os) {
  const std::string suffix(platform::executable_suffix(os));
  std::vector<Path> out{install_root / "php" / ("php" + suffix), running_program};
  const std::string windowed = "kestavion" + suffix;
  const std::string console = "kestavion-server" + suffix;
  // The program's folder and name as that system writes them (a Windows
  // path read here elsewhere is one name).
  const std::string text = utf8_text(running_program);
  // "C:\shop\kestavion.exe" splits into the folder "C:\shop\" and the name "kestavion.exe". The
  // folder keeps its separator so that the twin's name can simply be appended; without any
  // separator the folder is empty.
  const auto cut = os == platform::OsFamily::windows ? text.find_last_of("\\/") : text.find_last_of('/');
  const std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
  const std::string folder = cut == std::string::npos ? std::string() : text.substr(0, cut + 1);
  // Windows file names ignore case, so "Kestavion.EXE" must still find its twin. Only ASCII
  // letters are folded, which is enough for the two fixed names compared here.
  auto same = [&](const std::string& a, const std::string& b) {
    if (os != platform::OsFamily::windows) return a == b;
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      return low(x) == low(y);
    });
  };
  // At most one of these two tests holds, since the names differ. A program under another name
  // gets no twin and the list stays at two entries.
  if (same(name, windowed)) out.push_back(path_from_utf8(folder + console));
  if (same(name, console)) out.push_back(path_from_utf8(folder + windowed));
  return out;
}

Path netsh_program() {
  if (auto hook = platform::env_text("KESTAVION_NETSH"); hook && !hook->empty()) return path_from_utf8(*hook);
  return Path("netsh");
}

NetshRun run_netsh(const std::vector<std::string>& args) {
  auto r = run_hidden(netsh_program(), args);
  // The start error travels in the output field, where refusal() picks it up as the detail.
  if (!r) return {std::nullopt, r.error()};
  return {r->exit_code, r->out + r->err};
}

FirewallRule firewall_rule_from_run(const NetshRun& run, std::string_view rule_name) {
  // find() with an empty name would match at position 0 in every output, so an empty name is ruled
  // out first.
  const bool named = !rule_name.empty() && run.output.find(rule_name) != std::string::npos;
  return run.exit_code && *run.exit_code == 0 && named ? FirewallRule::present : FirewallRule::absent;
}

bool other_tills_allowed(const Path& install_root, platform::OsFamily os) {
  if (os != platform::OsFamily::windows) return true;
  // Once per program run and installation: the rules change only through
  // the setup, and netsh takes a while to start.
  static std::mutex m;
  static std::map<std::string, bool> known;
  const std::string key = installation_key(install_root, os);
  // Held while netsh runs, so a second caller waits for the first answer and does not start
  // another netsh.
  std::lock_guard lock(m);
  if (auto it = known.find(key); it != known.end()) return it->second;
  const bool allowed = firewall_rule_from_run(run_netsh(firewall_show_rule_args(install_root)),
                                              firewall_rule_name(install_root)) == FirewallRule::present;
  // Every answer is kept, also the "no" from a run that could not start. Rules added later in the
  // same process do not change it.
  known.emplace(key, allowed);
  return allowed;
}

std::expected<FirewallStepDone, FirewallStepFailure> add_other_tills_rules(const Path& install_root,
                                                                          const std::vector<Path>& programs,
                                                                          const NetshRunner& netsh, bool elevated) {
  // Every argument list first: nothing changes when one path cannot be given.
  std::vector<std::vector<std::string>> adds;
  // A bad third path therefore returns before netsh has run at all, with the existing rules still
  // in place.
  for (const auto& p : programs) {
    auto args = firewall_add_rule_args(install_root, p);
    if (!args) return std::unexpected(FirewallStepFailure{FirewallStepError::program_path, utf8_text(p)});
    adds.push_back(std::move(*args));
  }
  FirewallStepDone done;
  const NetshRun show = netsh(firewall_show_rule_args(install_root));
  if (!show.exit_code) return std::unexpected(refusal(show, elevated));
  // Deletion runs only after the name was found, so a non-zero exit from it can be taken as a
  // refusal and not as "nothing to delete".
  if (firewall_rule_from_run(show, firewall_rule_name(install_root)) == FirewallRule::present) {
    done.had_rules = true;
    const NetshRun del = netsh(firewall_delete_rule_args(install_root));
    // An empty exit code also differs from 0, so a netsh that could not start ends up here as
    // well; refusal() tells the two apart.
    if (del.exit_code != 0u) return std::unexpected(refusal(del, elevated));
  }
  for (const auto& args : adds) {
    const NetshRun add = netsh(args);
    if (add.exit_code != 0u) {
      // All rules share one name, so a single deletion undoes every earlier add. Its result is
      // dropped because the caller needs to hear of the add that failed.
      if (done.added > 0) (void)netsh(firewall_delete_rule_args(install_root));
      return std::unexpected(refusal(add, elevated));
    }
    ++done.added;
  }
  return done;
}

std::expected<FirewallStepDone, FirewallStepFailure> remove_other_tills_rules(const Path& install_root,
                                                                             const NetshRunner& netsh, bool elevated) {
  FirewallStepDone done;
  const NetshRun show = netsh(firewall_show_rule_args(install_root));
  if (!show.exit_code) return std::unexpected(refusal(show, elevated));
  // Returns with had_rules false and nothing deleted, which lets a caller tell this from a real
  // removal.
  if (firewall_rule_from_run(show, firewall_rule_name(install_root)) == FirewallRule::absent) return done;
  done.had_rules = true;
  const NetshRun del = netsh(firewall_delete_rule_args(install_root));
  if (del.exit_code != 0u) return std::unexpected(refusal(del, elevated));
  return done;
}

// The setting is tested first, so with LAN exposure off netsh is not started.
bool lan_exposed(const Path& install_root) { return lan_enabled(install_root) && other_tills_allowed(install_root); }

}  // namespace kv
