#include <gtest/gtest.h>

#include <thread>

#include "demo_root.h"
#include "foundation/child_processes.h"
#include "foundation/ports.h"
#include "platform/system.h"
#include "shell/splash_view.h"
#include "shell/install_tree.h"
#include "supervision/supervisor.h"
#include "supervision/http_ready.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

class QuietShell final : public SplashView {
 public:
  void eval_in_splash(std::string) override {}
  std::expected<void, std::string> create_main_window(const std::string&) override { return {}; }
};

// The real services under a monitor with one-second cycles: a crashed
// MariaDB whose port has meanwhile been taken comes back on another port and
// PHP follows it; a killed PHP is noticed by its exit and restarted at once.
// The stop afterwards leaves nothing and begins no recovery.
TEST(Recovery, MonitorBringsBackRealServicesAndPhpFollowsANewDatabasePort) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  ScopedEnv lan("KESTAVION_DISABLE_LAN", "1");
  DemoRoot root({.bundle = false, .warm_database = true});
  ScopedEnv user_data("LOCALAPPDATA", (root.path() / "user-data").c_str());
  prepare_install_tree(root.path());
  SupervisorOptions options;
  options.health.initial_delay = 0ms;
  options.health.cycle = 1s;
  options.health.after_db_recovery = 0ms;
  auto owner = Supervisor::open(root.path(), real_services(), options);
  ASSERT_TRUE(owner);
  Supervisor& supervisor = **owner;
  QuietShell shell;
  ASSERT_TRUE(supervisor.start(shell));
  ASSERT_EQ(supervisor.wait_startup_end(180s), StartupEnd::ready) << root.log();
  auto state = supervisor.state();
  const std::uint16_t php_port = static_cast<std::uint16_t>(std::stoi(read_text(root.path() / ".kestavion_port_php")));

  std::uint16_t old_port = 0;
  std::uint32_t db_pid = 0, php_pid = 0;
  {
    auto g = state->lock();
    old_port = g->db_port;
    db_pid = g->db_child->pid();
    php_pid = g->php_child->pid();
  }
  // A crash, and another program takes the port before the restart (the
  // record is held meanwhile, so the monitor waits for it).
  const std::size_t mark = root.log().size();
  std::expected<platform::Process, std::string> blocker;
  {
    auto g = state->lock();
    ASSERT_TRUE(platform::kill_pid(db_pid));
    ASSERT_TRUE(wait_for_port_closed(old_port, 10s));
    // A listener: it binds over the connections the crash left in TIME_WAIT.
    blocker = spawn_hidden(KV_TEST_CHILD, {"listen:" + std::to_string(old_port) + ":0"});
    ASSERT_TRUE(blocker);
    for (int i = 0; i < 100 && port_is_free(old_port); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(port_is_free(old_port));
  }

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
  EXPECT_NE(recovered.find("] MariaDB down — attempting restart...\n"), std::string::npos);
  EXPECT_NE(recovered.find("] MariaDB recovered on port " + std::to_string(new_port) + "\n"), std::string::npos);
  EXPECT_EQ(read_text(root.path() / ".kestavion_port_db"), std::to_string(new_port));
  // The readiness page needs the database: PHP talks to the new port.
  EXPECT_TRUE(http_ready(php_port, 10s));

  // Later cycles are healthy: nothing new in the log for a few cycles.
  const std::size_t quiet = root.log().size();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(root.log().substr(quiet), "");

  // PHP killed: its exit is seen at once, no failed checks are waited for.
  const std::size_t mark2 = root.log().size();
  ASSERT_TRUE(platform::kill_pid(php_pid));
  ASSERT_TRUE(root.wait_for_log("] PHP recovered\n", 60s, mark2)) << root.log().substr(mark2);
  // Up to the recovery (a later one-second check may fail on a loaded
  // machine; that is another matter).
  std::string php_log = root.log().substr(mark2);
  php_log = php_log.substr(0, php_log.find("] PHP recovered\n"));
  EXPECT_NE(php_log.find("] PHP down — attempting restart...\n"), std::string::npos);
  EXPECT_EQ(php_log.find("health check failed"), std::string::npos) << php_log;
  EXPECT_TRUE(http_ready(php_port, 10s));

  // The same for MariaDB, with its port free this time: back on it.
  blocker->kill();
  blocker->wait();
  const std::size_t mark3 = root.log().size();
  {
    auto g = state->lock();
    db_pid = g->db_child->pid();
  }
  ASSERT_TRUE(platform::kill_pid(db_pid));
  ASSERT_TRUE(root.wait_for_log("] MariaDB recovered on port ", 60s, mark3)) << root.log().substr(mark3);
  EXPECT_TRUE(http_ready(php_port, 10s));

  const std::size_t stop_mark = root.log().size();
  supervisor.stop();
  EXPECT_EQ(root.log().substr(stop_mark).find("attempting restart"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root.path() / ".kestavion_ports"));
  for (int i = 0; i < 50 && !root.own_processes().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(root.own_processes().empty());
}

}  // namespace
}  // namespace kv::test
