#include <gtest/gtest.h>

#include <thread>

#include "demo_root.h"
#include "foundation/child_processes.h"
#include "foundation/ports.h"
#include "platform/system.h"
#include "shell/backend_services.h"
#include "shell/headless_shell.h"
#include "shell/install_tree.h"
#include "supervision/startup_sequence.h"
#include "supervision/http_ready.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

class QuietShell final : public Shell {
 public:
  void eval_in_splash(std::string) override {}
  std::expected<void, std::string> create_main_window(const std::string&) override { return {}; }
};

void wait_gone(std::uint32_t pid) {
  for (int i = 0; i < 300 && platform::pid_alive(pid); ++i) std::this_thread::sleep_for(20ms);
}

// The real services under a monitor with one-second cycles: a crashed
// MariaDB whose port has meanwhile been taken comes back on another port and
// PHP follows it; a crashed PHP is warned about twice, then restarted.
TEST(Recovery, MonitorBringsBackRealServicesAndPhpFollowsANewDatabasePort) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  ScopedEnv lan("KESTAVION_DISABLE_LAN", "1");
  DemoRoot root({.bundle = false, .warm_database = true});
  ScopedEnv user_data("LOCALAPPDATA", (root.path() / "user-data").c_str());
  prepare_install_tree(root.path());
  auto state = make_server_state(root.path());
  HealthTimings health;
  health.initial_delay = 0ms;
  health.cycle = 1s;
  health.after_db_recovery = 0ms;
  QuietShell shell;
  ASSERT_EQ(run_startup_sequence(shell, root.path(), state, default_startup_services(health)), StartupEnd::ready)
      << root.log();
  const std::uint16_t php_port = static_cast<std::uint16_t>(std::stoi(read_text(root.path() / ".kestavion_port_php")));

  std::uint16_t old_port = 0;
  std::uint32_t db_pid = 0, php_pid = 0;
  {
    auto g = state->lock();
    old_port = g->db_port;
    db_pid = g->db_child->pid();
    php_pid = g->php_child->pid();
  }
  // A crash, and another program takes the port before the restart.
  const std::size_t mark = root.log().size();
  ASSERT_TRUE(platform::kill_pid(db_pid));
  ASSERT_TRUE(wait_for_port_closed(old_port, 10s));
  auto blocker = spawn_hidden(KV_TEST_CHILD, {"bind:" + std::to_string(old_port)});
  ASSERT_TRUE(blocker);
  for (int i = 0; i < 100 && port_is_free(old_port); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(port_is_free(old_port));

  ASSERT_TRUE(root.wait_for_log("] PHP restarted with new DB port\n", 120s, mark)) << root.log().substr(mark);
  std::uint16_t new_port = 0;
  {
    auto g = state->lock();
    new_port = g->db_port;
    ASSERT_TRUE(g->php_child);
    EXPECT_NE(g->php_child->pid(), php_pid);
    php_pid = g->php_child->pid();
  }
  EXPECT_NE(new_port, old_port);
  const std::string recovered = root.log().substr(mark);
  EXPECT_NE(recovered.find("] MariaDB down \xE2\x80\x94 attempting restart...\n"), std::string::npos);
  EXPECT_NE(recovered.find("] MariaDB recovered on port " + std::to_string(new_port) + "\n"), std::string::npos);
  EXPECT_EQ(read_text(root.path() / ".kestavion_port_db"), std::to_string(new_port));
  // The readiness page needs the database: PHP talks to the new port.
  EXPECT_TRUE(http_ready(php_port, 10s));

  // Later cycles are healthy: nothing new in the log for a few cycles.
  const std::size_t quiet = root.log().size();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(root.log().substr(quiet), "");

  // PHP crashes: two warnings, then a restart.
  const std::size_t mark2 = root.log().size();
  ASSERT_TRUE(platform::kill_pid(php_pid));
  wait_gone(php_pid);
  ASSERT_TRUE(root.wait_for_log("] PHP recovered\n", 60s, mark2)) << root.log().substr(mark2);
  const std::string php_log = root.log().substr(mark2);
  EXPECT_NE(php_log.find("] PHP health check failed (1/3) - waiting before restart\n"), std::string::npos);
  EXPECT_NE(php_log.find("] PHP health check failed (2/3) - waiting before restart\n"), std::string::npos);
  EXPECT_TRUE(http_ready(php_port, 10s));

  stop_services(state);
  state->lock().mark_broken();  // the detached monitor must not restart anything now
  blocker->kill();
  blocker->wait();
  EXPECT_FALSE(std::filesystem::exists(root.path() / ".kestavion_ports"));
}

}  // namespace
}  // namespace kv::test
