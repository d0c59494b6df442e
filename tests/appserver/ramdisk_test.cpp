#include "appserver/ramdisk.h"
#include "appserver/ramdisk_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/system.h"
#include "support/case_names.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using Call = std::vector<std::string>;  // program, then arguments

const std::string kTool = "C:\\Windows\\System32\\imdisk.exe";
const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";

// Answers every command from a script and records the command lines.
class ScriptedRunner final : public CommandRunner {
 public:
  // The defaults describe a fresh machine: the attach succeeds and the registry has no NoDrives
  // value. The query answers with exit status 1, which counts as a previous mask of 0.
  std::expected<RunOutput, std::string> attach = RunOutput{0, "", ""};
  std::expected<RunOutput, std::string> query = RunOutput{1, "", "ERROR: not found"};
  std::vector<Call> calls;

  std::expected<RunOutput, std::string> run(const Path& program, const std::vector<std::string>& args) override {
    Call c{program.string()};
    c.insert(c.end(), args.begin(), args.end());
    // Recorded before the answer is chosen, so a command that is scripted not to start still shows
    // up in calls. Detach and registry add fall through to plain success.
    calls.push_back(c);
    if (!args.empty() && args[0] == "-a") return attach;
    if (!args.empty() && args[0] == "query") return query;
    return RunOutput{0, "", ""};
  }
};

class FakeDrives final : public DriveAccess {
 public:
  std::set<std::string> files{kTool};
  std::set<char> in_use;
  bool writable = true;
  int probes = 0;
  bool probe_left = false;

  // Compares the path's text, not the file it names, so a test has to spell a path exactly as the
  // search builds it.
  bool file_present(const Path& p) override { return files.contains(p.string()); }
  bool drive_in_use(char letter) override { return in_use.contains(letter); }
  bool write_probe(char) override {
    ++probes;
    if (writable) probe_left = true;
    return writable;
  }
  void remove_probe(char) override { probe_left = false; }
};

Call attach_call(const std::string& tool, char l) {
  return {tool, "-a", "-t", "vm", "-s", "256M", "-m", std::string{l, ':'}, "-p", "/fs:NTFS /q /y"};
}
Call detach_call(const std::string& tool, char l) { return {tool, "-D", "-m", std::string{l, ':'}}; }
Call query_call() { return {"reg", "query", kKey, "/v", "NoDrives"}; }
Call add_call(const std::string& mask) {
  return {"reg", "add", kKey, "/v", "NoDrives", "/t", "REG_DWORD", "/d", mask, "/f"};
}

struct MountCase {
  const char* name;
  std::set<char> in_use;
  std::expected<RunOutput, std::string> attach;
  std::expected<RunOutput, std::string> query;
  bool writable;
  std::vector<Call> expected_calls;
  // Attached: the letter and the previous mask; failed: the text.
  std::optional<char> letter;
  std::uint32_t previous_mask;
  std::string failure;
};
void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

const RunOutput kOk{0, "", ""};
const RunOutput kNoValue{1, "", "ERROR: The system was unable to find the specified registry key or value."};
const RunOutput kMask4{0, "\r\nHKEY_CURRENT_USER\\...\\Explorer\r\n    NoDrives    REG_DWORD    0x4\r\n\r\n", ""};
const RunOutput kNotHex{0, "    NoDrives    REG_DWORD    0xZZ\r\n", ""};

// M to Z is the whole range the mount may choose from: with these 14 letters in use it gives up
// before running a command, although A to L are free.
std::set<char> all_letters() {
  std::set<char> s;
  for (char c = 'M'; c <= 'Z'; ++c) s.insert(c);
  return s;
}

// A drive is hidden through bit (letter - 'A') of the mask: M is bit 12, so 0x1000, and O is bit
// 14, so 0x4000. A previous mask of 0x4 is kept beside it and gives 0x1004. An exit status is
// printed as a signed 32-bit number, so 0xC0000005 reads -1073741819, and both output texts are
// trimmed. The rows that expect a failure contain no reg command, because the registry is touched
// only after the drive has proved writable.
const MountCase kMountCases[] = {
    {"fresh_M_without_NoDrives", {}, kOk, kNoValue, true,
     {attach_call(kTool, 'M'), query_call(), add_call("0x00001000")}, 'M', 0, ""},
    {"M_and_N_in_use_gives_O", {'M', 'N'}, kOk, kNoValue, true,
     {attach_call(kTool, 'O'), query_call(), add_call("0x00004000")}, 'O', 0, ""},
    {"previous_mask_0x4_is_kept", {}, kOk, kMask4, true,
     {attach_call(kTool, 'M'), query_call(), add_call("0x00001004")}, 'M', 4, ""},
    {"unparsable_mask_counts_zero", {}, kOk, kNotHex, true,
     {attach_call(kTool, 'M'), query_call(), add_call("0x00001000")}, 'M', 0, ""},
    {"query_not_started_counts_zero", {}, kOk, std::unexpected(std::string("no reg")), true,
     {attach_call(kTool, 'M'), query_call(), add_call("0x00001000")}, 'M', 0, ""},
    {"every_letter_in_use", all_letters(), kOk, kNoValue, true, {}, std::nullopt, 0,
     "no free drive letter for RAM disk"},
    {"attach_exit_5", {}, RunOutput{5, "", "Access is denied.\r\n"}, kNoValue, true, {attach_call(kTool, 'M')},
     std::nullopt, 0, "imdisk attach failed: status=Some(5) stderr=Access is denied. stdout="},
    {"attach_negative_status", {}, RunOutput{0xC0000005u, " out \n", " err "}, kNoValue, true,
     {attach_call(kTool, 'M')}, std::nullopt, 0,
     "imdisk attach failed: status=Some(-1073741819) stderr=err stdout=out"},
    {"attach_not_started", {}, std::unexpected(std::string("No such file or directory")), kNoValue, true,
     {attach_call(kTool, 'M')}, std::nullopt, 0, "imdisk attach failed to launch: No such file or directory"},
    {"never_writable_is_detached", {}, kOk, kNoValue, false, {attach_call(kTool, 'M'), detach_call(kTool, 'M')},
     std::nullopt, 0, "RAM disk M: mounted but filesystem was not writable in time"},
};

class MountRamDisk : public ::testing::TestWithParam<MountCase> {};

TEST_P(MountRamDisk, RunsExactlyTheseCommands) {
  const MountCase& c = GetParam();
  ScriptedRunner runner;
  runner.attach = c.attach;
  runner.query = c.query;
  FakeDrives drives;
  drives.in_use = c.in_use;
  drives.writable = c.writable;
  ImDiskContext ctx{runner, drives, std::nullopt, {std::chrono::milliseconds(300), std::chrono::milliseconds(20)}};

  const RamDiskMountOutcome outcome = mount_ram_disk(ctx);

  // Comparing the whole list also proves what did not run, such as a registry query after a failed
  // attach.
  EXPECT_EQ(runner.calls, c.expected_calls);
  if (c.letter) {
    ASSERT_TRUE(std::holds_alternative<RamDiskAttached>(outcome));
    const auto& a = std::get<RamDiskAttached>(outcome);
    EXPECT_EQ(a.letter, *c.letter);
    // The attachment carries what release needs later: the tool, the letter, the mask to put back
    // and a flag that says whether to put it back.
    EXPECT_EQ(a.attachment, (RamDiskAttachment{Path(kTool), *c.letter, c.previous_mask, true}));
    EXPECT_FALSE(drives.probe_left) << "the probe file must not stay on the drive";
  } else {
    ASSERT_TRUE(std::holds_alternative<RamDiskFailed>(outcome));
    EXPECT_EQ(std::get<RamDiskFailed>(outcome).text, c.failure);
  }
  if (!c.writable) {
    EXPECT_GE(drives.probes, 2) << "the probe is repeated until the budget is spent";
  }
}

INSTANTIATE_TEST_SUITE_P(Scripted, MountRamDisk, ::testing::ValuesIn(kMountCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A missing tool is an outcome of its own rather than a failure, even when PATH names folders to
// search.
TEST(MountRamDisk, WithoutTheToolNothingRuns) {
  ScriptedRunner runner;
  FakeDrives drives;
  drives.files.clear();
  ImDiskContext ctx{runner, drives, std::string("C:\\bin;D:\\tools")};
  EXPECT_TRUE(std::holds_alternative<RamDiskNotAvailable>(mount_ram_disk(ctx)));
  EXPECT_TRUE(runner.calls.empty());
}

// The PATH text with the double semicolon has three elements, and the empty middle one becomes the
// bare relative name imdisk.exe. With no PATH the three fixed places remain.
TEST(MountRamDisk, ToolFoundOnPathAfterTheFixedPlaces) {
  const std::vector<Path> expected = {Path("C:\\Windows\\System32\\imdisk.exe"),
                                      Path("C:\\Program Files\\ImDisk\\imdisk.exe"),
                                      Path("C:\\Program Files (x86)\\ImDisk\\imdisk.exe"),
                                      Path("C:\\bin") / "imdisk.exe",
                                      Path("imdisk.exe"),
                                      Path("D:\\tools") / "imdisk.exe"};
  EXPECT_EQ(imdisk_candidates(std::string("C:\\bin;;D:\\tools")), expected);
  EXPECT_EQ(imdisk_candidates(std::nullopt).size(), 3u);

  ScriptedRunner runner;
  FakeDrives drives;
  // Built with the path operator, because the separator it inserts depends on the platform and
  // FakeDrives compares text.
  const std::string on_path = (Path("D:\\tools") / "imdisk.exe").string();
  drives.files = {on_path};
  ImDiskContext ctx{runner, drives, std::string("C:\\bin;;D:\\tools")};
  ASSERT_TRUE(std::holds_alternative<RamDiskAttached>(mount_ram_disk(ctx)));
  EXPECT_EQ(runner.calls.front(), attach_call(on_path, 'M'));
}

// The mask goes back before the drive is detached. A previous mask of 0 is written as a value and
// not deleted, and with the attachment's last member false there is no registry command at all.
TEST(ReleaseRamDisk, RestoresTheMaskThenDetaches) {
  ScriptedRunner runner;
  release(runner, RamDiskAttachment{Path(kTool), 'M', 4, true});
  EXPECT_EQ(runner.calls, (std::vector<Call>{add_call("0x00000004"), detach_call(kTool, 'M')}));

  runner.calls.clear();
  release(runner, RamDiskAttachment{Path(kTool), 'P', 0, true});
  EXPECT_EQ(runner.calls, (std::vector<Call>{add_call("0x00000000"), detach_call(kTool, 'P')}));

  runner.calls.clear();
  release(runner, RamDiskAttachment{Path(kTool), 'P', 0, false});
  EXPECT_EQ(runner.calls, (std::vector<Call>{detach_call(kTool, 'P')}));
}

// One runner records both halves, so the list shows the round trip: 0x4 is read, 0x1004 is written
// for M, and 0x4 is written again on release.
TEST(ReleaseRamDisk, MountThenReleaseThroughTheProvider) {
  ScriptedRunner runner;
  runner.query = kMask4;
  FakeDrives drives;
  ImDiskProvider provider(ImDiskContext{runner, drives, std::nullopt});
  RamDiskOutcome outcome = provider.mount();
  ASSERT_TRUE(std::holds_alternative<RamDisk>(outcome));
  const RamDisk disk = std::get<RamDisk>(outcome);
  EXPECT_EQ(disk.where, "M:");
  provider.release(disk);
  EXPECT_EQ(runner.calls, (std::vector<Call>{attach_call(kTool, 'M'), query_call(), add_call("0x00001004"),
                                             add_call("0x00000004"), detach_call(kTool, 'M')}));
}

struct WordCase {
  const char* word;
  std::optional<std::uint32_t> value;
};
void PrintTo(const WordCase& c, std::ostream* os) { *os << test::shown_text(c.word); }
class NoDrivesWord : public ::testing::TestWithParam<WordCase> {};
TEST_P(NoDrivesWord, Parses) { EXPECT_EQ(parse_nodrives_word(GetParam().word), GetParam().value); }
INSTANTIATE_TEST_SUITE_P(
    Words, NoDrivesWord,
    ::testing::Values(WordCase{"0x4", 4u}, WordCase{"0x0x1F", 0x1fu}, WordCase{"ffffffff", 0xffffffffu},
                      WordCase{"0x100000000", std::nullopt}, WordCase{"+a", 10u}, WordCase{"0x+A", 10u},
                      WordCase{"-1", std::nullopt}, WordCase{"0x", std::nullopt}, WordCase{"", std::nullopt},
                      WordCase{"REG_DWORD", std::nullopt}, WordCase{"0X4", std::nullopt}));

// The first line yields no number, so the search goes on and 0x8 wins over the later 0x1. Text
// without a NoDrives line gives 0, and tabs separate words as well as spaces do. The mask text is
// padded to eight lowercase digits.
TEST(NoDrivesQuery, FirstParsableLineWins) {
  EXPECT_EQ(nodrives_from_query("NoDrivesX REG_DWORD zz\nNoDrives REG_DWORD 0x8\r\nNoDrives REG_DWORD 0x1\n"), 8u);
  EXPECT_EQ(nodrives_from_query("  Other REG_DWORD 0x8\n"), 0u);
  EXPECT_EQ(nodrives_from_query("\tNoDrives\tREG_DWORD\t0x2000000"), 0x2000000u);
  EXPECT_EQ(nodrives_mask_text(0xABCDEFu), "0x00abcdef");
  EXPECT_EQ(drive_bit('M'), 0x1000u);
  EXPECT_EQ(drive_bit('Z'), 1u << 25);
}

// Letters the system lists are taken without a look at their roots (a card
// reader without a card raises the "no disk" box, a disconnected network
// drive waits for the network); another letter is taken when its root can be
// read.
TEST(DriveLetters, ListedLettersAreTakenWithoutALook) {
  int looks = 0;
  const auto look = [&looks](bool readable) {
    return [&looks, readable] {
      ++looks;
      return readable;
    };
  };
  const std::uint32_t listed = drive_bit('C') | drive_bit('M') | drive_bit('Z');
  EXPECT_TRUE(drive_letter_taken(listed, 'M', look(false)));
  EXPECT_TRUE(drive_letter_taken(listed, 'Z', look(false)));
  // Still zero: look(false) would have said free, so the list alone decided for M and Z.
  EXPECT_EQ(looks, 0);
  EXPECT_FALSE(drive_letter_taken(listed, 'N', look(false)));
  EXPECT_TRUE(drive_letter_taken(listed, 'O', look(true)));
  EXPECT_EQ(looks, 2);
}

// The POSIX stand-in: a private folder on a tmpfs runtime directory.
TEST(TmpfsFolderProvider, PrivateFolderOnTmpfsOnly) {
  const Path shm = "/dev/shm";
  if (!platform::is_memory_filesystem(shm)) GTEST_SKIP() << "no tmpfs at /dev/shm";
  test::TempDir runtime_dir("kv_xdg");  // not tmpfs unless the temp dir is
  std::error_code ec;
  // A runtime folder as the system makes one: the user's own, in a folder
  // of the system's (never directly in the shared /dev/shm).
  const Path holder = shm / ("kv_xdg_" + runtime_dir.path().filename().string());
  const Path mem = holder / "run";
  std::filesystem::create_directories(mem, ec);
  ASSERT_FALSE(ec);
  // Modes are set explicitly because those from create_directories depend on the umask: 0755 for
  // the holder, 0700 for the folder inside.
  std::filesystem::permissions(holder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  std::filesystem::permissions(mem, std::filesystem::perms::owner_all);

  TmpfsFolderProvider provider(Path("/opt/kestavion"), mem);
  RamDiskOutcome outcome = provider.mount();
  ASSERT_TRUE(std::holds_alternative<RamDisk>(outcome));
  const RamDisk disk = std::get<RamDisk>(outcome);
  EXPECT_EQ(disk.root, mem / tmpfs_folder_name(Path("/opt/kestavion")));
  EXPECT_EQ(disk.where, disk.root.string());
  EXPECT_EQ(platform::file_mode(disk.root), 0700u);
  test::write_text(disk.root / "rt" / "x", "x");
  provider.release(disk);
  EXPECT_FALSE(std::filesystem::exists(disk.root));
  std::filesystem::remove_all(holder, ec);

  if (!platform::is_memory_filesystem(runtime_dir.path())) {
    TmpfsFolderProvider on_disk(Path("/opt/kestavion"), runtime_dir.path());
    EXPECT_TRUE(std::holds_alternative<RamDiskNotAvailable>(on_disk.mount()));
  }
  test::ScopedEnv no_xdg("XDG_RUNTIME_DIR", nullptr);
  EXPECT_TRUE(std::holds_alternative<RamDiskNotAvailable>(default_ramdisk_provider(Path("/opt/k"))->mount()));
}

TEST(TmpfsFolderProvider, RefusesASymlinkPlantedAsItsFolder) {
  const Path shm = "/dev/shm";
  if (!platform::is_memory_filesystem(shm)) GTEST_SKIP() << "no tmpfs at /dev/shm";
  test::TempDir elsewhere("kv_xdg_target");
  const Path mem = shm / ("kv_xdg_" + elsewhere.path().filename().string());
  std::filesystem::create_directory(mem);
  // The link bears the very name the provider derives from /opt/k, so it stands where the
  // provider's folder would go. The answer must be Failed, not the NotAvailable that a directory
  // outside tmpfs gets.
  std::filesystem::create_directory_symlink(elsewhere.path(), mem / tmpfs_folder_name(Path("/opt/k")));
  TmpfsFolderProvider provider(Path("/opt/k"), mem);
  EXPECT_TRUE(std::holds_alternative<RamDiskFailed>(provider.mount()));
  std::filesystem::remove_all(mem);
}

}  // namespace
}  // namespace kv
