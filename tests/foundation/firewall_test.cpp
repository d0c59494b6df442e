#include "foundation/firewall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "foundation/runtime_env.h"

#ifdef _WIN32
#include "platform/win32/command_line.h"
#endif

namespace kv {
namespace {

using platform::OsFamily;

// The rules are named per installation (the setup adds them under the same
// name), and only a look-up that exits with 0 and names the rule proves one:
// netsh's texts are in the system's language, its exit code and our rule's
// name are not; a netsh without the firewall context (Wine's) exits with 0
// and says nothing.
TEST(Firewall, RuleNameLookUpAndItsResult) {
  const Path root = path_from_utf8("C:\\Kestavion\\Shop");
  const std::string name = firewall_rule_name(root);
  EXPECT_EQ(name, "Kestavion other tills " + installation_key(root, OsFamily::windows));
  EXPECT_EQ(name, firewall_rule_name(path_from_utf8("c:/kestavion/shop/")));
  EXPECT_NE(name, firewall_rule_name(path_from_utf8("C:\\Kestavion\\Shop 2")));
  EXPECT_EQ(firewall_show_rule_args(root),
            (std::vector<std::string>{"advfirewall", "firewall", "show", "rule", "name=" + name}));
  EXPECT_EQ(firewall_delete_rule_args(root),
            (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=" + name}));
  const std::string listed = "\r\nRule Name:                            " + name + "\r\n---\r\nEnabled: Yes\r\nOk.\r\n";
  EXPECT_EQ(firewall_rule_from_run({0u, listed}, name), FirewallRule::present);
  EXPECT_EQ(firewall_rule_from_run({0u, ""}, name), FirewallRule::absent);  // a netsh that knows no firewall
  EXPECT_EQ(firewall_rule_from_run({1u, "\r\nNo rules match the specified criteria.\r\n"}, name), FirewallRule::absent);
  EXPECT_EQ(firewall_rule_from_run({1u, listed}, name), FirewallRule::absent);
  EXPECT_EQ(firewall_rule_from_run({0xC0000005u, listed}, name), FirewallRule::absent);
  EXPECT_EQ(firewall_rule_from_run({std::nullopt, ""}, name), FirewallRule::absent);  // netsh could not run
  // Only Windows asks: elsewhere nothing is looked up.
  EXPECT_TRUE(other_tills_allowed(root, OsFamily::posix));
}

// One add rule per program: netsh's documented "add rule" keywords, private
// profile only, the path one argument of its own whatever it holds. Paths
// netsh could misread (a quote, the firewall's %VARIABLE% expansion, a line
// break) or that name no full path are refused before anything runs.
struct AddCase {
  const char* name;
  OsFamily os;
  const char* program;   // UTF-8
  const char* expected;  // the "program=" value; nullptr: refused
  FirewallPathProblem problem = FirewallPathProblem::not_absolute;
  const char* command_line = nullptr;  // Windows: the program= part as CreateProcess gets it
};
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class FirewallAddRule : public ::testing::TestWithParam<AddCase> {};

TEST_P(FirewallAddRule, Arguments) {
  const auto& c = GetParam();
  const Path root = path_from_utf8("C:\\Shop");
  const auto args = firewall_add_rule_args(root, path_from_utf8(c.program), c.os);
  if (c.expected == nullptr) {
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error(), c.problem);
    return;
  }
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"advfirewall", "firewall", "add", "rule",
                                             "name=" + firewall_rule_name(root), "dir=in", "action=allow",
                                             std::string("program=") + c.expected, "enable=yes",
                                             "profile=private"}));
#ifdef _WIN32
  // As the child reads it: each argument back whole, and the quoting the
  // command line needs.
  if (c.os == OsFamily::windows) {
    auto line = platform::win32::build_command_line("netsh", *args);
    ASSERT_TRUE(line) << line.error();
    auto split = platform::win32::split_command_line(*line);
    ASSERT_EQ(split.size(), args->size() + 1);
    const std::wstring program_arg = split[8];
    EXPECT_EQ(platform::win32::quote_argument(program_arg), platform::path_from_utf8(c.command_line).native());
    EXPECT_NE(line->find(L" \"name=Kestavion other tills "), std::wstring::npos);
    EXPECT_NE(line->find(L" dir=in action=allow "), std::wstring::npos);
    EXPECT_TRUE(line->ends_with(L" enable=yes profile=private"));
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirewallAddRule,
    ::testing::Values(
        AddCase{"Plain", OsFamily::windows, "C:\\Shop\\php\\php.exe", "C:\\Shop\\php\\php.exe", {},
                "program=C:\\Shop\\php\\php.exe"},
        AddCase{"Spaces", OsFamily::windows, "C:\\Users\\Ana Maria\\AppData\\Local\\Programs\\Shop POS\\php\\php.exe",
                "C:\\Users\\Ana Maria\\AppData\\Local\\Programs\\Shop POS\\php\\php.exe", {},
                "\"program=C:\\Users\\Ana Maria\\AppData\\Local\\Programs\\Shop POS\\php\\php.exe\""},
        AddCase{"Arabic", OsFamily::windows, "C:\\Users\\\xd8\xb3\xd8\xa7\xd8\xb1\xd8\xa9\\Shop\\kestavion.exe",
                "C:\\Users\\\xd8\xb3\xd8\xa7\xd8\xb1\xd8\xa9\\Shop\\kestavion.exe", {},
                "program=C:\\Users\\\xd8\xb3\xd8\xa7\xd8\xb1\xd8\xa9\\Shop\\kestavion.exe"},
        AddCase{"FrenchWithSpace", OsFamily::windows, "D:\\Caisse \xc3\xa9t\xc3\xa9\\kestavion-server.exe",
                "D:\\Caisse \xc3\xa9t\xc3\xa9\\kestavion-server.exe", {},
                "\"program=D:\\Caisse \xc3\xa9t\xc3\xa9\\kestavion-server.exe\""},
        AddCase{"ForwardSlashes", OsFamily::windows, "C:/Shop/php/php.exe", "C:\\Shop\\php\\php.exe", {},
                "program=C:\\Shop\\php\\php.exe"},
        AddCase{"NetworkShare", OsFamily::windows, "\\\\till1\\shop\\php\\php.exe", "\\\\till1\\shop\\php\\php.exe",
                {}, "program=\\\\till1\\shop\\php\\php.exe"},
        AddCase{"KeywordsInAName", OsFamily::windows, "C:\\a dir=out action=block\\php.exe",
                "C:\\a dir=out action=block\\php.exe", {}, "\"program=C:\\a dir=out action=block\\php.exe\""},
        AddCase{"Posix", OsFamily::posix, "/opt/shop/php/php", "/opt/shop/php/php"},
        AddCase{"Relative", OsFamily::windows, "php\\php.exe", nullptr, FirewallPathProblem::not_absolute},
        AddCase{"DriveRelative", OsFamily::windows, "C:php.exe", nullptr, FirewallPathProblem::not_absolute},
        AddCase{"DevicePath", OsFamily::windows, "\\\\?\\C:\\Shop\\php.exe", nullptr, FirewallPathProblem::not_absolute},
        AddCase{"Quote", OsFamily::windows, "C:\\a\" dir=out \"b\\php.exe", nullptr,
                FirewallPathProblem::unusable_character},
        AddCase{"Percent", OsFamily::windows, "C:\\%SystemRoot%\\php.exe", nullptr,
                FirewallPathProblem::unusable_character},
        AddCase{"LineBreak", OsFamily::windows, "C:\\a\nb\\php.exe", nullptr, FirewallPathProblem::unusable_character},
        AddCase{"PosixRelative", OsFamily::posix, "php/php", nullptr, FirewallPathProblem::not_absolute}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Firewall, ProgramsTheRulesLetIn) {
  const Path root = path_from_utf8("C:\\Shop");
  EXPECT_EQ(other_tills_program_candidates(root, path_from_utf8("C:\\Shop\\kestavion-server.exe"), OsFamily::windows),
            (std::vector<Path>{root / "php" / "php.exe", path_from_utf8("C:\\Shop\\kestavion-server.exe"),
                               path_from_utf8("C:\\Shop\\kestavion.exe")}));
  EXPECT_EQ(other_tills_program_candidates(root, path_from_utf8("C:\\Shop\\Kestavion.EXE"), OsFamily::windows),
            (std::vector<Path>{root / "php" / "php.exe", path_from_utf8("C:\\Shop\\Kestavion.EXE"),
                               path_from_utf8("C:\\Shop\\kestavion-server.exe")}));
  EXPECT_EQ(other_tills_program_candidates(root, path_from_utf8("C:\\Tools\\other.exe"), OsFamily::windows),
            (std::vector<Path>{root / "php" / "php.exe", path_from_utf8("C:\\Tools\\other.exe")}));
  EXPECT_EQ(other_tills_program_candidates(Path("/srv/shop"), Path("/srv/shop/kestavion-server"), OsFamily::posix),
            (std::vector<Path>{Path("/srv/shop/php/php"), Path("/srv/shop/kestavion-server"),
                               Path("/srv/shop/kestavion")}));
}

// A netsh that keeps its rules as the real one does: several rules may share
// a name; "show" lists them and exits with 1 when none matches; "delete"
// removes every rule of the name. Without an administrator's rights (or when
// told to refuse) every change fails with exit code 1.
struct FakeNetsh {
  std::multimap<std::string, std::string> rules;  // name -> program
  std::vector<std::string> calls;
  bool admin = true;
  int refuse_add_number = 0;  // the n-th add (from 1) is refused
  bool missing = false;
  int adds = 0;

  static std::string value(const std::vector<std::string>& args, const std::string& key) {
    for (const auto& a : args)
      if (a.starts_with(key + "=")) return a.substr(key.size() + 1);
    return {};
  }
  NetshRun operator()(const std::vector<std::string>& args) {
    if (missing) return {std::nullopt, "The system cannot find the file specified."};
    EXPECT_GE(args.size(), 5u);
    EXPECT_EQ(args[0], "advfirewall");
    EXPECT_EQ(args[1], "firewall");
    EXPECT_EQ(args[3], "rule");
    calls.push_back(args[2]);
    const std::string name = value(args, "name");
    if (args[2] == "show") {
      if (rules.count(name) == 0) return {1u, "\r\nNo rules match the specified criteria.\r\n"};
      std::string out;
      for (auto [it, end] = rules.equal_range(name); it != end; ++it)
        out += "\r\nRule Name:                            " + it->first + "\r\n";
      return {0u, out + "Ok.\r\n"};
    }
    if (!admin) return {1u, "The requested operation requires elevation (Run as administrator).\r\n"};
    if (args[2] == "delete") {
      if (rules.erase(name) == 0) return {1u, "\r\nNo rules match the specified criteria.\r\n"};
      return {0u, "\r\nDeleted 1 rule(s).\r\nOk.\r\n"};
    }
    if (++adds == refuse_add_number) return {1u, "An unexpected error occurred.\r\n"};
    rules.emplace(name, value(args, "program"));
    return {0u, "Ok.\r\n"};
  }
  NetshRunner runner() {
    return [this](const std::vector<std::string>& a) { return (*this)(a); };
  }
};

// A full path of this system below the installation: "C:\\shop\\..." or
// "/srv/shop/...".
std::string full(const std::string& below) {
  if (platform::this_os() == OsFamily::posix) return "/srv/shop/" + below;
  std::string t = "C:\\shop\\" + below;
  std::replace(t.begin(), t.end(), '/', '\\');
  return t;
}

class FirewallStep : public ::testing::Test {
 protected:
  Path root = path_from_utf8(full(""));
  std::vector<Path> programs{path_from_utf8(full("php/php.exe")), path_from_utf8(full("kestavion-server.exe")),
                             path_from_utf8(full("kestavion.exe"))};
  FakeNetsh netsh;
  std::string name = firewall_rule_name(root);
};

// Adding twice leaves one rule per program, not two; removing takes them
// all, and removing again finds nothing to remove and succeeds.
TEST_F(FirewallStep, AddAgainRemoveAndAgain) {
  auto first = add_other_tills_rules(root, programs, netsh.runner(), true);
  ASSERT_TRUE(first) << first.error().detail;
  EXPECT_EQ(first->added, 3);
  EXPECT_FALSE(first->had_rules);
  EXPECT_EQ(netsh.rules.count(name), 3u);
  auto second = add_other_tills_rules(root, programs, netsh.runner(), true);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->had_rules);
  EXPECT_EQ(netsh.rules.count(name), 3u);
  std::vector<std::string> programs_let_in;
  for (auto [it, end] = netsh.rules.equal_range(name); it != end; ++it) programs_let_in.push_back(it->second);
  std::sort(programs_let_in.begin(), programs_let_in.end());
  EXPECT_EQ(programs_let_in, (std::vector<std::string>{full("kestavion-server.exe"), full("kestavion.exe"),
                                                       full("php/php.exe")}));
  // Another installation's rules are never touched.
  netsh.rules.emplace(firewall_rule_name(path_from_utf8(full("../other"))), "other");
  auto removed = remove_other_tills_rules(root, netsh.runner(), true);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->had_rules);
  EXPECT_EQ(netsh.rules.count(name), 0u);
  EXPECT_EQ(netsh.rules.size(), 1u);
  auto again = remove_other_tills_rules(root, netsh.runner(), true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->had_rules);
  EXPECT_EQ(netsh.calls.back(), "show");  // nothing to delete
}

// netsh's refusals: without an administrator's rights the step says so
// (whatever netsh's words); with them, netsh's words are passed on.
TEST_F(FirewallStep, RefusalsSayWhy) {
  netsh.admin = false;
  auto add = add_other_tills_rules(root, programs, netsh.runner(), false);
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().error, FirewallStepError::needs_administrator);
  EXPECT_TRUE(netsh.rules.empty());
  netsh.admin = true;
  ASSERT_TRUE(add_other_tills_rules(root, programs, netsh.runner(), true));
  netsh.admin = false;
  auto remove = remove_other_tills_rules(root, netsh.runner(), false);
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().error, FirewallStepError::needs_administrator);
  EXPECT_EQ(netsh.rules.count(name), 3u);
  auto elevated = remove_other_tills_rules(root, netsh.runner(), true);
  ASSERT_FALSE(elevated);
  EXPECT_EQ(elevated.error().error, FirewallStepError::netsh_refused);
  EXPECT_EQ(elevated.error().detail, "The requested operation requires elevation (Run as administrator).");
  netsh.missing = true;
  auto missing = add_other_tills_rules(root, programs, netsh.runner(), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error, FirewallStepError::netsh_missing);
}

// A refusal part way leaves no half of the step behind; a path that cannot
// be given stops the step before netsh runs at all.
TEST_F(FirewallStep, NothingHalfDone) {
  netsh.refuse_add_number = 2;
  auto add = add_other_tills_rules(root, programs, netsh.runner(), true);
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().error, FirewallStepError::netsh_refused);
  EXPECT_EQ(add.error().detail, "An unexpected error occurred.");
  EXPECT_EQ(netsh.rules.count(name), 0u);
  netsh.calls.clear();
  auto bad = add_other_tills_rules(root, {programs[0], path_from_utf8(full("100%/kestavion.exe"))}, netsh.runner(),
                                   true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error, FirewallStepError::program_path);
  EXPECT_EQ(bad.error().detail, full("100%/kestavion.exe"));
  EXPECT_TRUE(netsh.calls.empty());
}

}  // namespace
}  // namespace kv
