// A standby joins a main till against Debian's MariaDB on loopback: the main
// listens on 127.0.0.2 besides 127.0.0.1 (its "LAN address"), the standby's
// connections come from 127.0.0.1 (its paired address). The join copies the
// main's database over TLS and starts GTID replication; rows written on the
// main reach the standby, which refuses writes of the application's account
// and resumes after a crash without gaps or duplicates. A broken pairing
// file, or a main that does not answer, changes nothing.
#include "database/standby_join.h"

#include <gtest/gtest.h>

#include <thread>

#include "database/main_pairing.h"
#include "database/mariadb_lifecycle.h"
#include "foundation/child_processes.h"
#include "platform/system.h"
#include "support/installation.h"
#include "support/loopback_till.h"
#include "support/mariadb_fixture.h"
#include "support/temp_dir.h"
#include "fast_start_options.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kLan = test::kLoopbackLan;
using test::Till;

// Everything of an installation a failed join must leave as it was.
struct Snapshot {
  std::string settings;
  bool replication_dir = false;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot_of(const Path& root) {
  return {test::read_text(layout::settings_file(root)), fs::exists(layout::replication_dir(root))};
}

class StandbyJoin : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
    main_.emplace();
    standby_.emplace();
  }

  // The main: some sales, a pairing for the standby at 127.0.0.1, and the
  // restart that makes it a replicating main.
  void pair_main() {
    main_->start();
    ASSERT_EQ(main_->query("CREATE TABLE ospos.sales (id INT PRIMARY KEY, note VARCHAR(40)) ENGINE=InnoDB;"
                           "INSERT INTO ospos.sales VALUES (1, 'first'), (2, 'caf\xc3\xa9');"
                           "CREATE VIEW ospos.big_sales AS SELECT id FROM ospos.sales WHERE id > 1;"),
              "");
    test::pair_loopback_standby(*main_, pairing_);
    ASSERT_EQ(main_->query("SELECT @@log_bin"), "1\n");
  }

  JoinOptions join_options() {
    JoinOptions o;
    o.start = test::fast_start_options();
    return o;
  }
  std::expected<JoinDone, JoinError> join(const Path& file) {
    return join_standby(test::installation_of(standby_->root.path()), file, join_options());
  }

  test::TempDir files_;
  Path pairing_ = files_ / "standby.kvpair";
  std::optional<Till> main_;
  std::optional<Till> standby_;
};

TEST_F(StandbyJoin, TheStandbyCopiesTheMainAndReplicatesItsRowsReadOnly) {
  pair_main();
  auto joined = join(pairing_);
  ASSERT_TRUE(joined) << join_error_message(joined.error()) << "\n" << standby_->root.log_text();
  EXPECT_EQ(joined->main_address, kLan);
  const Path sroot = standby_->root.path();
  EXPECT_NE(test::read_text(layout::settings_file(sroot)).find("role = standby"), std::string::npos);
  for (const Path& p : {replication_files::standby_state(sroot), replication_files::main_ca_cert(sroot)})
    EXPECT_EQ(platform::file_mode(p), 0600u) << p;
  const auto state = parse_standby_state(test::read_text(replication_files::standby_state(sroot)));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->serial, 1u);
  // No secret in the standby's own files or its log.
  const PairingFile file = *pairing_file_check(test::read_text(pairing_), platform::signature_matches, std::nullopt);
  for (const std::string& text : {test::read_text(replication_files::standby_state(sroot)), standby_->root.log_text(),
                                  test::read_text(layout::settings_file(sroot))}) {
    EXPECT_EQ(text.find(file.password), std::string::npos);
    EXPECT_EQ(text.find(file.clone_password), std::string::npos);
  }

  // A normal start of the standby resumes replication by itself.
  standby_->start();
  std::string main_id = main_->query("SELECT @@server_id");
  main_id.pop_back();
  EXPECT_EQ(standby_->query("SELECT @@read_only, @@log_bin, @@log_slave_updates, @@gtid_strict_mode, "
                            "@@rpl_semi_sync_slave_enabled, @@server_id <> " + main_id),
            "1\t1\t1\t1\t1\t1\n");
  EXPECT_EQ(standby_->query("SELECT id, note FROM ospos.sales ORDER BY id"), "1\tfirst\n2\tcaf\xc3\xa9\n");
  EXPECT_EQ(standby_->query("SELECT COUNT(*) FROM ospos.big_sales"), "1\n");
  ASSERT_EQ(main_->query("INSERT INTO ospos.sales VALUES (3, 'after the join');"
                         "CREATE USER 'app'@'127.0.0.1' IDENTIFIED BY 'AppPassw0rdForTheTest';"
                         "GRANT ALL ON ospos.* TO 'app'@'127.0.0.1';"),
            "");
  EXPECT_EQ(standby_->await("SELECT note FROM ospos.sales WHERE id = 3", "after the join\n"), "after the join\n");
  // An administrator's write on the standby itself does not stand in the way
  // of the main's next transactions.
  ASSERT_EQ(standby_->query("CREATE DATABASE kv_local_note"), "");
  ASSERT_EQ(main_->query("INSERT INTO ospos.sales VALUES (4, 'after a local write')"), "");
  EXPECT_EQ(standby_->await("SELECT COUNT(*) FROM ospos.sales WHERE id = 4", "1\n"), "1\n")
      << standby_->query("SHOW ALL SLAVES STATUS");
  // The main's commits wait for the standby's acknowledgement (none timed out).
  EXPECT_EQ(main_->query("SHOW STATUS LIKE 'Rpl_semi_sync_master_status'"), "Rpl_semi_sync_master_status\tON\n");

  // The application's account (no administrator's rights) cannot write on the standby.
  ASSERT_EQ(standby_->await("SELECT COUNT(*) FROM mysql.user WHERE User = 'app'", "1\n"), "1\n");
  RunOptions o;
  o.env_add = {{"MYSQL_PWD", "AppPassw0rdForTheTest"}};
  auto write = run_hidden("/usr/bin/mariadb",
                          {"--no-defaults", "--host=127.0.0.1", "--port=" + std::to_string(standby_->db->port),
                           "--user=app", "-e", "INSERT INTO ospos.sales VALUES (99, 'on the standby')"},
                          o);
  ASSERT_TRUE(write);
  EXPECT_NE(write->exit_code, 0u);
  EXPECT_NE(write->err.find("read-only"), std::string::npos) << write->err;
  EXPECT_EQ(standby_->query("SELECT COUNT(*) FROM ospos.sales WHERE id = 99"), "0\n");
}

TEST_F(StandbyJoin, AStandbyKilledMidStreamResumesWithoutGapsOrDuplicates) {
  pair_main();
  auto joined = join(pairing_);
  ASSERT_TRUE(joined) << join_error_message(joined.error()) << "\n" << standby_->root.log_text();
  standby_->start();

  // Sales keep coming on the main, one transaction each, while the standby
  // is killed and started again.
  constexpr int kRows = 4000;
  std::string script;
  for (int i = 100; i < 100 + kRows; ++i) script += "INSERT INTO ospos.sales VALUES (" + std::to_string(i) + ", 'x');\n";
  std::expected<RunOutput, std::string> written = std::unexpected("not run");
  std::jthread writer([&, port = main_->db->port] {
    RunOptions o;
    o.env_add = {{"MYSQL_PWD", test::kTemplatePassword}};
    o.stdin_bytes = script;
    written = run_hidden("/usr/bin/mariadb",
                         {"--no-defaults", "--host=127.0.0.1", "--user=root", "--port=" + std::to_string(port)}, o);
  });
  // Some of them have reached the standby: kill it in the middle.
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
    seen = standby_->query("SELECT COUNT(*) >= 50 FROM ospos.sales WHERE id >= 100");
    if (seen == "1\n") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(seen, "1\n") << main_->query("SELECT COUNT(*) FROM ospos.sales") << standby_->query("SHOW ALL SLAVES STATUS");
  standby_->kill();
  standby_->start();
  writer.join();
  ASSERT_TRUE(written) << written.error();
  ASSERT_EQ(written->exit_code, 0u) << written->err;

  const std::string want = main_->query("SELECT COUNT(*), MIN(id), MAX(id), SUM(id) FROM ospos.sales WHERE id >= 100");
  ASSERT_EQ(want, "4000\t100\t4099\t" + std::to_string((100 + 4099) * 4000 / 2) + "\n");
  EXPECT_EQ(standby_->await("SELECT COUNT(*), MIN(id), MAX(id), SUM(id) FROM ospos.sales WHERE id >= 100", want), want);
  RunOptions so;
  so.env_add = {{"MYSQL_PWD", test::kTemplatePassword}};
  auto shown = run_hidden("/usr/bin/mariadb",
                          {"--no-defaults", "--host=127.0.0.1", "--user=root",
                           "--port=" + std::to_string(standby_->db->port), "-B", "-e", replica_status_query()},
                          so);
  ASSERT_TRUE(shown);
  const auto status = parse_replica_status(shown->out);
  ASSERT_TRUE(status);
  EXPECT_EQ(replica_health(*status), ReplicaHealth::healthy) << replica_health_text(*status);
  EXPECT_EQ(standby_->query("SELECT @@gtid_slave_pos"), main_->query("SELECT @@gtid_binlog_pos"));
}

struct BrokenFile {
  const char* name;
  std::string (*spoil)(std::string text);
  JoinFailure failure;
  PairingRefusal refusal;
};
class StandbyJoinRefused : public StandbyJoin, public testing::WithParamInterface<BrokenFile> {};

TEST_P(StandbyJoinRefused, ABrokenPairingFileChangesNothing) {
  pair_main();
  const Path sroot = standby_->root.path();
  const Snapshot before = snapshot_of(sroot);
  const Path broken = files_ / "broken.kvpair";
  ASSERT_TRUE(platform::write_file(broken, GetParam().spoil(test::read_text(pairing_))));
  auto r = join(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GetParam().failure);
  if (GetParam().failure == JoinFailure::refused) {
    EXPECT_EQ(r.error().problem.refusal, GetParam().refusal);
  }
  EXPECT_NE(join_error_message(r.error()).find("Nothing was changed"), std::string::npos);
  EXPECT_EQ(snapshot_of(sroot), before);
  // The standby's server never ran as a standby for it.
  EXPECT_FALSE(fs::exists(standby_->root.data_dir() / "kestavion-bin.index"));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Files, StandbyJoinRefused,
    testing::Values(
        BrokenFile{"AddressChanged", [](std::string text) { return replaced(text, "127.0.0.2", "127.0.0.9"); },
                   JoinFailure::refused, PairingRefusal::tampered},
        BrokenFile{"OneByteOfTheCertificate",
                   [](std::string text) {
                     const auto at = text.find("-----BEGIN CERTIFICATE-----\n") + 40;
                     text[at] = text[at] == 'A' ? 'B' : 'A';
                     return text;
                   },
                   JoinFailure::refused, PairingRefusal::tampered},
        BrokenFile{"CutShort", [](std::string text) { return text.substr(0, text.size() / 2); }, JoinFailure::refused,
                   PairingRefusal::tampered},
        BrokenFile{"NotAPairingFile", [](std::string) { return std::string("db_root_password = x\n"); },
                   JoinFailure::refused, PairingRefusal::foreign}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(StandbyJoin, AMainThatDoesNotAnswerChangesNothing) {
  pair_main();
  main_->kill();
  const Path sroot = standby_->root.path();
  const Snapshot before = snapshot_of(sroot);
  auto r = join(pairing_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinFailure::main_unreachable) << join_error_message(r.error());
  EXPECT_EQ(snapshot_of(sroot), before);
  // The database as it was: a till on its own, empty, replicating nothing.
  standby_->start();
  EXPECT_EQ(standby_->query("SELECT @@read_only, @@log_bin"), "0\t0\n");
  EXPECT_EQ(standby_->query("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'ospos'"), "0\n");
  EXPECT_EQ(standby_->query("SHOW ALL SLAVES STATUS"), "");
  EXPECT_EQ(standby_->query("SELECT @@gtid_slave_pos"), "\n");
}

TEST_F(StandbyJoin, AStandbyWithTheShopsTablesAlreadyIsNotOverwritten) {
  pair_main();
  standby_->start();
  ASSERT_EQ(standby_->query("CREATE TABLE ospos.sales (id INT PRIMARY KEY); INSERT INTO ospos.sales VALUES (7);"), "");
  standby_->kill();
  const Snapshot before = snapshot_of(standby_->root.path());
  auto r = join(pairing_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinFailure::not_empty);
  EXPECT_EQ(snapshot_of(standby_->root.path()), before);
  standby_->start();
  EXPECT_EQ(standby_->query("SELECT id FROM ospos.sales"), "7\n");
}

// --- rules ------------------------------------------------------------------

TEST(StandbyState, ReadsBackAndRefusesValuesOfAnotherForm) {
  const StandbyState s{"0123456789abcdef0123456789abcdef", 4, "192.168.1.10", 3307, "kv_standby_4"};
  const auto back = parse_standby_state(standby_state_text(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->main_installation_id, s.main_installation_id);
  EXPECT_EQ(back->serial, 4u);
  EXPECT_EQ(back->main_address, "192.168.1.10");
  EXPECT_EQ(back->replication_port, 3307);
  EXPECT_EQ(back->account, "kv_standby_4");
  for (const char* bad : {"serial = 0\n", "main_address = main.local\n", "replication_port = 70000\n",
                          "account = root\n", "main_installation_id = xyz\n"}) {
    std::string text = standby_state_text(s);
    const std::string key = std::string(bad).substr(0, std::string(bad).find(" = ") + 3);
    const auto at = text.find(key);
    text.replace(at, text.find('\n', at) - at + 1, bad);
    EXPECT_FALSE(parse_standby_state(text)) << bad;
  }
  // Only a file of the same main is measured against the last join.
  EXPECT_EQ(last_joined_serial(back, s.main_installation_id), 4u);
  EXPECT_FALSE(last_joined_serial(back, "fedcba9876543210fedcba9876543210"));
  EXPECT_FALSE(last_joined_serial(std::nullopt, s.main_installation_id));
}

TEST(JoinErrors, TheMainsRefusalsAreToldApart) {
  struct Case {
    const char* text;
    JoinFailure kind;
  };
  for (const Case& c :
       {Case{"mariadb-dump: Got error: 1045: \"Access denied for user 'kv_clone_1'@'127.0.0.1'\" when trying to "
             "connect",
             JoinFailure::main_refused},
        Case{"mariadb-dump: Got error: 2003: \"Can't connect to server on '127.0.0.2' (111)\" when trying to connect",
             JoinFailure::main_unreachable},
        Case{"mariadb-dump: Got error: 2026: \"TLS/SSL error: Validation of SSL server certificate failed\"",
             JoinFailure::main_untrusted},
        Case{"ERROR 1130 (HY000): Host '10.0.0.9' is not allowed to connect", JoinFailure::main_refused},
        Case{"mariadb-dump: Couldn't execute 'show create table `v`'", JoinFailure::clone_failed}}) {
    const unsigned n = mariadb_error_number(c.text);
    EXPECT_EQ(n == 0 ? JoinFailure::clone_failed : join_failure_of_main_error(n), c.kind) << c.text;
  }
}

}  // namespace
}  // namespace kv
