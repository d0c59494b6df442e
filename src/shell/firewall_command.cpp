/*
 * Carries out the two firewall steps for other tills and puts their outcome into words.
 * other_tills_command is the way in: outside Windows it ends at once, and without the rights it
 * needs it starts this program again with them and turns that run's exit status into a report.
 * With the rights, take_step changes the rules through netsh and report prints what came of it.
 * The exit status is the only thing the asking run learns from the other one, so both have to use
 * the same numbers.
 */
#include "shell/firewall_command.h"

#include "platform/system.h"
#include "shell/exit_status.h"

namespace kv {

namespace {

std::string utf8_text(const Path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The phrase is the subject of longer sentences (" failed: ...", " needs an administrator..."), so
// a new wording has to read well before each of them.
std::string step_what(FirewallStep step) {
  return step == FirewallStep::allow ? "Allowing other tills on this network"
                                     : "Removing the firewall rules for other tills";
}

// Used both to start the run with an administrator's rights and in the hint to type the command by
// hand, so the two cannot drift apart.
const char* step_option(FirewallStep step) {
  return step == FirewallStep::allow ? "--allow-other-tills" : "--disallow-other-tills";
}

// The final path of each program that is there (long names, the network
// path of a mapped drive), as the firewall sees the programs it matches.
std::vector<Path> present_programs(const std::vector<Path>& candidates) {
  std::vector<Path> out;
  for (const auto& c : candidates) {
    // Programs that are not there are skipped. One whose final path cannot be found is kept under
    // the path it came with, so it still gets its rule.
    if (!platform::path_present(c)) continue;
    out.push_back(platform::final_path(c).value_or(c));
  }
  return out;
}

// The status follows the stream: a failure goes to standard error with 1 or 4, success to standard
// output with 0.
int report(FirewallStep step, const std::expected<FirewallStepDone, FirewallStepFailure>& r, const Path& root) {
  if (!r) {
    complain(firewall_step_failure_text(step, r.error()));
    return firewall_step_exit_status(r.error());
  }
  say(firewall_step_done_text(step, *r, firewall_rule_name(root)));
  return kExitOk;
}

std::expected<FirewallStepDone, FirewallStepFailure> take_step(FirewallStep step, const Path& root) {
  // Removing comes first because it needs no program paths: it works even when PHP is gone or this
  // program's own path is unknown.
  if (step == FirewallStep::disallow) return remove_other_tills_rules(root, run_netsh, platform::is_elevated());
  const auto exe = platform::executable_path();
  // The detail stands where the failure text expects a path, hence the "(unknown: ...)" wording.
  if (!exe) return std::unexpected(FirewallStepFailure{FirewallStepError::program_path, "(unknown: " + exe.error() + ")"});
  // The first candidate has to be PHP, and the list must not be empty: when the first is missing
  // the whole step fails as "no PHP". The others may be missing and are left out by
  // present_programs.
  const auto candidates = other_tills_program_candidates(root, *exe);
  if (!platform::path_present(candidates.front()))
    return std::unexpected(FirewallStepFailure{FirewallStepError::program_missing, utf8_text(candidates.front())});
  return add_other_tills_rules(root, present_programs(candidates), run_netsh, platform::is_elevated());
}

}  // namespace

// With 3 rules added over earlier ones the text reads "... 3 firewall rules ... (its PHP and its
// programs), in place of the earlier ones." Removing where there were no rules also counts as
// done, so the step can be repeated and still ends with 0.
std::string firewall_step_done_text(FirewallStep step, const FirewallStepDone& done, const std::string& rule_name) {
  if (step == FirewallStep::allow)
    return "Other tills on private networks can now reach this installation: " + std::to_string(done.added) +
           " firewall rules \"" + rule_name + "\" (its PHP and its programs)" +
           (done.had_rules ? ", in place of the earlier ones." : ".");
  if (!done.had_rules) return "There were no firewall rules \"" + rule_name + "\": nothing to remove.";
  return "The firewall rules \"" + rule_name + "\" were removed: other tills no longer reach this installation.";
}

// The detail means something else for each error: netsh's answer for the first three, a path for
// the last two. The two plain netsh failures do not say that nothing was changed, unlike the other
// three.
std::string firewall_step_failure_text(FirewallStep step, const FirewallStepFailure& f) {
  const std::string what = step_what(step);
  switch (f.error) {
    case FirewallStepError::needs_administrator:
      return what + " needs an administrator: run the setup's step \"Allow other tills on this network\", or this "
                    "command from a command prompt opened as an administrator. Nothing was changed. (netsh: " +
             f.detail + ")";
    case FirewallStepError::netsh_refused:
      return what + " failed: netsh refused it (" + f.detail + ").";
    case FirewallStepError::netsh_missing:
      return what + " failed: netsh could not be started (" + f.detail + ").";
    case FirewallStepError::program_missing:
      return what + " failed: this installation has no PHP at " + f.detail + ". Nothing was changed.";
    case FirewallStepError::program_path:
      return what + " failed: the firewall cannot be given this path (it must be a full path without '\"', '%' or "
                    "control characters): " + f.detail + ". Nothing was changed.";
  }
  // Reached only by an error value that has no case above.
  return what + " failed.";
}

// Missing rights keep a status of their own, so that elevated_step_report can pass it on instead
// of a plain failure.
int firewall_step_exit_status(const FirewallStepFailure& f) {
  return f.error == FirewallStepError::needs_administrator ? kExitNeedsAdministrator : kExitFailed;
}

// The root is handed over explicitly, so that the new run works on the same installation as the
// one that asked.
std::vector<std::string> elevated_step_args(FirewallStep step, const Path& root) {
  return {step_option(step), "--as-administrator", "--root", utf8_text(root)};
}

ElevatedStepReport elevated_step_report(FirewallStep step,
                                        const std::expected<platform::ExitCode, platform::ElevatedRunFailure>& run,
                                        const std::string& rule_name) {
  const std::string what = step_what(step);
  // No exit status exists here, because the run never started. A declined approval ends with 4,
  // any other reason with 1.
  if (!run) {
    if (run.error().error == platform::ElevatedRunError::declined)
      return {kExitNeedsAdministrator, what + " needs an administrator, whose approval was not given. Nothing was "
                                              "changed; run the setup's step \"Allow other tills on this network\" "
                                              "again when an administrator is at hand."};
    return {kExitFailed, what + " failed: an administrator's rights could not be asked for (" + run.error().detail + ")."};
  }
  if (*run == 0) {
    if (step == FirewallStep::allow)
      return {kExitOk, "Done with an administrator's rights: other tills on private networks can now reach this "
                       "installation (firewall rules \"" + rule_name + "\")."};
    // The exit status does not tell whether there were rules to remove, so the text claims only
    // what holds in both cases.
    return {kExitOk, "Done with an administrator's rights: no firewall rules \"" + rule_name + "\" are left."};
  }
  // Only 4 is passed on; any other status becomes 1 and is named in the text. A run that ended
  // with 3 gives status 1 and "(exit status 3)". Its own messages are not available here, so the
  // text says how to see them.
  return {*run == static_cast<platform::ExitCode>(kExitNeedsAdministrator) ? kExitNeedsAdministrator : kExitFailed,
          what + " failed with an administrator's rights (exit status " + std::to_string(*run) + "); run \"" +
              "kestavion-server " + step_option(step) + "\" from a command prompt opened as an administrator to see why."};
}

int other_tills_command(FirewallStep step, const Path& root, bool as_administrator) {
  if (platform::this_os() != platform::OsFamily::windows) {
    say(step == FirewallStep::allow
            ? "Only Windows' firewall needs this step: other tills reach this installation as it is."
            : "Only Windows' firewall needs this step: there is nothing to remove here.");
    return kExitOk;
  }
  // Testing as_administrator first prevents an endless chain: a run started with that option that
  // still lacks the rights goes on to take_step instead of starting yet another one.
  if (!as_administrator && !platform::is_elevated()) {
    const auto exe = platform::executable_path();
    if (!exe) {
      complain(step_what(step) + " failed: this program's own path is unknown (" + exe.error() + ").");
      return kExitFailed;
    }
    // Said before the call, which does not return until the other run has ended or could not be
    // started.
    say(step_what(step) + ": asking for an administrator's approval...");
    const auto r = elevated_step_report(step, platform::run_elevated(*exe, elevated_step_args(step, root)),
                                        firewall_rule_name(root));
    (r.status == kExitOk ? say : complain)(r.text);
    return r.status;
  }
  // The run started with an administrator's rights changes the firewall
  // with the system's own netsh only, whatever stand-in the environment
  // names for tests.
  if (as_administrator) platform::env_unset("KESTAVION_NETSH");
  return report(step, take_step(step, root), root);
}

}  // namespace kv
