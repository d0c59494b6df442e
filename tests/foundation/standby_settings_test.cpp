#include "foundation/standby_settings.h"
#include "support/case_names.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

using std::chrono::milliseconds;

TEST(StandbySettings, DefaultsForATillOnItsOwn) {
  const StandbySettings s = standby_settings_from({}, 8);
  EXPECT_EQ(s.role, TillRole::main);
  EXPECT_EQ(s.semisync_timeout, milliseconds(1000));
  EXPECT_EQ(s.binlog_expire_days, 7u);
  // Eight cores were passed in, but the default stops at four workers.
  EXPECT_EQ(s.php_workers, 4u);
}

TEST(StandbySettings, PhpWorkersDefaultFollowsTheCoresUpToFour) {
  EXPECT_EQ(default_php_workers(0), 1u);  // unknown
  EXPECT_EQ(default_php_workers(1), 1u);
  EXPECT_EQ(default_php_workers(2), 2u);
  EXPECT_EQ(default_php_workers(4), 4u);
  EXPECT_EQ(default_php_workers(64), 4u);
}

TEST(StandbySettings, ReadsGoodValues) {
  std::vector<std::string> problems;
  // The core count of 2 does not limit the configured 6 workers; it serves only the default.
  // "STANDBY" is accepted further down, so it is the leading blank and not the capital letter that
  // makes this role unusable.
  const StandbySettings s = standby_settings_from(
      {{"role", " Standby"}, {"semisync_timeout_ms", "2500"}, {"binlog_expire_days", "30"}, {"php_workers", "6"}}, 2,
      &problems);
  // The settings reader trims values; a leading blank here is not a value it hands over.
  EXPECT_EQ(s.role, TillRole::main);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "[settings] role in kestavion.conf is neither main nor standby; using main");
  EXPECT_EQ(s.semisync_timeout, milliseconds(2500));
  EXPECT_EQ(s.binlog_expire_days, 30u);
  EXPECT_EQ(s.php_workers, 6u);
  EXPECT_EQ(standby_settings_from({{"role", "STANDBY"}}, 2).role, TillRole::standby);
  EXPECT_EQ(standby_settings_from({{"role", "main"}}, 2).role, TillRole::main);
}

struct Refused {
  const char* name;
  const char* value;
  const char* problem;
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name << "=" << test::shown_text(c.value); }
class StandbySettingRefused : public testing::TestWithParam<Refused> {};

TEST_P(StandbySettingRefused, KeepsTheDefaultAndNamesTheSettingWithoutTheValue) {
  const Refused& c = GetParam();
  std::vector<std::string> problems;
  const StandbySettings s = standby_settings_from({{c.name, c.value}}, 2, &problems);
  const StandbySettings d = standby_settings_from({}, 2);
  EXPECT_EQ(s.role, d.role);
  EXPECT_EQ(s.semisync_timeout, d.semisync_timeout);
  EXPECT_EQ(s.binlog_expire_days, d.binlog_expire_days);
  EXPECT_EQ(s.php_workers, d.php_workers);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], c.problem);
  // Values of one or two characters are left out, as they may occur in the message by chance: "0"
  // is part of "100-600000".
  if (std::string(c.value).size() > 2) {
    EXPECT_EQ(problems[0].find(c.value), std::string::npos);
  }
}

const char* const kRole = "[settings] role in kestavion.conf is neither main nor standby; using main";
const char* const kTimeout =
    "[settings] semisync_timeout_ms in kestavion.conf is not a whole number of milliseconds (100-600000); using 1000";
const char* const kExpiry = "[settings] binlog_expire_days in kestavion.conf is not a whole number of days (1-365); using 7";
// The closing "using 2" is the default for the two cores that the test passes in, so the two must
// change together.
const char* const kWorkers = "[settings] php_workers in kestavion.conf is not a whole number from 1 to 64; using 2";

// The numbers lie just outside the limits, such as 99 and 600001 for 100 to 600000. The others
// cover a unit, a sign, a fraction, a word and a number too large for 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Values, StandbySettingRefused,
    testing::Values(Refused{"role", "replica", kRole}, Refused{"role", "", kRole}, Refused{"role", "mainx", kRole},
                    Refused{"semisync_timeout_ms", "1s", kTimeout}, Refused{"semisync_timeout_ms", "99", kTimeout},
                    Refused{"semisync_timeout_ms", "600001", kTimeout}, Refused{"semisync_timeout_ms", "-5", kTimeout},
                    Refused{"binlog_expire_days", "0", kExpiry}, Refused{"binlog_expire_days", "366", kExpiry},
                    Refused{"binlog_expire_days", "7.5", kExpiry}, Refused{"php_workers", "0", kWorkers},
                    Refused{"php_workers", "65", kWorkers}, Refused{"php_workers", "four", kWorkers},
                    Refused{"php_workers", "99999999999", kWorkers}));

}  // namespace
}  // namespace kv
