/*
 * Runs the health monitor against real child processes on loopback ports: a TCP listener takes the
 * place of the database and an HTTP answerer that of PHP. A table of cases first pins down the
 * decision made from one cycle's findings and the failure count. The fixture then records two live
 * children in the shared server state; the tests kill or replace them, run cycles by hand or on a
 * thread, and let the monitor restart services through scripted start functions. Results are read
 * from the returned action, the state and the log file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <thread>

#include "foundation/child_processes.h"
#include "foundation/server_log.h"
#include "platform/net.h"
#include "support/mariadb_fixture.h"
#include "support/scripted_services.h"
#include "support/temp_dir.h"
#include "supervision/health_monitor.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// One row of the decision table: a cycle's findings, the failure count before it, and the action
// and count expected from it. The findings stand in the order php_connects, db_connects,
// php_answers, so {false, true, false} is a dead PHP beside a live database.
struct DecideCase {
  CycleFindings f;
  std::uint8_t failures_before;
  CycleAction action;
  std::uint8_t failures_after;
};
void PrintTo(const DecideCase& c, std::ostream* out) {
  auto& os = *out;
  const auto yes = [](bool b) { return b ? "yes" : "no"; };
  // The count is a std::uint8_t, which a stream would write as a character, hence the cast to int.
  os << "php=" << yes(c.f.php_connects) << ",db=" << yes(c.f.db_connects) << ",answers=" << yes(c.f.php_answers)
     << ",failures=" << static_cast<int>(c.failures_before);
}
class DecideCycle : public ::testing::TestWithParam<DecideCase> {};
TEST_P(DecideCycle, FollowsTheEscalation) {
  std::uint8_t n = GetParam().failures_before;
  EXPECT_EQ(decide_cycle(GetParam().f, n), GetParam().action);
  EXPECT_EQ(n, GetParam().failures_after);
}
// With a working database, a failing PHP gets a warning at counts 1 and 2 and a restart from 3 on:
// a count of 2 becomes 3 and gives recover_php. A healthy cycle sets 2 back to 0. At 255 the count
// stays put, since wrapping to 0 would bring the warnings back in place of the restart.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecideCycle,
    ::testing::Values(DecideCase{{true, true, true}, 2, CycleAction::healthy, 0},
                      DecideCase{{true, true, false}, 0, CycleAction::warn_php, 1},  // 500 on every path
                      DecideCase{{false, true, false}, 1, CycleAction::warn_php, 2},
                      DecideCase{{false, true, false}, 2, CycleAction::recover_php, 3},
                      DecideCase{{false, true, false}, 3, CycleAction::recover_php, 4},
                      DecideCase{{false, true, false}, 255, CycleAction::recover_php, 255},
                      // Both down: only the database is handled, the count stays.
                      DecideCase{{false, false, false}, 1, CycleAction::recover_database, 1},
                      DecideCase{{true, false, true}, 0, CycleAction::recover_database, 0}));

std::uint16_t free_port() { return *platform::probe_listen_loopback(0); }

// Stand-ins for the services: a plain TCP listener for MariaDB and an HTTP
// answerer for PHP (the monitor only connects and probes).
std::expected<platform::Process, std::string> fake_db(std::uint16_t port) {
  auto c = spawn_hidden(KV_TEST_CHILD, {"listen:" + std::to_string(port) + ":0"});
  // Waiting until the port accepts keeps a cycle that follows at once from taking a child still
  // starting up for a dead service.
  if (c && !wait_for_port(port, 10s)) return std::unexpected("fake db did not listen");
  return c;
}
using DbStart = std::expected<RunningDatabase, DatabaseStartError>;
using PhpStart = std::expected<platform::Process, PhpStartError>;

// A helper child's launch as a PHP start.
PhpStart as_php(std::expected<platform::Process, std::string> c) {
  if (!c) return std::unexpected(test::php_failure(c.error()));
  return std::move(*c);
}
PhpStart fake_php(std::uint16_t port, int status) {
  auto c = spawn_hidden(KV_TEST_CHILD, {"http:" + std::to_string(port) + ":" + std::to_string(status)});
  if (c && !wait_for_port(port, 10s)) return std::unexpected(test::php_failure("fake php did not listen"));
  return as_php(std::move(c));
}

// The monitor and the test work on the same state: a child the test kills there is found dead by
// the monitor, and one that a recovery puts there can be read back by the test and ended by
// TearDown.
class HealthMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root / "tmp");
    state = make_server_state(root.path());
    php_port = free_port();
    db_port = free_port();
    auto db = fake_db(db_port);
    auto php = fake_php(php_port, 200);
    // A fatal failure here skips the test body, but TearDown still runs, with the records not yet
    // filled.
    ASSERT_TRUE(db && php);
    auto g = state->lock();
    g->db_child = std::move(*db);
    g->php_child = std::move(*php);
    g->db_port = db_port;
  }
  void TearDown() override {
    // Ends whichever children are recorded now, which may be ones a recovery started. A failed
    // recovery leaves an empty record, hence the check before the kill.
    auto g = state->lock();
    for (auto* c : {&g->db_child, &g->php_child})
      if (*c) {
        (*c)->kill();
        (*c)->wait();
      }
    for (auto& c : extra) {
      c.kill();
      c.wait();
    }
  }
  // A monitor over the scripted services: `db` and `php` start them again
  // (none: that start fails).
  HealthMonitor monitor(decltype(test::ScriptedServices::database) db = {},
                        decltype(test::ScriptedServices::php) php = {}) {
    services.database = std::move(db);
    services.php = std::move(php);
    // Short waits keep a failing PHP check to roughly 300 ms, so a test that needs three failing
    // cycles to reach the restart stays quick.
    HealthTimings t;
    t.http.pause = 20ms;
    t.http_budget = 300ms;
    return HealthMonitor(installation, state, services, php_port, db_port, t);
  }
  std::string log() { return test::read_text(root / "tmp/kestavion_server.log"); }
  // Ends the chosen service but leaves its record in the state, which is how a crashed child looks
  // to the monitor. The record must hold a child.
  void kill_recorded(bool db) {
    auto g = state->lock();
    auto& c = db ? g->db_child : g->php_child;
    c->kill();
    c->wait();
    // The next cycle must not reach the old listener, so the port has to be closed first. A failed
    // assertion leaves this helper only; the calling test goes on, marked as failed.
    ASSERT_TRUE(wait_for_port_closed(db ? db_port : php_port, 5s));
  }

  test::TempDir root;
  std::shared_ptr<const Installation> installation =
      std::make_shared<const Installation>(Installation{root.path(), {}, {}});
  test::ScriptedServices services;
  ServerStateHolder state;
  std::uint16_t php_port = 0, db_port = 0;
  std::vector<platform::Process> extra;
  // Filled by the scripted starts: the number of database starts, and below it the database ports
  // handed to PHP starts.
  int db_starts = 0;
  std::vector<std::uint16_t> php_started_with;
};

TEST_F(HealthMonitorTest, HealthyServicesLeaveNoTrace) {
  auto m = monitor({});
  EXPECT_EQ(m.run_cycle(), CycleAction::healthy);
  EXPECT_EQ(m.run_cycle(), CycleAction::healthy);
  EXPECT_FALSE(std::filesystem::exists(root / "tmp/kestavion_server.log"));
}

TEST_F(HealthMonitorTest, DeadDatabaseIsRestartedOnTheSamePortWithoutTouchingPhp) {
  // The lock is held by a temporary and released at the end of the statement, before run_cycle
  // needs the state.
  const std::uint32_t php_pid = state->lock()->php_child->pid();
  auto m = monitor([&](const Installation&, std::stop_token) -> DbStart {
                      ++db_starts;
                      auto c = fake_db(db_port);
                      if (!c) return std::unexpected(DatabaseStartError{});
                      // Coming back on the same port is what makes a PHP restart needless: the
                      // database port PHP was given is still right.
                      return RunningDatabase{std::move(*c), db_port};
                    },
                    [&](const Installation&, std::uint16_t, std::uint16_t db, std::stop_token) -> PhpStart {
                      php_started_with.push_back(db);
                      return std::unexpected(test::php_failure("not expected"));
                    });
  kill_recorded(true);
  EXPECT_EQ(m.run_cycle(), CycleAction::recover_database);
  EXPECT_EQ(db_starts, 1);
  EXPECT_TRUE(php_started_with.empty());
  EXPECT_EQ(state->lock()->php_child->pid(), php_pid);
  const std::string l = log();
  // The search text begins at the closing bracket, so whatever stands before it in the line does
  // not matter. The escaped bytes are a dash in UTF-8.
  EXPECT_NE(l.find("] MariaDB down \xE2\x80\x94 attempting restart...\n"), std::string::npos);
  EXPECT_NE(l.find("] MariaDB recovered on port " + std::to_string(db_port) + "\n"), std::string::npos);
  EXPECT_EQ(l.find("DB port changed"), std::string::npos);
  EXPECT_EQ(m.run_cycle(), CycleAction::healthy);
}

// The database comes back elsewhere, so the new port has to reach the state, the monitor, the port
// file and PHP, which is restarted on its own old port with the new database port.
TEST_F(HealthMonitorTest, DatabaseOnANewPortRestartsPhpWithItAndLaterCyclesAreHealthy) {
  const std::uint16_t new_port = free_port();
  auto m = monitor([&](const Installation&, std::stop_token) -> DbStart {
                      auto c = fake_db(new_port);
                      if (!c) return std::unexpected(DatabaseStartError{});
                      return RunningDatabase{std::move(*c), new_port};
                    },
                    [&](const Installation&, std::uint16_t php, std::uint16_t db, std::stop_token) -> PhpStart {
                      php_started_with.push_back(db);
                      return fake_php(php, 200);
                    });
  kill_recorded(true);
  EXPECT_EQ(m.run_cycle(), CycleAction::recover_database);
  EXPECT_EQ(php_started_with, std::vector<std::uint16_t>{new_port});
  EXPECT_EQ(state->lock()->db_port, new_port);
  // The monitor's own port has to follow too: the old one is closed, and checking it would make
  // the next cycle recover a working database.
  EXPECT_EQ(m.current_db_port(), new_port);
  EXPECT_EQ(test::read_text(root / ".kestavion_port_db"), std::to_string(new_port));
  const std::string l = log();
  EXPECT_NE(l.find("] DB port changed \xE2\x80\x94 restarting PHP...\n"), std::string::npos);
  EXPECT_NE(l.find("] PHP restarted with new DB port\n"), std::string::npos);
  EXPECT_EQ(m.run_cycle(), CycleAction::healthy);
  EXPECT_EQ(m.run_cycle(), CycleAction::healthy);
}

TEST_F(HealthMonitorTest, FailedDatabaseRecoveryLeavesTheRecordEmpty) {
  auto m = monitor([&](const Installation&, std::stop_token) -> DbStart {
                      return std::unexpected(DatabaseStartError{DatabaseStartFailure::all_attempts_failed});
                    },
                    {});
  kill_recorded(true);
  EXPECT_EQ(m.run_cycle(), CycleAction::recover_database);
  // The dead child's record is cleared, not kept, when no new database could be started.
  EXPECT_FALSE(state->lock()->db_child);
  EXPECT_NE(log().find("] MariaDB recovery FAILED: MariaDB failed to start after 5 attempts\n"), std::string::npos);
}

TEST_F(HealthMonitorTest, PhpAnsweringErrorsIsWarnedTwiceThenRestarted) {
  // PHP still accepts connections but answers 500 everywhere.
  kill_recorded(false);
  auto bad = fake_php(php_port, 500);
  ASSERT_TRUE(bad);
  state->lock()->php_child = std::move(*bad);
  auto m = monitor({},
                    [&](const Installation&, std::uint16_t php, std::uint16_t db, std::stop_token) -> PhpStart {
                      php_started_with.push_back(db);
                      return fake_php(php, 200);
                    });
  // The count goes from 0 to 1 and from 1 to 2 with a warning each, then to 3, which starts the
  // recovery; its success sets the count back to 0.
  EXPECT_EQ(m.run_cycle(), CycleAction::warn_php);
  EXPECT_EQ(m.run_cycle(), CycleAction::warn_php);
  EXPECT_EQ(m.run_cycle(), CycleAction::recover_php);
  EXPECT_EQ(php_started_with, std::vector<std::uint16_t>{db_port});
  EXPECT_EQ(m.php_failures(), 0);
  EXPECT_EQ(m.run_cycle(), CycleAction::healthy);
  const std::string l = log();
  auto w1 = l.find("] PHP health check failed (1/3) - waiting before restart\n");
  auto w2 = l.find("] PHP health check failed (2/3) - waiting before restart\n");
  auto down = l.find("] PHP down \xE2\x80\x94 attempting restart...\n");
  auto ok = l.find("] PHP recovered\n");
  // For a line that is not there find returns npos, the largest value. Once the last line is known
  // to exist, the chain of comparisons below therefore also proves that the other three do.
  ASSERT_NE(ok, std::string::npos);
  EXPECT_TRUE(w1 < w2 && w2 < down && down < ok);
}

TEST_F(HealthMonitorTest, FailedPhpRecoveryIsRetriedAtOnceOnTheNextFailingCycle) {
  kill_recorded(false);
  int attempts = 0;
  auto m = monitor({},
                    [&](const Installation&, std::uint16_t php, std::uint16_t, std::stop_token) -> PhpStart {
                      if (++attempts == 1)
                        return std::unexpected(test::php_failure("PHP failed to start after 5 attempts"));
                      return fake_php(php, 200);
                    });
  // These two cycles only warn and bring the count to 2; the third makes it 3 and recovers. As
  // that start fails, the count is kept, so the fourth cycle is already past the limit and
  // recovers again.
  m.run_cycle();
  m.run_cycle();
  EXPECT_EQ(m.run_cycle(), CycleAction::recover_php);
  EXPECT_NE(log().find("] PHP recovery FAILED: PHP failed to start after 5 attempts\n"), std::string::npos);
  EXPECT_EQ(m.run_cycle(), CycleAction::recover_php);  // no new warnings first
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(m.run_cycle(), CycleAction::healthy);
}

TEST_F(HealthMonitorTest, BrokenLockSkipsTheRecoveryAfterItsMessage) {
  // With the lock broken, the cycle still finds the database dead, logs it and returns
  // recover_database, but the start itself is skipped.
  state->lock().mark_broken();
  auto m = monitor([&](const Installation&, std::stop_token) -> DbStart {
                      ++db_starts;
                      return std::unexpected(DatabaseStartError{});
                    },
                    {});
  kill_recorded(true);
  EXPECT_EQ(m.run_cycle(), CycleAction::recover_database);
  EXPECT_EQ(db_starts, 0);
  EXPECT_NE(log().find("MariaDB down"), std::string::npos);
}

// Once a stop is requested nothing is started any more, not even for a
// server found dead: its record stays for the stop to clear.
TEST_F(HealthMonitorTest, StopRequestedBeginsNoRecovery) {
  auto m = monitor([&](const Installation&, std::stop_token) -> DbStart {
                      ++db_starts;
                      return std::unexpected(DatabaseStartError{});
                    },
                    [&](const Installation&, std::uint16_t, std::uint16_t db, std::stop_token) -> PhpStart {
                      php_started_with.push_back(db);
                      return std::unexpected(test::php_failure("x"));
                    });
  kill_recorded(true);
  kill_recorded(false);
  std::stop_source stop;
  // The stop comes before the calls, so the regular cycle and the exit check each have to look at
  // the token before they start anything.
  stop.request_stop();
  EXPECT_EQ(m.run_cycle(stop.get_token()), CycleAction::stopped);
  EXPECT_EQ(m.check_exited(stop.get_token()), CycleAction::stopped);
  EXPECT_EQ(db_starts, 0);
  EXPECT_TRUE(php_started_with.empty());
  EXPECT_EQ(log().find("attempting restart"), std::string::npos);
}

// A child that has ended is recovered at once, without waiting for failed
// checks: the process is known to be gone.
TEST_F(HealthMonitorTest, ExitedChildIsRecoveredAtOnce) {
  auto m = monitor([&](const Installation&, std::stop_token) -> DbStart {
                      ++db_starts;
                      return std::unexpected(DatabaseStartError{});
                    },
                    [&](const Installation&, std::uint16_t php, std::uint16_t db, std::stop_token) -> PhpStart {
                      php_started_with.push_back(db);
                      return fake_php(php, 200);
                    });
  EXPECT_EQ(m.check_exited(), CycleAction::healthy);
  kill_recorded(false);
  EXPECT_EQ(m.check_exited(), CycleAction::recover_php);
  EXPECT_EQ(php_started_with, (std::vector<std::uint16_t>{db_port}));
  EXPECT_NE(log().find("] PHP down — attempting restart...\n"), std::string::npos);
  EXPECT_EQ(log().find("health check failed"), std::string::npos);
  EXPECT_EQ(m.check_exited(), CycleAction::healthy);
  kill_recorded(true);
  // PHP was restarted just before, yet the database is not held back by that. Its start fails
  // here, and the action still names the recovery that was tried.
  EXPECT_EQ(m.check_exited(), CycleAction::recover_database);
  EXPECT_EQ(db_starts, 1);
}

// A PHP that dies as soon as it starts is not restarted in a tight loop: at
// most once per gap on its exit (the regular checks still run).
TEST_F(HealthMonitorTest, ServiceThatKeepsDyingIsRestartedAtMostOncePerGap) {
  int starts = 0;
  auto m = monitor({},
                    [&](const Installation&, std::uint16_t, std::uint16_t, std::stop_token) -> PhpStart {
                      ++starts;
                      // The launch itself succeeds, so this counts as a good start although the
                      // child ends at once. fake_php would not do, as it waits for a port to
                      // accept.
                      return as_php(spawn_hidden(KV_TEST_CHILD, {"exit:3"}));
                    });
  kill_recorded(false);
  EXPECT_EQ(m.check_exited(), CycleAction::recover_php);
  std::this_thread::sleep_for(200ms);  // the new one has exited too
  // Healthy here means that nothing was done: PHP is dead again, but its last restart is too
  // recent for another.
  EXPECT_EQ(m.check_exited(), CycleAction::healthy);
  EXPECT_EQ(m.check_exited(), CycleAction::healthy);
  EXPECT_EQ(starts, 1);
}

// The loop itself ends on a stop request in the middle of its ten-second
// initial pause (a hang here is the fault).
TEST_F(HealthMonitorTest, RunEndsOnItsStopToken) {
  // The thread owns the monitor through the capture, and mutable lets run change it. std::jthread
  // passes in its own stop token, which request_stop below signals.
  std::jthread t([m = monitor()](std::stop_token st) mutable { m.run(st); });
  std::this_thread::sleep_for(100ms);
  t.request_stop();
  t.join();
  EXPECT_EQ(log(), "");
}

// The monitor watches the disks from its start and with each cycle: a full
// disk breaks sign-in, so its low space is one warning line per crossing.
TEST_F(HealthMonitorTest, LowDiskSpaceIsOneWarningPerCrossingFromTheStart) {
  auto free_bytes = std::make_shared<std::atomic<std::uint64_t>>(500'000'000);
  SpaceWatch disks(root.path(), {{"the Install root", root.path()}}, {},
                   [free_bytes](const Path&) -> std::optional<SpaceReading> {
                     return SpaceReading{free_bytes->load(), 100'000'000'000};
                   });
  HealthTimings t;
  t.initial_delay = 20ms;
  t.cycle = 20ms;
  t.http.pause = 20ms;
  t.http_budget = 300ms;
  HealthMonitor m(installation, state, services, php_port, db_port, t, std::move(disks));
  // The thread uses m by reference. As run is declared after m, it is destroyed, and so joined,
  // first.
  std::jthread run([&m](std::stop_token st) { m.run(st); });
  const std::string warning = "WARNING: low disk space for the Install root (" + root.path().string() + ")";
  auto count = [&](const std::string& needle) { return test::count_of(log(), needle); };
  // Polls at most 200 times 10 ms, about 2 seconds, and goes on either way; the count below then
  // decides.
  for (int i = 0; i < 200 && count(warning) == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // several cycles while it stays low
  EXPECT_EQ(count(warning), 1) << log();
  // Going from 500 MB to 50 GB free crosses back over the limit, which is logged once as well.
  free_bytes->store(50'000'000'000);
  for (int i = 0; i < 200 && count("is sufficient again") == 0; ++i) std::this_thread::sleep_for(10ms);
  run.request_stop();
  run.join();
  EXPECT_EQ(count("is sufficient again"), 1) << log();
  EXPECT_EQ(count(warning), 1) << log();
}

}  // namespace
}  // namespace kv
