// Children that end with their launcher, and the instance lock.
#include <gtest/gtest.h>

#include <chrono>

#include <thread>

#include "platform/instance_lock.h"
#include "platform/process.h"
#include "support/os_support.h"
#include "support/temp_dir.h"

using namespace kv::platform;

namespace {

// Both paths are macros that the build has to define: the child that is launched, and the helper
// that does the launching or holds the lock.
const char* const kChild = KV_TEST_CHILD;
const char* const kHelper = KV_OWNER_HELPER;

// Asks every 20 ms until the limit. The last question after the loop counts a process that ended
// during the final sleep.
bool gone_within(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!pid_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !pid_alive(pid);
}

// Reads one line the helper prints on its stdout.
std::string first_line(Process& p) {
  std::string line;
  // Reads byte by byte and stops at the line's end, because the helper keeps running with its
  // stdout open and a read to the end would hang. A failed read, a closed pipe or 64 characters
  // also end it.
  while (line.size() < 64) {
    const auto got = kv::test::read_pipe_byte(p.stdout_pipe());
    if (!got || *got == '\n' || *got == '\r') break;
    line += *got;
  }
  return line;
}

Process start_helper(const std::vector<std::string>& args) {
  LaunchOptions o;
  o.stdout_to = OutputTo::capture;
  auto p = spawn(kHelper, args, o);
  // A failed launch is recorded here and an empty Process is returned, so the caller must check
  // for that before relying on the helper.
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return p ? std::move(*p) : Process{};
}

struct EndWithParentCase {
  const char* name;
  bool end_with_parent;
};
void PrintTo(const EndWithParentCase& c, std::ostream* os) { *os << c.name; }

class EndWithParent : public ::testing::TestWithParam<EndWithParentCase> {};

// The launching thread has ended before the check; only the launcher
// process's own end may end the child.
TEST_P(EndWithParent, ChildFollowsItsLauncherOnlyWhenAsked) {
  // The helper's flag is the reverse of the case's: "spawn:1" keeps the child, while "spawn:0"
  // lets it end with its parent. The child sleeps for 60 s, so it does not end by itself during
  // the checks.
  Process helper = start_helper({GetParam().end_with_parent ? "spawn:0" : "spawn:1", kChild, "sleep:60000"});
  ASSERT_TRUE(helper.valid());
  // The helper prints the pid after joining its launching thread, so that thread is over once this
  // line has arrived.
  const std::string line = first_line(helper);
  ASSERT_FALSE(line.empty());
  const auto child = static_cast<std::uint32_t>(std::stoul(line));
  // Gives an end wrongly tied to the launching thread time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(pid_alive(child)) << "the child must outlive the thread that launched it";

  ASSERT_TRUE(helper.kill());
  ASSERT_TRUE(helper.wait());
  if (GetParam().end_with_parent) {
    EXPECT_TRUE(gone_within(child, std::chrono::seconds(5)));
  } else {
    // Here false is the good answer: the child was still alive after the whole half second. It is
    // then killed so that it does not linger.
    EXPECT_FALSE(gone_within(child, std::chrono::milliseconds(500)));
    (void)kill_pid(child);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EndWithParent,
                         ::testing::Values(EndWithParentCase{"ends_with_launcher", true},
                                           EndWithParentCase{"outlives_launcher", false}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(InstanceLock, OneHolderAtATimeAndReleasedWithTheHolder) {
  kv::test::TempDir dir;
  const auto file = dir.path() / "kestavion.lock";
  {
    auto first = try_acquire_instance_lock(file);
    ASSERT_TRUE(first);
    // Tried from the same process, so the claim must exclude a second holder there as well, not
    // just other processes.
    auto second = try_acquire_instance_lock(file);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, InstanceLockError::held_elsewhere);
    // Moved, it is still one claim.
    InstanceLock moved = std::move(*first);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(try_acquire_instance_lock(file));
  }
  EXPECT_TRUE(try_acquire_instance_lock(file)) << "released when its holder goes";
}

TEST(InstanceLock, AnotherProcessHoldsItUntilKilled) {
  kv::test::TempDir dir;
  const auto file = dir.path() / "kestavion.lock";
  Process helper = start_helper({"lock:" + file.string()});
  // Waiting for this word makes sure the helper has the lock before the test tries for it.
  ASSERT_EQ(first_line(helper), "locked");
  auto busy = try_acquire_instance_lock(file);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, InstanceLockError::held_elsewhere);

  ASSERT_TRUE(helper.kill());
  ASSERT_TRUE(helper.wait());
  EXPECT_TRUE(try_acquire_instance_lock(file)) << "a killed holder never blocks";
}

TEST(InstanceLock, MissingFolderIsUnavailableNotHeld) {
  kv::test::TempDir dir;
  // The lock file cannot be created without its folder, and callers must be able to tell this from
  // a lock someone else holds.
  auto r = try_acquire_instance_lock(dir.path() / "no-such-folder" / "kestavion.lock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InstanceLockError::unavailable);
}

TEST(InstanceLock, ChildrenDoNotInheritTheClaim) {
  kv::test::TempDir dir;
  const auto file = dir.path() / "kestavion.lock";
  std::uint32_t child_pid = 0;
  {
    auto lock = try_acquire_instance_lock(file);
    ASSERT_TRUE(lock);
    // Launched while the lock is held and sleeping for 30 s, so it is still running when the block
    // ends and the claim is dropped. An inherited claim would make the next attempt fail.
    auto child = spawn(kChild, {"sleep:30000"}, LaunchOptions{});
    ASSERT_TRUE(child);
    child_pid = child->pid();
  }
  EXPECT_TRUE(try_acquire_instance_lock(file)) << "a child still running must not hold it";
  (void)kill_pid(child_pid);
}

}  // namespace
