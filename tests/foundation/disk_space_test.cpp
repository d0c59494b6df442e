#include "foundation/disk_space.h"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.h"

namespace kv {
namespace {

// Decimal, unlike the units in the messages, which count in powers of 1024.
constexpr std::uint64_t GB = 1'000'000'000;

struct LowCase {
  std::uint64_t available;
  std::uint64_t capacity;
  bool low;
};
void PrintTo(const LowCase& c, std::ostream* os) { *os << "available=" << c.available << ",capacity=" << c.capacity; }
class SpaceIsLow : public ::testing::TestWithParam<LowCase> {};
TEST_P(SpaceIsLow, BelowOneGigabyteOrFivePercent) {
  EXPECT_EQ(space_is_low({GetParam().available, GetParam().capacity}, {}), GetParam().low);
}
INSTANTIATE_TEST_SUITE_P(Cases, SpaceIsLow,
                         ::testing::Values(LowCase{GB, 10 * GB, false},      // exactly 1 GB and 10 %
                                           LowCase{GB - 1, 10 * GB, true},   // just under 1 GB
                                           LowCase{5 * GB, 100 * GB, false}, // exactly 5 %
                                           LowCase{5 * GB - 1, 100 * GB, true},
                                           LowCase{50 * GB, 2000 * GB, true},  // 2.5 % of a large disk
                                           LowCase{0, 0, true}, LowCase{3 * GB, 0, false}));

TEST(SpaceLowRule, ThresholdsAreSettings) {
  // 100 of 200 meets both limits exactly and passes. 99 of 100 fails on the bytes alone, 149 of
  // 300 on the share alone, being just under 50 %.
  const SpaceThresholds t{100, 50};
  EXPECT_FALSE(space_is_low({100, 200}, t));
  EXPECT_TRUE(space_is_low({99, 100}, t));
  EXPECT_TRUE(space_is_low({149, 300}, t));
}

// The crossing rule: a warning when space becomes low (also at the first
// look), nothing while it stays so, a note when it recovers.
struct StepCase {
  // Empty before the first look, when there is nothing to compare with.
  std::optional<bool> was_low;
  bool low_now;
  bool warn;
  bool recovered;
};
void PrintTo(const StepCase& c, std::ostream* out) {
  auto& os = *out;
  os << "was_" << (!c.was_low ? "unknown" : *c.was_low ? "low" : "ok") << "_now_" << (c.low_now ? "low" : "ok");
}
class SpaceCrossing : public ::testing::TestWithParam<StepCase> {};
TEST_P(SpaceCrossing, OnceEachWay) {
  const auto& c = GetParam();
  const SpaceStep s = space_step(c.was_low, c.low_now);
  EXPECT_EQ(s.low, c.low_now);
  EXPECT_EQ(s.warn, c.warn);
  EXPECT_EQ(s.recovered, c.recovered);
}
INSTANTIATE_TEST_SUITE_P(Cases, SpaceCrossing,
                         ::testing::Values(StepCase{std::nullopt, false, false, false},
                                           StepCase{std::nullopt, true, true, false},
                                           StepCase{false, true, true, false}, StepCase{true, true, false, false},
                                           StepCase{true, false, false, true}, StepCase{false, false, false, false}));

TEST(SpaceWatch, OneLinePerCrossingPerPlaceInTheServerLog) {
  test::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  std::map<Path, SpaceReading> disk{{"/srv/shop", {50 * GB, 100 * GB}}, {"/backups", {50 * GB, 100 * GB}}};
  SpaceWatch w(root.path(), {{"the Install root", "/srv/shop"}, {"the backup folder", "/backups"}}, {},
               [&](const Path& p) -> std::optional<SpaceReading> { return disk.at(p); });
  EXPECT_TRUE(w.check().empty());
  disk["/srv/shop"] = {GB / 2, 100 * GB};
  auto lines = w.check();
  ASSERT_EQ(lines.size(), 1u);
  // 500,000,000 bytes divided by 1024 twice give 476.8 MB, and 100,000,000,000 divided three times
  // give 93.13 GB.
  EXPECT_EQ(lines[0], "WARNING: low disk space for the Install root (/srv/shop): 476.8 MB free of 93.13 GB; "
                      "sign-in and backups fail when it runs out");
  EXPECT_TRUE(w.check().empty());  // still low: said once
  EXPECT_TRUE(w.check().empty());
  disk["/srv/shop"] = {20 * GB, 100 * GB};
  lines = w.check();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Disk space for the Install root (/srv/shop) is sufficient again: 18.63 GB free");
  disk["/srv/shop"] = {GB / 2, 100 * GB};
  EXPECT_EQ(w.check().size(), 1u);  // a new crossing: said again
  const std::string log = test::read_text(root / "tmp/kestavion_server.log");
  // The backup folder kept half its space free throughout, so it must not appear although it was
  // read as well.
  EXPECT_EQ(log.find("backup folder"), std::string::npos);
  std::size_t warnings = 0;
  for (auto at = log.find("WARNING: low disk space"); at != std::string::npos; at = log.find("WARNING: low disk space", at + 1))
    ++warnings;
  // One for each crossing into low space; the checks made while it stayed low added none.
  EXPECT_EQ(warnings, 2u);
}

TEST(SpaceWatch, ReadsTheDiskOfTheNearestExistingFolder) {
  test::TempDir dir;
  auto here = read_space(dir.path());
  // Three missing levels lead back to the existing folder.
  auto below = read_space(dir / "not" / "made" / "yet");
  ASSERT_TRUE(here);
  ASSERT_TRUE(below);
  // Capacity is compared rather than free space, which other programs may change between the two
  // readings.
  EXPECT_EQ(here->capacity, below->capacity);
  EXPECT_GT(here->capacity, 0u);
}

}  // namespace
}  // namespace kv
