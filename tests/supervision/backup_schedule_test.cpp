/*
 * Checks how long to sleep before the next look at whether a backup is due, from the newest
 * backup, the last failure and the current time, all in seconds. The time is passed in, so no case
 * has to wait.
 */
#include "supervision/backup_schedule.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

using namespace std::chrono_literals;

struct NextCase {
  const char* name;
  std::optional<std::int64_t> newest;
  std::optional<std::int64_t> last_failure;
  std::int64_t now;
  std::chrono::seconds expected;
};
void PrintTo(const NextCase& c, std::ostream* os) { *os << c.name; }

class NextCheck : public ::testing::TestWithParam<NextCase> {};

TEST_P(NextCheck, SleepsUntilDueWithinTheRecheck) {
  const auto& c = GetParam();
  EXPECT_EQ(next_backup_check(c.newest, c.last_failure, c.now, 24h, 10min), c.expected);
}

constexpr std::int64_t kDay = 86400;

// With 86340 s left the wait is cut to the 600 s recheck; with 30 s left it is 30 s. A failure 60
// s ago holds back a backup that would otherwise be due at once; exactly one interval after a
// failure the wait is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, NextCheck,
    ::testing::Values(NextCase{"NoBackupIsDueNow", std::nullopt, std::nullopt, 1000000, 0s},
                      NextCase{"FreshBackupWaitsAtMostTheRecheck", 1000000, std::nullopt, 1000000 + 60, 600s},
                      NextCase{"AlmostDueWaitsTheRest", 1000000, std::nullopt, 1000000 + kDay - 30, 30s},
                      NextCase{"OverdueIsNow", 1000000, std::nullopt, 1000000 + 2 * kDay, 0s},
                      NextCase{"BackupInTheFutureIsDueNow", 1000000 + kDay, std::nullopt, 1000000, 0s},
                      NextCase{"RecentFailureWaitsAnInterval", std::nullopt, 1000000 - 60, 1000000, 600s},
                      NextCase{"FailureOneIntervalAgoIsDue", 1000000 - 3 * kDay, 1000000 - kDay, 1000000, 0s}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kv
