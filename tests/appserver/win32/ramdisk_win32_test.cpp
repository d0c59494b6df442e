// The RAM disk's registry lines run by the real hidden runner against the
// system's own `reg` tool (no RAM-disk tool here: its lines are covered by
// the scripted runner in ramdisk_test.cpp).
#include <gtest/gtest.h>

#include <windows.h>

#include "appserver/ramdisk.h"
#include "platform/system.h"

namespace kv {
namespace {

// Every letter the system lists counts as in use (Wine lists C: and Z:).
TEST(WinRamDisk, EveryLetterTheSystemListsIsInUse) {
  const std::uint32_t listed = platform::logical_drives();
  EXPECT_EQ(listed, static_cast<std::uint32_t>(::GetLogicalDrives()));
  ASSERT_NE(listed & drive_bit('Z'), 0u);
  FileSystemDriveAccess drives;
  for (char l = 'A'; l <= 'Z'; ++l) {
    if ((listed & drive_bit(l)) != 0) {
      EXPECT_TRUE(drives.drive_in_use(l)) << l;
    }
  }
}

TEST(WinRamDisk, NoDrivesMaskWrittenAndReadBackThroughReg) {
  HiddenCommandRunner runner;
  auto before = runner.run("reg", nodrives_query_args());
  ASSERT_TRUE(before) << before.error();
  const std::uint32_t previous = before->exit_code == 0 ? nodrives_from_query(before->out) : 0;

  set_nodrives_mask(runner, previous | drive_bit('M') | drive_bit('Z'));
  auto after = runner.run("reg", nodrives_query_args());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->exit_code, 0u) << after->err;
  EXPECT_EQ(nodrives_from_query(after->out), previous | 0x02001000u) << after->out;

  // What release does: the value read before comes back (0 when there was none).
  set_nodrives_mask(runner, previous);
  auto restored = runner.run("reg", nodrives_query_args());
  ASSERT_TRUE(restored);
  EXPECT_EQ(nodrives_from_query(restored->out), previous) << restored->out;
}

}  // namespace
}  // namespace kv
