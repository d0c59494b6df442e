// The health monitor of a real loopback pair (Debian's MariaDB): the main
// listens on 127.0.0.2 besides 127.0.0.1, the standby replicates from it.
// The standby's monitor logs the main's absence once and its return once;
// a replica stopped by hand is started again. The main's monitor logs once
// that its sales are not protected while the standby is away, and once that
// they are again.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "database/fast_start_options.h"
#include "database/main_pairing.h"
#include "database/mariadb_lifecycle.h"
#include "database/standby_join.h"
#include "foundation/child_processes.h"
#include "platform/net.h"
#include "support/installation.h"
#include "support/loopback_till.h"
#include "support/mariadb_fixture.h"
#include "support/temp_dir.h"
#include "supervision/health_monitor.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

using test::Till;

std::string log_of(Till& till) { return till.root.log_text(); }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class ReplicationWatchPair : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
    main_.emplace();
    standby_.emplace();
    main_->start();
    ASSERT_EQ(main_->query("CREATE TABLE ospos.sales (id INT PRIMARY KEY, note VARCHAR(40)) ENGINE=InnoDB;"
                           "INSERT INTO ospos.sales VALUES (1, 'first')"),
              "");
    const Path pairing = files_ / "standby.kvpair";
    test::pair_loopback_standby(*main_, pairing);
    JoinOptions o;
    o.start = test::fast_start_options();
    auto joined = join_standby(test::installation_of(standby_->root.path()), pairing, o);
    ASSERT_TRUE(joined) << join_error_message(joined.error()) << "\n" << standby_->root.log_text();
    standby_->start();
    std::filesystem::create_directories(standby_->root.path() / "tmp");
    std::filesystem::create_directories(main_->root.path() / "tmp");
    php_port_ = *platform::probe_listen_loopback(0);
    auto php = spawn_hidden(KV_TEST_CHILD, {"http:" + std::to_string(php_port_) + ":200"});
    ASSERT_TRUE(php && wait_for_port(php_port_, 10s));
    php_.emplace(std::move(*php));
  }
  void TearDown() override {
    if (php_) {
      (void)php_->kill();
      (void)php_->wait();
    }
  }

  // The monitor of a till's running server (PHP stands in as a plain answerer).
  HealthMonitor monitor_of(Till& till) {
    HealthTimings t;
    t.http.pause = 20ms;
    t.http_budget = 1000ms;
    t.replica_restart_gap = 0ms;
    auto inst = std::make_shared<const Installation>(test::installation_of(till.root.path()));
    return HealthMonitor(inst, make_server_state(till.root.path()), *services_, php_port_, till.db->port, t);
  }
  // Runs cycles (generously bounded) until the till's log holds `part`;
  // `between` runs before each.
  bool cycle_until(HealthMonitor& m, Till& till, const std::string& part, const std::function<void()>& between = {}) {
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      if (between) between();
      (void)m.run_cycle();
      if (log_of(till).find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  test::TempDir files_;
  std::optional<Till> main_;
  std::optional<Till> standby_;
  std::unique_ptr<Services> services_ = real_services();
  std::uint16_t php_port_ = 0;
  std::optional<platform::Process> php_;
};

TEST_F(ReplicationWatchPair, TheStandbyLogsTheMainsAbsenceOnceAndItsReturnOnce) {
  HealthMonitor m = monitor_of(*standby_);
  ASSERT_EQ(m.run_cycle(), CycleAction::healthy);
  EXPECT_EQ(log_of(*standby_).find("Standby:"), std::string::npos) << log_of(*standby_);

  main_->kill();
  ASSERT_TRUE(cycle_until(m, *standby_, "Standby: the main is out of reach, retrying: receiving from the main"))
      << log_of(*standby_);
  for (int i = 0; i < 5; ++i) (void)m.run_cycle();  // the receiving thread keeps trying meanwhile
  main_->start();
  ASSERT_EQ(main_->query("INSERT INTO ospos.sales VALUES (2, 'while the standby reconnects')"), "");
  ASSERT_TRUE(cycle_until(m, *standby_, " again")) << log_of(*standby_);
  for (int i = 0; i < 3; ++i) (void)m.run_cycle();
  const std::string log = log_of(*standby_);
  EXPECT_EQ(count_of(log, "Standby: the main is out of reach"), 1u) << log;
  EXPECT_EQ(count_of(log, "Standby: replicating"), 1u) << log;
  EXPECT_EQ(log.find(test::kTemplatePassword), std::string::npos);
  EXPECT_EQ(standby_->query("SELECT note FROM ospos.sales WHERE id = 2"), "while the standby reconnects\n");

  // Stopped by hand: started again by the monitor, then healthy.
  ASSERT_EQ(standby_->query("STOP SLAVE"), "");
  ASSERT_TRUE(cycle_until(m, *standby_, "Standby: replication stopped\n")) << log_of(*standby_);
  ASSERT_TRUE(cycle_until(m, *standby_, "Standby: replicating")) << log_of(*standby_);
  for (auto until = std::chrono::steady_clock::now() + 60s;
       count_of(log_of(*standby_), "Standby: replicating") < 2 && std::chrono::steady_clock::now() < until;) {
    (void)m.run_cycle();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(count_of(log_of(*standby_), "Standby: replicating"), 2u) << log_of(*standby_);
  ASSERT_EQ(main_->query("INSERT INTO ospos.sales VALUES (3, 'after the restart')"), "");
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    seen = standby_->query("SELECT COUNT(*) FROM ospos.sales WHERE id = 3");
    if (seen == "1\n") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(seen, "1\n");
}

TEST_F(ReplicationWatchPair, TheMainLogsOnceThatItsSalesAreNotProtectedAndOnceThatTheyAreAgain) {
  HealthMonitor m = monitor_of(*main_);
  // The standby acknowledges (its first connection may take a moment).
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (main_->query("SHOW STATUS LIKE 'Rpl_semi_sync_master_clients'") == "Rpl_semi_sync_master_clients\t1\n") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(m.run_cycle(), CycleAction::healthy);
  EXPECT_EQ(log_of(*main_).find("Standby:"), std::string::npos) << log_of(*main_);

  standby_->kill();
  // A sale while the standby is away waits out the time-out, then goes on.
  ASSERT_EQ(main_->query("INSERT INTO ospos.sales VALUES (10, 'alone')"), "");
  ASSERT_TRUE(cycle_until(m, *main_, "Standby: not protected")) << log_of(*main_);
  for (int i = 0; i < 3; ++i) (void)m.run_cycle();
  standby_->start();
  // Semi-sync is switched on again by the standby's acknowledgement of a
  // commit once it has caught up: sales keep coming meanwhile.
  int id = 11;
  ASSERT_TRUE(cycle_until(m, *main_, "Standby: protected again", [&] {
    EXPECT_EQ(main_->query("INSERT INTO ospos.sales VALUES (" + std::to_string(id++) + ", 'the standby is back')"), "");
  })) << log_of(*main_);
  (void)m.run_cycle();
  const std::string log = log_of(*main_);
  EXPECT_EQ(count_of(log, "Standby: not protected"), 1u) << log;
  EXPECT_EQ(count_of(log, "Standby: protected again"), 1u) << log;
}

}  // namespace
}  // namespace kv
