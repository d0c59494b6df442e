#include "database/mariadb_stop.h"

#include <gtest/gtest.h>

#include "foundation/child_processes.h"
#include "platform/os.h"
#include "support/installation.h"
#include "support/mariadb_fixture.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// The server stands in as a helper child; the admin tool is a scripted one
// (or missing). Only an asked server gets its grace: one that cannot be asked
// is killed at once.
struct StopCase {
  const char* name;
  bool admin_tool;
  std::vector<std::string> server;  // the helper child's arguments
  std::chrono::milliseconds grace;
  bool asked;
  bool on_its_own;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopMariadb : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopMariadb, AsksGivesItsGraceThenEndsTheServer) {
  if (platform::this_os() == platform::OsFamily::windows) GTEST_SKIP() << "the scripted admin tool is a shell script";
  const StopCase& c = GetParam();
  test::TempDir root("kvstop");
  if (c.admin_tool) test::write_fake_tool(root.path(), "mariadb-admin", {{0, ""}});
  const Installation inst = test::installation_of(root.path());
  ASSERT_FALSE(inst.root_password().empty());
  auto server = spawn_hidden(KV_TEST_CHILD, c.server);
  ASSERT_TRUE(server) << server.error();
  const std::uint32_t pid = server->pid();

  const MariadbStop stop = stop_mariadb(inst, 50123, *server, c.grace);
  EXPECT_EQ(stop.asked, c.asked);
  EXPECT_EQ(stop.end.ended_on_its_own, c.on_its_own);
  if (c.on_its_own) {
    EXPECT_EQ(stop.end.exit_code, 0u);
  }
  EXPECT_FALSE(platform::pid_alive(pid));
  if (!c.admin_tool) return;
  // The admin shutdown over TCP, the password only in its environment.
  const auto calls = test::fake_tool_calls(root.path(), "mariadb-admin");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("--port=50123"), std::string::npos) << calls[0];
  EXPECT_TRUE(calls[0].ends_with("shutdown")) << calls[0];
  EXPECT_EQ(calls[0].find(inst.root_password()), std::string::npos) << "password on the command line";
  EXPECT_EQ(test::read_text(root / "mariadb/bin/mariadb-admin.pwd"), inst.root_password() + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopMariadb,
    ::testing::Values(StopCase{"asked_and_ends_within_its_grace", true, {"sleep:100", "exit:0"}, 60s, true, true},
                      StopCase{"asked_but_outlasts_its_grace", true, {"sleep:60000"}, 200ms, true, false},
                      StopCase{"cannot_be_asked_so_no_grace", false, {"sleep:2000", "exit:0"}, 60s, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kv
