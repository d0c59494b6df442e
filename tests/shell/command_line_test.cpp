/*
 * Checks how an argument list becomes one command or a usage error, and then the small decisions
 * made around running it: the install folder, the process to stop and the progress text.
 * parse_command_line returns a variant whose alternative says which command was given and holds
 * its values. parse_invocation returns that command together with the folder from --root, still as
 * typed, and chosen_install_root turns such a folder into an absolute one or an error. Apart from
 * the folder checks, which look at the real file system, the tests work on literal input alone.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include "shell/commands.h"
#include "shell/stop_command.h"

#include <filesystem>

namespace kv {
namespace {

struct LineCase {
  const char* name;
  std::vector<std::string> args;
  // The numbers follow the order of the alternatives in the variant, so adding or moving one in
  // the middle shifts the expected values of those after it.
  int index;  // the Command alternative; -1: a usage error
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<LineCase> {};

// Covers only which alternative is chosen; the values it carries are checked in CommandLineValues
// below. A refused line must name the program first and include the usage text.
TEST_P(CommandLine, Parses) {
  const auto& c = GetParam();
  auto r = parse_command_line(c.args);
  if (c.index < 0) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("Usage: kestavion-server"), std::string::npos);
    EXPECT_TRUE(r.error().message.starts_with("kestavion-server: "));
  } else {
    ASSERT_TRUE(r) << r.error().message;
    // index() is unsigned while the table uses -1 for an error, hence the cast before comparing.
    EXPECT_EQ(static_cast<int>(r->index()), c.index);
  }
}

// A line holds at most one command, and no command at all is valid too. --root goes with or
// without a command; the other additions are tied to theirs. --force needs --promote,
// --as-administrator is refused alone or with --stop, and --pair-standby is incomplete without
// --standby-address, while --main-address is optional. A value may follow as the next argument or
// after an equals sign, but a switch that takes none, such as --allow-other-tills, refuses one.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(LineCase{"Nothing", {}, 0}, LineCase{"Version", {"--version"}, 1}, LineCase{"Help", {"--help"}, 2},
                      LineCase{"ShortHelp", {"-h"}, 2}, LineCase{"BackupNow", {"--backup-now"}, 3},
                      LineCase{"Restore", {"--restore", "a b.sql.gz"}, 4}, LineCase{"RestoreEquals", {"--restore=x.sql"}, 4},
                      LineCase{"Diagnose", {"--diagnose"}, 5}, LineCase{"DiagnoseOut", {"--diagnose", "r.txt"}, 5},
                      LineCase{"Status", {"--status"}, 6}, LineCase{"Stop", {"--stop"}, 7},
                      LineCase{"AllowOtherTills", {"--allow-other-tills"}, 8},
                      LineCase{"DisallowOtherTills", {"--disallow-other-tills", "--root", "C:\\Shop"}, 9},
                      LineCase{"AllowAndDisallow", {"--allow-other-tills", "--disallow-other-tills"}, -1},
                      LineCase{"AllowWithValue", {"--allow-other-tills=C:\\x"}, -1},
                      LineCase{"AsAdministrator", {"--allow-other-tills", "--as-administrator"}, 8},
                      LineCase{"AsAdministratorAlone", {"--as-administrator"}, -1},
                      LineCase{"AsAdministratorWithStop", {"--stop", "--as-administrator"}, -1},
                      LineCase{"RootAlone", {"--root", "/srv/shop"}, 0},
                      LineCase{"RootWithCommand", {"--stop", "--root=/srv/shop"}, 7},
                      LineCase{"RootWithoutFolder", {"--root"}, -1}, LineCase{"StopAndStatus", {"--stop", "--status"}, -1},
                      LineCase{"Unknown", {"--bogus"}, -1},
                      LineCase{"Positional", {"extra"}, -1}, LineCase{"RestoreWithoutFile", {"--restore"}, -1},
                      LineCase{"TwoCommands", {"--status", "--version"}, -1},
                      LineCase{"DiagnoseTwoFiles", {"--diagnose", "a", "b"}, -1},
                      LineCase{"SingleDash", {"-version"}, -1},
                      LineCase{"PairStandby", {"--pair-standby", "p.kvpair", "--standby-address", "192.168.1.20"}, 10},
                      LineCase{"PairStandbyWithMain",
                               {"--pair-standby=p", "--standby-address=10.0.0.2", "--main-address=10.0.0.1"}, 10},
                      LineCase{"PairStandbyWithoutAddress", {"--pair-standby", "p.kvpair"}, -1},
                      LineCase{"PairStandbyWithoutFile", {"--pair-standby"}, -1},
                      LineCase{"StandbyAddressAlone", {"--standby-address", "10.0.0.2"}, -1},
                      LineCase{"MainAddressWithStatus", {"--status", "--main-address", "10.0.0.1"}, -1},
                      LineCase{"PairStandbyAndBackup",
                               {"--pair-standby", "p", "--standby-address", "10.0.0.2", "--backup-now"}, -1},
                      LineCase{"Join", {"--join", "shop.kvpair"}, 11},
                      LineCase{"JoinWithRoot", {"--root", "/srv/standby", "--join=shop.kvpair"}, 11},
                      LineCase{"JoinWithoutFile", {"--join"}, -1},
                      LineCase{"JoinAndPair", {"--join", "a", "--pair-standby", "b", "--standby-address", "10.0.0.2"}, -1},
                      LineCase{"JoinWithStandbyAddress", {"--join", "a", "--standby-address", "10.0.0.2"}, -1},
                      LineCase{"Promote", {"--promote"}, 12},
                      LineCase{"PromoteForced", {"--promote", "--force"}, 12},
                      LineCase{"ForceAlone", {"--force"}, -1},
                      LineCase{"PromoteAndJoin", {"--promote", "--join", "a"}, -1},
                      LineCase{"ForceWithJoin", {"--join", "a", "--force"}, -1}),
    [](const auto& p) { return std::string(p.param.name); });

// u8string() gives UTF-8 on each system, in char8_t, so the bytes are copied into a plain string
// for comparing. On Windows string() would go through the narrow system encoding and could lose
// characters.
std::string utf8_of(const Path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

TEST(CommandLineValues, CarryTheirArguments) {
  auto restore = parse_command_line({"--restore", "/media/usb/kestavion-20260101-120000.sql.gz"});
  ASSERT_TRUE(restore);
  // std::get throws if another alternative is held, so a wrong command fails the test here too.
  EXPECT_EQ(std::get<command::Restore>(*restore).file, Path("/media/usb/kestavion-20260101-120000.sql.gz"));
  auto plain = parse_command_line({"--diagnose"});
  ASSERT_TRUE(plain);
  // The report file is optional: without one the field is empty, and "-" is handed on unchanged as
  // a path, with no special meaning at this stage.
  EXPECT_FALSE(std::get<command::Diagnose>(*plain).out);
  auto out = parse_command_line({"--diagnose", "-"});
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<command::Diagnose>(*out).out, Path("-"));
  // Arguments are UTF-8 text on every system (Windows reads them from its
  // UTF-16 command line): names outside ASCII stay whole.
  auto unicode = parse_command_line({"--restore", "caf\xC3\xA9 \xE4\xB8\xAD.sql.gz"});
  ASSERT_TRUE(unicode);
  EXPECT_EQ(utf8_of(std::get<command::Restore>(*unicode).file), "caf\xC3\xA9 \xE4\xB8\xAD.sql.gz");
  auto report = parse_command_line({"--diagnose=r\xC3\xA9port.txt"});
  ASSERT_TRUE(report);
  EXPECT_EQ(utf8_of(*std::get<command::Diagnose>(*report).out), "r\xC3\xA9port.txt");
  auto pair = parse_command_line({"--pair-standby", "/media/usb/shop.kvpair", "--standby-address", "192.168.1.20"});
  ASSERT_TRUE(pair);
  // The reference points into pair and is valid only as long as that result lives.
  const auto& p = std::get<command::PairStandby>(*pair);
  EXPECT_EQ(p.out, Path("/media/usb/shop.kvpair"));
  EXPECT_EQ(p.standby_address, "192.168.1.20");
  EXPECT_FALSE(p.main_address);
  auto pair_main = parse_command_line({"--pair-standby", "x", "--standby-address", "10.0.0.2", "--main-address", "10.0.0.1"});
  ASSERT_TRUE(pair_main);
  EXPECT_EQ(std::get<command::PairStandby>(*pair_main).main_address, std::optional<std::string>("10.0.0.1"));
  auto join = parse_command_line({"--join", "E:\\shop\xC3\xA9.kvpair"});
  ASSERT_TRUE(join);
  EXPECT_EQ(utf8_of(std::get<command::JoinStandby>(*join).file), "E:\\shop\xC3\xA9.kvpair");
  // The forced round puts --force before --promote, which shows that an addition may come ahead of
  // the command it belongs to.
  for (bool force : {false, true}) {
    auto promote = parse_command_line(force ? std::vector<std::string>{"--force", "--promote"}
                                            : std::vector<std::string>{"--promote"});
    ASSERT_TRUE(promote);
    EXPECT_EQ(std::get<command::Promote>(*promote).force, force);
  }
  auto help = parse_command_line({"--help"});
  ASSERT_TRUE(help);
  const std::string& text = std::get<command::Help>(*help).text;
  // The list mixes options with two phrases the help must contain, so rewording those sentences in
  // the help text also means changing them here.
  for (const char* o : {"--version", "--backup-now", "--restore", "--diagnose", "--status", "--pair-standby", "--join",
                        "--promote", "--force", "--standby-address", "--allow-other-tills", "--disallow-other-tills", "needs an administrator",
                        "Exit status"})
    EXPECT_NE(text.find(o), std::string::npos) << o;
}

TEST(Progress, BarAndLines) {
  // A total of zero gives 0 percent and must not be divided by. More done than expected, as with
  // 300 of 200, stays at 100.
  EXPECT_EQ(progress_percent(0, 0), 0);
  EXPECT_EQ(progress_percent(50, 200), 25);
  EXPECT_EQ(progress_percent(300, 200), 100);
  // Half of 10 cells gives 5 marks. The percentage is padded to three places so that the text
  // after it does not move when 100 is reached. Sizes count in steps of 1024, and below that they
  // are shown as whole bytes.
  EXPECT_EQ(progress_bar(512, 1024, 10), "[#####.....]  50%  512 B of 1.0 KB");
  EXPECT_EQ(progress_bar(1024, 1024, 4), "[####] 100%  1.0 KB of 1.0 KB");
  // 3 << 20 is three times 1048576 bytes, shown as 3.0 MB, and three of four parts make 75
  // percent.
  EXPECT_EQ(progress_line(3 << 20, 4 << 20), "restore: 75% (3.0 MB of 4.0 MB)");
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Parsing leaves the folder as it was typed, with its dot and final slash, and does not ask
// whether it exists. Both are left to chosen_install_root.
TEST(CommandLineRoot, IsMadeAbsoluteAndMustBeAFolder) {
  auto inv = parse_invocation({"--root", "shop/./pos/", "--status"});
  ASSERT_TRUE(inv) << inv.error().message;
  EXPECT_TRUE(std::holds_alternative<command::Status>(inv->command));
  EXPECT_EQ(inv->root, Path("shop/./pos/"));
  EXPECT_FALSE(parse_invocation({"--version"})->root);

  const Path here = std::filesystem::current_path();
  auto dot = chosen_install_root(Path("."));
  ASSERT_TRUE(dot) << dot.error().message;
  // Paths are compared part by part, so a result that still ended in "." would not equal the
  // current folder.
  EXPECT_EQ(*dot, here);
  // Relies on the folder the tests run in having no entry of this name. The message repeats the
  // name as typed, not the absolute path made from it.
  auto missing = chosen_install_root(Path("no-such-folder-here"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("--root: no such folder: no-such-folder-here"), std::string::npos);
  // Without the option: the program's own folder.
  auto own = chosen_install_root(std::nullopt);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, resolve_install_root());
}

// The arguments are the process id from the ports file, the one holding the lock, and the caller's
// own. With 7, 42 and 7 the first is the caller itself, so the choice falls to 42; with nothing, 7
// and 7 no one is left to stop.
TEST(StopTarget, ThePortsFileFirstThenTheLockHolderNeverOneself) {
  EXPECT_EQ(stop_target(41, 42, 7), 41u);
  EXPECT_EQ(stop_target(std::nullopt, 42, 7), 42u);
  EXPECT_EQ(stop_target(7, 42, 7), 42u);
  // Zero counts as no process. On POSIX systems a signal sent to process 0 goes to the sender's
  // whole process group.
  EXPECT_EQ(stop_target(0, std::nullopt, 7), std::nullopt);
  EXPECT_EQ(stop_target(std::nullopt, 7, 7), std::nullopt);
}

}  // namespace
}  // namespace kv
