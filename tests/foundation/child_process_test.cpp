#include "foundation/child_process.h"

#include <gtest/gtest.h>

#include "foundation/child_processes.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// A child that ends by itself within its grace is not killed and keeps its
// own status; one that outlasts the grace (or gets none) is killed; either
// way it is collected and gone when end_child returns.
struct EndCase {
  const char* name;
  std::vector<std::string> args;
  std::chrono::milliseconds grace;
  bool on_its_own;
  std::optional<ExitCode> code;  // checked when set
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndChild : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndChild, EndsAndCollectsTheChild) {
  auto child = spawn_hidden(KV_TEST_CHILD, GetParam().args);
  ASSERT_TRUE(child) << child.error();
  const std::uint32_t pid = child->pid();
  const ChildEnd end = end_child(*child, GetParam().grace);
  EXPECT_EQ(end.ended_on_its_own, GetParam().on_its_own);
  ASSERT_TRUE(end.exit_code);
  if (GetParam().code) {
    EXPECT_EQ(*end.exit_code, *GetParam().code);
  }
  if (!GetParam().on_its_own) {
    EXPECT_NE(*end.exit_code, 3u);
  }
  EXPECT_FALSE(platform::pid_alive(pid));
  // Collected: nothing is left to wait for.
  auto again = child->try_wait();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndChild,
    ::testing::Values(EndCase{"ends_within_its_grace", {"sleep:100", "exit:3"}, 60s, true, 3u},
                      EndCase{"outlasts_its_grace", {"sleep:60000", "exit:3"}, 200ms, false, std::nullopt},
                      EndCase{"no_grace_is_killed_at_once", {"sleep:60000", "exit:3"}, 0ms, false, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kv
