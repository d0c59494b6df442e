#include "shell/firewall_command.h"

#include <gtest/gtest.h>

#include "shell/command_line.h"
#include "shell/exit_status.h"

namespace kv {
namespace {

// What the step tells whoever ran it (the setup shows it in its log): a
// refusal for want of an administrator's rights says which step to take
// and ends with its own exit status, which the setup tells apart.
struct FailureCase {
  const char* name;
  FirewallStep step;
  FirewallStepFailure failure;
  int status;
  // Fragments that must all appear in the text, in any order. The wording between them is free to
  // change.
  std::vector<const char*> says;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FirewallStepTexts : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FirewallStepTexts, SayWhatWentWrong) {
  const auto& c = GetParam();
  const std::string text = firewall_step_failure_text(c.step, c.failure);
  for (const char* s : c.says) EXPECT_NE(text.find(s), std::string::npos) << s << " in " << text;
  EXPECT_EQ(firewall_step_exit_status(c.failure), c.status);
}

// Only needs_administrator has a status of its own; the other errors share kExitFailed and are
// told apart by their text. The string beside each error is the detail, such as netsh's answer or
// the path at fault, and it has to show up in the message. The step matters too: the same error
// speaks of allowing in the first row and of removing in the second.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirewallStepTexts,
    ::testing::Values(
        FailureCase{"NotAnAdministrator", FirewallStep::allow,
                    {FirewallStepError::needs_administrator, "The requested operation requires elevation."},
                    kExitNeedsAdministrator,
                    {"Allowing other tills on this network needs an administrator",
                     "\"Allow other tills on this network\"", "as an administrator", "Nothing was changed",
                     "requires elevation"}},
        FailureCase{"RemovalNotAnAdministrator", FirewallStep::disallow,
                    {FirewallStepError::needs_administrator, "x"}, kExitNeedsAdministrator,
                    {"Removing the firewall rules for other tills needs an administrator"}},
        FailureCase{"NetshRefused", FirewallStep::allow, {FirewallStepError::netsh_refused, "An error occurred."},
                    kExitFailed, {"netsh refused it (An error occurred.)"}},
        FailureCase{"NetshMissing", FirewallStep::disallow, {FirewallStepError::netsh_missing, "not found"},
                    kExitFailed, {"netsh could not be started (not found)"}},
        FailureCase{"NoPhp", FirewallStep::allow, {FirewallStepError::program_missing, "C:\\Shop\\php\\php.exe"},
                    kExitFailed, {"no PHP at C:\\Shop\\php\\php.exe", "Nothing was changed"}},
        FailureCase{"BadPath", FirewallStep::allow, {FirewallStepError::program_path, "C:\\100%\\php.exe"}, kExitFailed,
                    {"cannot be given this path", "C:\\100%\\php.exe"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FirewallStepTexts, SayWhatWasDone) {
  const std::string name = "Kestavion other tills 0123456789abcdef";
  // The pair is the number of rules added and whether earlier ones were taken away. When allowing,
  // the flag adds that the new rules stand in place of the earlier ones. When disallowing, the
  // count is 0 either way, so the flag alone decides between "nothing to remove" and "were
  // removed".
  EXPECT_EQ(firewall_step_done_text(FirewallStep::allow, {3, false}, name),
            "Other tills on private networks can now reach this installation: 3 firewall rules \"" + name +
                "\" (its PHP and its programs).");
  EXPECT_NE(firewall_step_done_text(FirewallStep::allow, {3, true}, name).find("in place of the earlier ones"),
            std::string::npos);
  EXPECT_EQ(firewall_step_done_text(FirewallStep::disallow, {0, false}, name),
            "There were no firewall rules \"" + name + "\": nothing to remove.");
  EXPECT_NE(firewall_step_done_text(FirewallStep::disallow, {0, true}, name).find("were removed"), std::string::npos);
}

// A run without an administrator's rights starts the step again with them:
// the same step, marked so that it never asks again, for the same Install
// root (its path whole, blanks and all). The consent prompt's answer and the
// elevated run's status make the asking run's.
TEST(FirewallStepTexts, TheRunWithAnAdministratorsRights) {
  // The last two bytes are one accented letter in UTF-8. They must come back unchanged in the
  // arguments, and the blanks must neither split the path nor gain quotes.
  const Path root = path_from_utf8("C:\\Users\\Ana Maria\\Shop \xc3\xa9");
  EXPECT_EQ(elevated_step_args(FirewallStep::allow, root),
            (std::vector<std::string>{"--allow-other-tills", "--as-administrator", "--root",
                                      "C:\\Users\\Ana Maria\\Shop \xc3\xa9"}));
  EXPECT_EQ(elevated_step_args(FirewallStep::disallow, root)[0], "--disallow-other-tills");
  // The built arguments have to be understood by the program's own parser, or the elevated run
  // would stop before doing anything. std::get throws if they parse as a different command, so
  // this checks the command as well as its flag.
  auto parsed = parse_command_line(elevated_step_args(FirewallStep::disallow, root));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_TRUE(std::get<command::DisallowOtherTills>(*parsed).as_administrator);

  const std::string name = "Kestavion other tills 0123456789abcdef";
  using platform::ElevatedRunError;
  using platform::ElevatedRunFailure;
  using Run = std::expected<platform::ExitCode, ElevatedRunFailure>;
  // Turning down the consent prompt counts as lacking the rights and not as a failure, so it gets
  // the same status as a run that never had them. The text names the setup step again so that it
  // can be repeated. An elevated run that could not be started for another reason, just below,
  // gives kExitFailed.
  const auto declined = elevated_step_report(FirewallStep::allow, Run(std::unexpected(ElevatedRunFailure{
                                                                      ElevatedRunError::declined, "cancelled"})),
                                             name);
  EXPECT_EQ(declined.status, kExitNeedsAdministrator);
  EXPECT_NE(declined.text.find("approval was not given"), std::string::npos) << declined.text;
  EXPECT_NE(declined.text.find("\"Allow other tills on this network\""), std::string::npos) << declined.text;
  EXPECT_EQ(elevated_step_report(FirewallStep::allow,
                                 Run(std::unexpected(ElevatedRunFailure{ElevatedRunError::failed, "x"})), name)
                .status,
            kExitFailed);
  const auto done = elevated_step_report(FirewallStep::allow, Run(0u), name);
  EXPECT_EQ(done.status, kExitOk);
  EXPECT_NE(done.text.find(name), std::string::npos);
  // The elevated run's own status is translated: 0 becomes kExitOk with the rules' name in the
  // text, 4 becomes kExitNeedsAdministrator, and 1 becomes kExitFailed with the command line named
  // in the text.
  EXPECT_EQ(elevated_step_report(FirewallStep::disallow, Run(4u), name).status, kExitNeedsAdministrator);
  const auto failed = elevated_step_report(FirewallStep::disallow, Run(1u), name);
  EXPECT_EQ(failed.status, kExitFailed);
  EXPECT_NE(failed.text.find("kestavion-server --disallow-other-tills"), std::string::npos) << failed.text;
}

}  // namespace
}  // namespace kv
