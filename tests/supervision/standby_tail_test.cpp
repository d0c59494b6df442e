// What a standby had received but not yet applied when its server stopped,
// against Debian's MariaDB on a loopback pair: its applier is stopped, the
// main commits two sales (acknowledged by the standby's semi-sync), the
// main's server is killed, then the standby's server stops (asked to, or
// killed). Its next start, and a forced promotion, must hold both sales,
// since nobody can send them again; so must the Health monitor's start of a
// replica stopped by hand. A torn relay end keeps what came before it, a
// transaction pointed at twice is refused, and a promotion that stops after
// the till became the main but before its replication link was removed never
// leaves a main that follows its former main.
#include <gtest/gtest.h>

#include <thread>

#include "database/mariadb_stop.h"
#include "database/relay_drain.h"
#include "database/standby_join.h"
#include "database/standby_promote.h"
#include "foundation/settings.h"
#include "platform/system.h"
#include "supervision/promotion.h"
#include "support/installation.h"
#include "support/loopback_till.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::Till;

enum class StandbyStop { asked, killed };
enum class Then { start, promote };
struct TailCase {
  const char* name;
  StandbyStop stop;
  Then then;
};
void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class StandbyTail : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
    main_.emplace();
    standby_.emplace();
  }

  // A main paired with the standby (commits wait for the standby's
  // acknowledgement as long as a busy machine may need), the standby
  // running and caught up.
  void pair_join_and_start() {
    ASSERT_NO_FATAL_FAILURE(test::pair_and_join_loopback(*main_, *standby_, pairing_, "600000"));
    standby_->start();
    ASSERT_EQ(standby_->await("SELECT COUNT(*) FROM ospos.sales", "1\n"), "1\n")
        << standby_->query("SHOW ALL SLAVES STATUS");
  }

  // Two sales the standby received and acknowledged but did not apply; then
  // the main is gone.
  void tail_of_two_sales_then_main_gone() {
    ASSERT_EQ(standby_->query("STOP SLAVE SQL_THREAD"), "");
    const std::string not_acknowledged = main_->query("SHOW STATUS LIKE 'Rpl_semi_sync_master_no_tx'");
    ASSERT_EQ(main_->query("INSERT INTO ospos.sales VALUES (2, 'acknowledged');"
                           "INSERT INTO ospos.sales VALUES (3, 'acknowledged')"),
              "");
    // Both commits waited for the standby's acknowledgement and got it.
    ASSERT_EQ(main_->query("SHOW STATUS LIKE 'Rpl_semi_sync_master_no_tx'"), not_acknowledged);
    ASSERT_EQ(standby_->query("SELECT COUNT(*) FROM ospos.sales"), "1\n");
    main_position_ = main_->query("SELECT @@gtid_binlog_pos");
    main_->kill();
  }

  void stop_standby(StandbyStop how) {
    ASSERT_TRUE(standby_->db);
    if (how == StandbyStop::killed) {
      standby_->kill();
      return;
    }
    (void)stop_mariadb(test::installation_of(standby_->root.path()), standby_->db->port, standby_->db->child, 60s);
    standby_->db.reset();
  }

  PromoteOptions forced() {
    PromoteOptions o;
    o.start = test::fast_start_options();
    o.force = true;
    return o;
  }

  test::TempDir files_;
  Path pairing_ = files_ / "standby.kvpair";
  std::optional<Till> main_;
  std::optional<Till> standby_;
  std::string main_position_;  // the main's last transaction, as its query gives it
};

class StandbyTailCases : public StandbyTail, public testing::WithParamInterface<TailCase> {};

TEST_P(StandbyTailCases, TheAcknowledgedSalesItHadNotAppliedAreKept) {
  ASSERT_NO_FATAL_FAILURE(pair_join_and_start());
  ASSERT_NO_FATAL_FAILURE(tail_of_two_sales_then_main_gone());
  ASSERT_NO_FATAL_FAILURE(stop_standby(GetParam().stop));

  if (GetParam().then == Then::promote) {
    auto promoted = promote_standby(test::installation_of(standby_->root.path()), forced());
    ASSERT_TRUE(promoted) << promotion_error_message(promoted.error()) << "\n" << standby_->root.log_text();
    EXPECT_EQ(promoted->applied_position + "\n", main_position_);
    standby_->start();
    EXPECT_EQ(standby_->query("SELECT id, note FROM ospos.sales ORDER BY id"),
              "1\tfirst\n2\tacknowledged\n3\tacknowledged\n");
    EXPECT_EQ(standby_->query("SHOW ALL SLAVES STATUS"), "");
    EXPECT_EQ(standby_->query("SELECT @@read_only"), "0\n");
    return;
  }

  standby_->start();
  EXPECT_EQ(standby_->query("SELECT id, note FROM ospos.sales ORDER BY id"),
            "1\tfirst\n2\tacknowledged\n3\tacknowledged\n")
      << standby_->root.log_text();
  EXPECT_NE(standby_->root.log_text().find("[replication] applied what the relay log held beyond position"),
            std::string::npos);
  // Still a standby of the same main, in GTID mode: once the main is back,
  // replication resumes from there, without a gap and without a sale twice.
  EXPECT_EQ(standby_->query("SELECT @@read_only"), "1\n");
  main_->start();
  ASSERT_EQ(main_->query("INSERT INTO ospos.sales VALUES (4, 'after the return')"), "");
  EXPECT_EQ(standby_->await("SELECT COUNT(*) FROM ospos.sales", "4\n"), "4\n")
      << standby_->query("SHOW ALL SLAVES STATUS");
  const std::string status = standby_->query("SHOW SLAVE STATUS");
  EXPECT_NE(status.find("Slave_Pos"), std::string::npos) << status;
  EXPECT_EQ(standby_->query("SELECT @@gtid_slave_pos"), main_->query("SELECT @@gtid_binlog_pos"));
}

INSTANTIATE_TEST_SUITE_P(Cases, StandbyTailCases,
                         testing::Values(TailCase{"AskedToStopThenStarted", StandbyStop::asked, Then::start},
                                         TailCase{"KilledThenStarted", StandbyStop::killed, Then::start},
                                         TailCase{"AskedToStopThenPromoted", StandbyStop::asked, Then::promote},
                                         TailCase{"KilledThenPromoted", StandbyStop::killed, Then::promote}),
                         [](const auto& c) { return std::string(c.param.name); });

// Both replica threads stopped by hand after the tail came in, then the main
// gone: the Health monitor's start of the replica applies the tail first
// (START SLAVE alone would empty the relay log).
TEST_F(StandbyTail, TheMonitorsRestartOfAStoppedReplicaKeepsTheTail) {
  ASSERT_NO_FATAL_FAILURE(pair_join_and_start());
  ASSERT_NO_FATAL_FAILURE(tail_of_two_sales_then_main_gone());
  ASSERT_EQ(standby_->query("STOP SLAVE"), "");
  const auto inst = test::installation_of(standby_->root.path());
  auto started = restart_standby_replication(inst, standby_->db->port);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(standby_->query("SELECT id FROM ospos.sales ORDER BY id"), "1\n2\n3\n") << standby_->root.log_text();
  // Replication runs again (the main away, its receiving thread retries).
  const std::string status = standby_->query("SHOW SLAVE STATUS");
  EXPECT_NE(status.find("Slave_Pos"), std::string::npos) << status;
  const auto replica = query_replica_status(standby_->root.path() / "mariadb" / "bin" / "mariadb", standby_->db->port,
                                            test::kTemplatePassword);
  ASSERT_TRUE(replica && *replica);
  EXPECT_EQ((*replica)->sql_running, "Yes");
  EXPECT_NE((*replica)->io_running, "No");
}

// Should the applier ever be pointed at a transaction it already applied, the
// standby's GTID strict mode refuses it rather than apply it twice (an
// UPDATE, which nothing else would stop).
TEST_F(StandbyTail, ATransactionPointedAtTwiceIsRefused) {
  ASSERT_NO_FATAL_FAILURE(pair_join_and_start());
  ASSERT_EQ(main_->query("UPDATE ospos.sales SET note = CONCAT(note, '+') WHERE id = 1"), "");
  ASSERT_EQ(standby_->await("SELECT note FROM ospos.sales WHERE id = 1", "first+\n"), "first+\n");
  ASSERT_EQ(standby_->query("STOP SLAVE"), "");
  const Path data = standby_->root.data_dir();
  const auto files = relay_files_of_index(test::read_text(relay_index_file(data)));
  ASSERT_TRUE(files && !files->empty());
  std::optional<RelayPosition> update;
  for (const auto& f : *files)
    for (const auto& e : parse_relay_events(standby_->query("SHOW RELAYLOG EVENTS IN '" + f + "'")))
      if (gtid_of_event(e)) update = RelayPosition{e.file, e.pos};
  ASSERT_TRUE(update) << standby_->query("SHOW RELAYLOG EVENTS");
  ASSERT_EQ(standby_->query(file_position_sql(*update) + "START SLAVE SQL_THREAD"), "");
  const auto client = standby_->root.path() / "mariadb" / "bin" / "mariadb";
  std::optional<ReplicaStatus> replica;
  for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
    auto read = query_replica_status(client, standby_->db->port, test::kTemplatePassword);
    ASSERT_TRUE(read && *read);
    replica = **read;
    if (replica->sql_running == "No") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(replica);
  EXPECT_EQ(replica->last_sql_errno, 1950u) << replica->last_sql_error;  // out of order in strict mode
  EXPECT_EQ(standby_->query("SELECT note FROM ospos.sales WHERE id = 1"), "first+\n");
}

// The end of the last relay file torn, as a crash of the machine leaves it
// (the file cut in the middle of the last sale): the sale before the tear is
// applied, the torn one is not (it was never whole on this till), and the
// start goes on.
TEST_F(StandbyTail, ATornEndOfTheRelayLogKeepsWhatCameBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(pair_join_and_start());
  ASSERT_NO_FATAL_FAILURE(tail_of_two_sales_then_main_gone());
  ASSERT_NO_FATAL_FAILURE(stop_standby(StandbyStop::killed));
  const Path data = standby_->root.data_dir();
  const auto files = relay_files_of_index(test::read_text(relay_index_file(data)));
  ASSERT_TRUE(files && !files->empty());
  const Path last = data / files->back();
  const auto size = std::filesystem::file_size(last);
  ASSERT_GT(size, 200u);
  std::filesystem::resize_file(last, size - 20);

  standby_->start();
  EXPECT_EQ(standby_->query("SELECT id FROM ospos.sales ORDER BY id"), "1\n2\n") << standby_->root.log_text();
  EXPECT_NE(standby_->root.log_text().find("cannot be read (a crash cut it short)"), std::string::npos);
  // Back in GTID mode: the main, once back, sends the torn sale again.
  main_->start();
  EXPECT_EQ(standby_->await("SELECT COUNT(*) FROM ospos.sales", "3\n"), "3\n")
      << standby_->query("SHOW ALL SLAVES STATUS");
}

// A promotion that stops (the program and the server killed) after the
// till's settings say main and before its replication link is removed: the
// next start, as the main, removes the link and never follows its former
// main, which by then runs again and takes a sale.
TEST_F(StandbyTail, APromotionCutShortBeforeTheLinkWentLeavesAMainThatFollowsNobody) {
  ASSERT_NO_FATAL_FAILURE(pair_join_and_start());
  const Path sroot = standby_->root.path();
  ASSERT_NO_FATAL_FAILURE(stop_standby(StandbyStop::asked));
  main_->kill();

  const auto inst = test::installation_of(sroot);
  const auto standby = standby_replication_for(sroot, standby_settings_from(inst.settings.values, 2));
  ASSERT_TRUE(standby);
  RoleChange cut_short;
  cut_short.commit = [&]() -> std::expected<void, std::string> {
    const Path settings = layout::settings_file(sroot);
    const std::string as_main = settings_text_with(test::read_text(settings), "role", "main");
    if (auto w = platform::replace_file_atomically(settings, as_main, true); !w) return std::unexpected(w.error());
    // Here the till stops: its server is killed, and nothing of the
    // promotion runs after this point (the undo below stands for that).
    EXPECT_GE(test::kill_servers_on(standby_->root.data_dir()), 1);
    return {};
  };
  cut_short.undo = [] {};
  auto ended = end_replication_for_promotion(inst, *standby, cut_short, forced());
  ASSERT_FALSE(ended);
  ASSERT_TRUE(leftover_replica_link(standby_->root.data_dir()));

  main_->start();
  // No standby acknowledges it any more: the commit goes on after a second.
  ASSERT_EQ(main_->query("SET GLOBAL rpl_semi_sync_master_timeout = 1000;"
                         "INSERT INTO ospos.sales VALUES (5, 'on the former main')"),
            "");
  standby_->start();
  EXPECT_EQ(standby_->query("SHOW ALL SLAVES STATUS"), "");
  EXPECT_FALSE(leftover_replica_link(standby_->root.data_dir()));
  EXPECT_EQ(standby_->query("SELECT @@read_only"), "0\n");
  EXPECT_EQ(standby_->query("SELECT COUNT(*) FROM ospos.sales WHERE id = 5"), "0\n");
  EXPECT_NE(standby_->root.log_text().find("[replication] removed a replication link this till's database still held"),
            std::string::npos);
  EXPECT_EQ(standby_->query("INSERT INTO ospos.sales VALUES (6, 'on the new main'); SELECT COUNT(*) FROM ospos.sales"),
            "2\n");
}

}  // namespace
}  // namespace kv
