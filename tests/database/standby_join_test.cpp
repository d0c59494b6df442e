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
#include "database/pair_state.h"
#include "database/mariadb_lifecycle.h"
#include "database/mariadb_stop.h"
#include "database/standby_repoint.h"
#include "foundation/child_processes.h"
#include "platform/system.h"
#include "platform/tls_material.h"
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
  // Only the folder's existence is recorded, not its contents. Tests where the folder exists
  // before the join compare standby.state or the pair state separately.
  bool replication_dir = false;
  // The defaulted comparison covers each field, so a field added here is checked in the
  // before-and-after tests without further edits, provided snapshot_of fills it.
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot_of(const Path& root) {
  return {test::read_text(layout::settings_file(root)), fs::exists(layout::replication_dir(root))};
}

// Base for the join tests, holding one main and one standby till. The standby's server must be
// stopped whenever join() is called: tests that start it first, to give it tables of its own, kill
// it again before joining.
class StandbyJoin : public testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and the test body is then not run. The tills are emplaced only
  // after this check, so a machine without the server never constructs them.
  void SetUp() override {
    if (!test::debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
    main_.emplace();
    standby_.emplace();
  }

  // The main: some sales, a pairing for the standby at 127.0.0.1, and the
  // restart that makes it a replicating main.
  void pair_main() {
    // A fatal assertion inside a helper returns from that helper only. The wrapper makes the
    // caller stop as well, which is why helpers with assertions are called this way throughout.
    ASSERT_NO_FATAL_FAILURE(main_->start());
    // The note of row 2 holds a two-byte UTF-8 letter, so a copy that changes the character set
    // shows up. The view selects id > 1 and therefore counts exactly one row on an intact copy.
    ASSERT_EQ(main_->query("CREATE TABLE ospos.sales (id INT PRIMARY KEY, note VARCHAR(40)) ENGINE=InnoDB;"
                           "INSERT INTO ospos.sales VALUES (1, 'first'), (2, 'caf\xc3\xa9');"
                           "CREATE VIEW ospos.big_sales AS SELECT id FROM ospos.sales WHERE id > 1;"),
              "");
    // Writes the pairing file at pairing_, which the joins of this fixture then read.
    test::pair_loopback_standby(*main_, pairing_);
    // Replication reads from the binary log, so the main must have it on after its restart before
    // any join is tried.
    ASSERT_EQ(main_->query("SELECT @@log_bin"), "1\n");
  }

  JoinOptions join_options() {
    JoinOptions o;
    o.start = test::fast_start_options();
    return o;
  }
  // Joins the standby's installation from any file, so that tests can pass either the good pairing
  // file or a spoiled copy of it.
  std::expected<JoinDone, JoinError> join(const Path& file) {
    return join_standby(test::installation_of(standby_->root.path()), file, join_options());
  }

  // Must stay declared before pairing_, whose initializer uses it. Members are destroyed in
  // reverse order, so the tills are gone before this folder is removed.
  test::TempDir files_;
  Path pairing_ = files_ / "standby.kvpair";
  // Optional, so that construction can wait until SetUp has found the server installed.
  std::optional<Till> main_;
  std::optional<Till> standby_;
};

// Follows one join from start to end: the files it writes, the settings of the next start, the
// copied rows, the live stream, and finally a write refused for an ordinary account.
TEST_F(StandbyJoin, TheStandbyCopiesTheMainAndReplicatesItsRowsReadOnly) {
  ASSERT_NO_FATAL_FAILURE(pair_main());
  auto joined = join(pairing_);
  // On failure the join's own message and the standby's log are both printed. The servers' folders
  // are temporary, so this output is what remains to diagnose from.
  ASSERT_TRUE(joined) << join_error_message(joined.error()) << "\n" << standby_->root.log_text();
  EXPECT_EQ(joined->main_address, kLan);
  const Path sroot = standby_->root.path();
  EXPECT_NE(test::read_text(layout::settings_file(sroot)).find("role = standby"), std::string::npos);
  for (const Path& p : {replication_files::standby_state(sroot), replication_files::main_ca_cert(sroot)})
    EXPECT_EQ(platform::file_mode(p), 0600u) << p;
  const auto state = parse_standby_state(test::read_text(replication_files::standby_state(sroot)));
  ASSERT_TRUE(state);
  // This is the first pairing made by this main, so the number recorded by the standby is 1. A
  // later pairing counts up, as the re-pointing tests show with 2.
  EXPECT_EQ(state->serial, 1u);
  // No secret in the standby's own files or its log.
  const PairingFile file = *pairing_file_check(test::read_text(pairing_), platform::signature_matches, std::nullopt);
  for (const std::string& text : {test::read_text(replication_files::standby_state(sroot)), standby_->root.log_text(),
                                  test::read_text(layout::settings_file(sroot))}) {
    // The file carries two passwords, one for the lasting replication account and one for the
    // account that makes the copy. Neither may be found in the state file, the log or the
    // settings.
    EXPECT_EQ(text.find(file.password), std::string::npos);
    EXPECT_EQ(text.find(file.clone_password), std::string::npos);
  }

  // A normal start of the standby resumes replication by itself.
  ASSERT_NO_FATAL_FAILURE(standby_->start());
  // The query output ends in a newline, which is removed so that the number can be placed in the
  // next SQL statement.
  std::string main_id = main_->query("SELECT @@server_id");
  main_id.pop_back();
  // The last column compares the two server ids: a replica whose id equals its master's refuses to
  // replicate. With log_slave_updates the standby also writes the replicated rows to its own
  // binary log.
  EXPECT_EQ(standby_->query("SELECT @@read_only, @@log_bin, @@log_slave_updates, @@gtid_strict_mode, "
                            "@@rpl_semi_sync_slave_enabled, @@server_id <> " + main_id),
            "1\t1\t1\t1\t1\t1\n");
  // Checks the copied data itself, including the two-byte letter of row 2, before any new row is
  // sent through the stream.
  EXPECT_EQ(standby_->query("SELECT id, note FROM ospos.sales ORDER BY id"), "1\tfirst\n2\tcaf\xc3\xa9\n");
  EXPECT_EQ(standby_->query("SELECT COUNT(*) FROM ospos.big_sales"), "1\n");
  // The account is created on the main only and has to reach the standby by replication, where it
  // is used below. Its rights cover the ospos database but no global privilege, so read_only
  // applies to it.
  ASSERT_EQ(main_->query("INSERT INTO ospos.sales VALUES (3, 'after the join');"
                         "CREATE USER 'app'@'127.0.0.1' IDENTIFIED BY 'AppPassw0rdForTheTest';"
                         "GRANT ALL ON ospos.* TO 'app'@'127.0.0.1';"),
            "");
  // Replication runs behind the main's commit, so the row is awaited instead of being queried
  // once.
  EXPECT_EQ(standby_->await("SELECT note FROM ospos.sales WHERE id = 3", "after the join\n"), "after the join\n");
  // An administrator's write on the standby itself does not stand in the way
  // of the main's next transactions.
  ASSERT_EQ(standby_->query("CREATE DATABASE kv_local_note"), "");
  // The local CREATE DATABASE got a GTID of its own in the standby's binary log. In strict mode a
  // replica stops on a sequence number that is not above the last one in the same domain, so this
  // row would not arrive if the local write had taken a number in the main's sequence.
  ASSERT_EQ(main_->query("INSERT INTO ospos.sales VALUES (4, 'after a local write')"), "");
  EXPECT_EQ(standby_->await("SELECT COUNT(*) FROM ospos.sales WHERE id = 4", "1\n"), "1\n")
      << standby_->query("SHOW ALL SLAVES STATUS");
  // The main's commits wait for the standby's acknowledgement (none timed out).
  EXPECT_EQ(main_->query("SHOW STATUS LIKE 'Rpl_semi_sync_master_status'"), "Rpl_semi_sync_master_status\tON\n");

  // The application's account (no administrator's rights) cannot write on the standby.
  ASSERT_EQ(standby_->await("SELECT COUNT(*) FROM mysql.user WHERE User = 'app'", "1\n"), "1\n");
  // The client is run directly here because the write has to come from the application's account.
  // The password goes through the environment, not the command line.
  RunOptions o;
  o.env_add = {{"MYSQL_PWD", "AppPassw0rdForTheTest"}};
  auto write = run_hidden("/usr/bin/mariadb",
                          {"--no-defaults", "--host=127.0.0.1", "--port=" + std::to_string(standby_->db->port),
                           "--user=app", "-e", "INSERT INTO ospos.sales VALUES (99, 'on the standby')"},
                          o);
  // This says only that the client could be run. Whether the server accepted the statement is in
  // the exit code and in the error text.
  ASSERT_TRUE(write);
  EXPECT_NE(write->exit_code, 0u);
  // A failed login would also give a non-zero exit code. The text shows that the write got as far
  // as the server and was refused for the read-only setting.
  EXPECT_NE(write->err.find("read-only"), std::string::npos) << write->err;
  EXPECT_EQ(standby_->query("SELECT COUNT(*) FROM ospos.sales WHERE id = 99"), "0\n");
}

// A writer thread inserts on the main while this thread waits for part of the rows, kills the
// standby and starts it again. Totals are compared only after the writer has finished.
TEST_F(StandbyJoin, AStandbyKilledMidStreamResumesWithoutGapsOrDuplicates) {
  ASSERT_NO_FATAL_FAILURE(pair_main());
  auto joined = join(pairing_);
  ASSERT_TRUE(joined) << join_error_message(joined.error()) << "\n" << standby_->root.log_text();
  ASSERT_NO_FATAL_FAILURE(standby_->start());

  // Sales keep coming on the main, one transaction each, while the standby
  // is killed and started again.
  constexpr int kRows = 4000;
  std::string script;
  // The ids run from 100 to 4099, clear of rows 1 and 2. Each statement commits on its own, so the
  // standby can be interrupted between any two of them.
  for (int i = 100; i < 100 + kRows; ++i) script += "INSERT INTO ospos.sales VALUES (" + std::to_string(i) + ", 'x');\n";
  // Starts as an error, so that a writer which never stored a result cannot pass for a successful
  // run.
  std::expected<RunOutput, std::string> written = std::unexpected("not run");
  // The port is copied when the thread is created, while script and written are used by reference.
  // Both are declared before the jthread, whose destructor joins, so they outlive it even when an
  // assertion below returns early.
  std::jthread writer([&, port = main_->db->port] {
    RunOptions o;
    o.env_add = {{"MYSQL_PWD", test::kTemplatePassword}};
    o.stdin_bytes = script;
    written = run_hidden("/usr/bin/mariadb",
                         {"--no-defaults", "--host=127.0.0.1", "--user=root", "--port=" + std::to_string(port)}, o);
  });
  // Some of them have reached the standby: kill it in the middle.
  std::string seen;
  // Polls every 20 ms for at most 90 s. The comparison is done in SQL, so the answer turns to 1
  // once at least 50 of the 4000 rows have been applied.
  for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
    seen = standby_->query("SELECT COUNT(*) >= 50 FROM ospos.sales WHERE id >= 100");
    if (seen == "1\n") break;
    std::this_thread::sleep_for(20ms);
  }
  // The loop also ends when its time runs out, so the last answer is tested again. Without this
  // check the kill could come before anything had been replicated.
  ASSERT_EQ(seen, "1\n") << main_->query("SELECT COUNT(*) FROM ospos.sales") << standby_->query("SHOW ALL SLAVES STATUS");
  standby_->kill();
  // Started again while the writer may still be inserting, so the standby has to catch up with
  // what it missed and follow new rows at the same time.
  ASSERT_NO_FATAL_FAILURE(standby_->start());
  // The thread's result may be read only after this join, and the main's totals are final only
  // once the writer has ended.
  writer.join();
  ASSERT_TRUE(written) << written.error();
  ASSERT_EQ(written->exit_code, 0u) << written->err;

  // One row with the count, both ends and the sum. A gap changes the count and the sum, and a
  // different id in place of a missing one still changes the sum.
  const std::string want = main_->query("SELECT COUNT(*), MIN(id), MAX(id), SUM(id) FROM ospos.sales WHERE id >= 100");
  // The expected sum is (100 + 4099) * 4000 / 2 = 8398000. The intermediate product, 16796000,
  // fits in an int.
  ASSERT_EQ(want, "4000\t100\t4099\t" + std::to_string((100 + 4099) * 4000 / 2) + "\n");
  EXPECT_EQ(standby_->await("SELECT COUNT(*), MIN(id), MAX(id), SUM(id) FROM ospos.sales WHERE id >= 100", want), want);
  RunOptions so;
  so.env_add = {{"MYSQL_PWD", test::kTemplatePassword}};
  // Run through the client itself with -B, because query() returns values without column names,
  // while the parser is to be given the client's own output.
  auto shown = run_hidden("/usr/bin/mariadb",
                          {"--no-defaults", "--host=127.0.0.1", "--user=root",
                           "--port=" + std::to_string(standby_->db->port), "-B", "-e", replica_status_query()},
                          so);
  ASSERT_TRUE(shown);
  const auto status = parse_replica_status(shown->out);
  ASSERT_TRUE(status);
  // A transaction applied twice would break on the primary key and stop the replica, so the health
  // check covers duplicates that the totals alone would not explain.
  EXPECT_EQ(replica_health(*status), ReplicaHealth::healthy) << replica_health_text(*status);
  // Both sides name the same last transaction: the standby has applied everything that the main
  // wrote to its binary log.
  EXPECT_EQ(standby_->query("SELECT @@gtid_slave_pos"), main_->query("SELECT @@gtid_binlog_pos"));
}

// One way of spoiling a valid pairing file and the answer it must get. The refusal is compared
// only where the failure is JoinFailure::refused.
struct BrokenFile {
  const char* name;
  // A plain function pointer, so the lambdas given for it cannot capture anything.
  std::string (*spoil)(std::string text);
  JoinFailure failure;
  PairingRefusal refusal;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const BrokenFile& c, std::ostream* os) { *os << c.name; }
class StandbyJoinRefused : public StandbyJoin, public testing::WithParamInterface<BrokenFile> {};

// The main is running and properly paired, so the spoiled file is the only reason the join can
// fail.
TEST_P(StandbyJoinRefused, ABrokenPairingFileChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(pair_main());
  const Path sroot = standby_->root.path();
  const Snapshot before = snapshot_of(sroot);
  const Path broken = files_ / "broken.kvpair";
  // The spoiled text goes to a second file and the good one stays as it is. If spoiling changed
  // nothing, the join would succeed and the test would fail at the next assertion.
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

// Replaces the first occurrence only, and returns the text unchanged when there is none.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Changed, damaged or shortened files of the right kind are reported as tampered, while text that
// is no pairing file at all is reported as foreign. The changed address has the same length and
// form as the real one, so its syntax alone does not give it away.
INSTANTIATE_TEST_SUITE_P(
    Files, StandbyJoinRefused,
    testing::Values(
        BrokenFile{"AddressChanged", [](std::string text) { return replaced(text, "127.0.0.2", "127.0.0.9"); },
                   JoinFailure::refused, PairingRefusal::tampered},
        BrokenFile{"OneByteOfTheCertificate",
                   [](std::string text) {
                     // The header line with its newline is 28 characters long, so an offset of 40
                     // lands on the thirteenth character of the first base64 line, inside the
                     // certificate's data.
                     const auto at = text.find("-----BEGIN CERTIFICATE-----\n") + 40;
                     // Always makes a change: an A becomes B and anything else becomes A. Both are
                     // valid base64, so the length and the alphabet stay right and only the
                     // content differs.
                     text[at] = text[at] == 'A' ? 'B' : 'A';
                     return text;
                   },
                   JoinFailure::refused, PairingRefusal::tampered},
        BrokenFile{"CutShort", [](std::string text) { return text.substr(0, text.size() / 2); }, JoinFailure::refused,
                   PairingRefusal::tampered},
        BrokenFile{"NotAPairingFile", [](std::string) { return std::string("db_root_password = x\n"); },
                   JoinFailure::refused, PairingRefusal::foreign}),
    [](const auto& p) { return std::string(p.param.name); });

// A valid file with no server behind it. Besides the files, the standby's database is started
// afterwards to see that no trace of replication was left in it.
TEST_F(StandbyJoin, AMainThatDoesNotAnswerChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(pair_main());
  // Killed only after pairing, so the file is complete and the single thing missing is the answer
  // of the server.
  main_->kill();
  const Path sroot = standby_->root.path();
  const Snapshot before = snapshot_of(sroot);
  auto r = join(pairing_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinFailure::main_unreachable) << join_error_message(r.error());
  EXPECT_EQ(snapshot_of(sroot), before);
  // The database as it was: a till on its own, empty, replicating nothing.
  ASSERT_NO_FATAL_FAILURE(standby_->start());
  // Both values are 1 on a till that has joined, as the first test checks, so zeros here mean that
  // the standby's settings were not applied.
  EXPECT_EQ(standby_->query("SELECT @@read_only, @@log_bin"), "0\t0\n");
  EXPECT_EQ(standby_->query("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'ospos'"), "0\n");
  EXPECT_EQ(standby_->query("SHOW ALL SLAVES STATUS"), "");
  // A row with an empty value prints as a bare newline, while a result without rows, as in the
  // line before, prints nothing. The position exists but is empty.
  EXPECT_EQ(standby_->query("SELECT @@gtid_slave_pos"), "\n");
}

// The message matters as much as the failure kind here: it must name the main and the pairing, and
// must not send the user off to make a new installation.
TEST_F(StandbyJoin, AStandbyJoiningAgainFromTheSameFileIsToldItIsThatMainsStandbyAlready) {
  ASSERT_NO_FATAL_FAILURE(pair_main());
  auto joined = join(pairing_);
  ASSERT_TRUE(joined) << join_error_message(joined.error()) << "\n" << standby_->root.log_text();
  const Path sroot = standby_->root.path();
  const Snapshot before = snapshot_of(sroot);
  // Compared as text because Snapshot notes only that the replication folder exists, which is
  // already true after the first join.
  const std::string state_before = test::read_text(replication_files::standby_state(sroot));
  auto again = join(pairing_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, JoinFailure::already_joined) << join_error_message(again.error());
  const std::string message = join_error_message(again.error());
  EXPECT_NE(message.find(std::string("already the standby of the main till at ") + kLan + " with this pairing file "
                         "(pairing 1). Nothing was changed on this till."),
            std::string::npos)
      << message;
  EXPECT_EQ(message.find("new installation folder"), std::string::npos) << message;
  EXPECT_EQ(snapshot_of(sroot), before);
  EXPECT_EQ(test::read_text(replication_files::standby_state(sroot)), state_before);
}

// Row 7 does not exist on the main. Finding exactly that row at the end rules out both an
// overwritten table and a merged one.
TEST_F(StandbyJoin, AStandbyWithTheShopsTablesAlreadyIsNotOverwritten) {
  ASSERT_NO_FATAL_FAILURE(pair_main());
  ASSERT_NO_FATAL_FAILURE(standby_->start());
  ASSERT_EQ(standby_->query("CREATE TABLE ospos.sales (id INT PRIMARY KEY); INSERT INTO ospos.sales VALUES (7);"), "");
  // The server is stopped before the snapshot and the join, since the join works on the
  // installation of a till that is not running.
  standby_->kill();
  const Snapshot before = snapshot_of(standby_->root.path());
  auto r = join(pairing_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinFailure::not_empty);
  EXPECT_EQ(snapshot_of(standby_->root.path()), before);
  ASSERT_NO_FATAL_FAILURE(standby_->start());
  EXPECT_EQ(standby_->query("SELECT id FROM ospos.sales"), "7\n");
}

// --- a former main re-joins the main that took over ----------------------------

constexpr const char* kPairing = "0123456789abcdef0123456789abcdef";
// Fixed values of 32 and 64 hex digits. Both tills are given the same pair, so that they count as
// members of one pairing, and whole pair states can be compared for equality.
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The till that stood down: a main of the pairing kPairing (generation 1)
// with the shop's tables, a sale made after the other till took over, its
// main.state, and the fencing its pair watch stored.
class FormerMainJoin : public StandbyJoin {
 protected:
  // The main that took over: generation 2 of the same pairing, paired for
  // the former main's address.
  void promoted_main() {
    // Stored before pair_main(), so that the pairing file made there carries this pairing and
    // generation 2. In the other order the file would not belong to the former main's pairing.
    ASSERT_TRUE(store_pair_state(main_->root.path(), PairState{kPairing, kKey, 2, std::nullopt}));
    ASSERT_NO_FATAL_FAILURE(pair_main());
  }
  // Turns the standby till into a former main. It sets old_, which kept_folders() and
  // expect_old_database_in_place() depend on, and leaves the server stopped and ready for a join.
  void former_main(const PairState& state) {
    old_ = standby_->root.path();
    ASSERT_NO_FATAL_FAILURE(standby_->start());
    // Rows 1 and 2 equal those of the new main and row 50 exists only here. Row 50 therefore tells
    // which of the two databases a later query is reading.
    ASSERT_EQ(standby_->query("CREATE TABLE ospos.sales (id INT PRIMARY KEY, note VARCHAR(40)) ENGINE=InnoDB;"
                              "INSERT INTO ospos.sales VALUES (1, 'first'), (2, 'caf\xc3\xa9'),"
                              " (50, 'sold here after the takeover')"),
              "");
    standby_->kill();
    // The pair state and main.state are written after the server has stopped, so the start above
    // runs as a plain till without them.
    ASSERT_TRUE(store_pair_state(old_, state));
    ASSERT_TRUE(platform::write_file(replication_files::main_state(old_),
                                     "serial = 1\naccount = kv_standby_1\nstandby_address = 127.0.0.9\n"
                                     "lan_address = 127.0.0.2\n"));
  }
  // Finds the kept databases by their name prefix, since the rest of the name depends on the time
  // of the join.
  std::vector<Path> kept_folders() {
    std::vector<Path> out;
    for (const auto& e : fs::directory_iterator(layout::mariadb_dir(old_)))
      if (e.path().filename().string().starts_with("data-before-join-")) out.push_back(e.path());
    return out;
  }
  // The former main's own database, as it was.
  void expect_old_database_in_place() {
    EXPECT_TRUE(kept_folders().empty());
    EXPECT_TRUE(fs::exists(replication_files::main_state(old_)));
    ASSERT_NO_FATAL_FAILURE(standby_->start());
    // All three rows, the late sale included, show that this is the till's own data and not a copy
    // from the new main.
    EXPECT_EQ(standby_->query("SELECT id FROM ospos.sales ORDER BY id"), "1\n2\n50\n");
    EXPECT_EQ(standby_->query("SELECT @@read_only"), "0\n");
    standby_->kill();
  }
  Path old_;
};

TEST_F(FormerMainJoin, KeepsItsDatabaseAsideAndFollowsTheMainThatTookOver) {
  ASSERT_NO_FATAL_FAILURE(promoted_main());
  // Fenced by generation 2, which is also the generation in the file. That match is what lets this
  // till join although it still has a main.state.
  ASSERT_NO_FATAL_FAILURE(former_main(PairState{kPairing, kKey, 1, kv::Fencing{2, "127.0.0.2"}}));
  const std::string settings_before = test::read_text(layout::settings_file(old_));

  auto joined = join(pairing_);
  ASSERT_TRUE(joined) << join_error_message(joined.error()) << "\n" << standby_->root.log_text();
  // The old database, whole and for its owner only, beside the new one.
  ASSERT_TRUE(joined->kept_data);
  const std::vector<Path> kept = kept_folders();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(*joined->kept_data, kept[0]);
  EXPECT_EQ(kept[0].parent_path(), layout::mariadb_dir(old_));
  // Mode 0700 leaves the folder to its owner alone. It holds a complete database with the shop's
  // sales.
  EXPECT_EQ(platform::file_mode(kept[0]), 0700u);
  // InnoDB keeps a table in its own .ibd file, so this file shows that the table's data was moved
  // along and not just an empty folder.
  EXPECT_TRUE(fs::exists(kept[0] / "ospos" / "sales.ibd"));
  const std::string log = standby_->root.log_text();
  EXPECT_NE(log.find("kept in " + kept[0].string() + ": the sales made on this till after the till at 127.0.0.2 "
                     "took over are there, not on the new main till"),
            std::string::npos)
      << log;
  // The standby's pairing in place of the main's.
  EXPECT_FALSE(fs::exists(replication_files::main_state(old_)));
  auto pair = load_pair_state(old_);
  ASSERT_TRUE(pair);
  // The generation goes from 1 to the file's 2 and the fencing is gone. Were the fence kept, the
  // till would still count as one that had stood down.
  EXPECT_EQ(*pair, (PairState{kPairing, kKey, 2, std::nullopt}));
  EXPECT_NE(test::read_text(layout::settings_file(old_)).find("role = standby"), std::string::npos);
  // Shows that the role found in the line above came from the join and was not there before it.
  EXPECT_EQ(settings_before.find("role = standby"), std::string::npos);

  // It follows the new main from its next start; its own late sale is only in the kept folder.
  ASSERT_NO_FATAL_FAILURE(standby_->start());
  // Row 50 is missing because the database is now a copy of the new main's. The two databases are
  // not merged.
  EXPECT_EQ(standby_->query("SELECT id FROM ospos.sales ORDER BY id"), "1\n2\n");
  ASSERT_EQ(main_->query("INSERT INTO ospos.sales VALUES (3, 'on the new main')"), "");
  EXPECT_EQ(standby_->await("SELECT note FROM ospos.sales WHERE id = 3", "on the new main\n"), "on the new main\n");
  EXPECT_EQ(standby_->query("SELECT @@read_only"), "1\n");
}

TEST_F(FormerMainJoin, AJoinThatFailsPutsItsDatabaseBack) {
  ASSERT_NO_FATAL_FAILURE(promoted_main());
  // The same state as in the successful join, so the stopped main is the only difference between
  // the two tests.
  const PairState fenced{kPairing, kKey, 1, kv::Fencing{2, "127.0.0.2"}};
  ASSERT_NO_FATAL_FAILURE(former_main(fenced));
  main_->kill();
  auto r = join(pairing_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinFailure::main_unreachable) << join_error_message(r.error());
  // Empty means that the old folder was put back. It holds a path only when that failed, and the
  // message then changes as well.
  EXPECT_FALSE(r.error().old_data_left_in);
  EXPECT_NE(join_error_message(r.error()).find("Nothing was changed"), std::string::npos);
  EXPECT_EQ(load_pair_state(old_), fenced);
  EXPECT_EQ(test::read_text(layout::settings_file(old_)).find("role = standby"), std::string::npos);
  expect_old_database_in_place();
}

// A till's stored pair state and the refusal it must lead to. The file offered is the same in each
// case: pairing kPairing, generation 2, made by the main that took over.
struct NotToJoin {
  const char* name;
  PairState local;
  JoinFailure failure;
  bool its_own_file = false;  // the file names this till as its main
};
void PrintTo(const NotToJoin& c, std::ostream* os) { *os << c.name; }
class FormerMainJoinRefused : public FormerMainJoin, public testing::WithParamInterface<NotToJoin> {};

TEST_P(FormerMainJoinRefused, ATillThatMayNotJoinKeepsEverything) {
  ASSERT_NO_FATAL_FAILURE(promoted_main());
  ASSERT_NO_FATAL_FAILURE(former_main(GetParam().local));
  // Gives this till the main's installation id, so that the file appears to have been made by this
  // till itself.
  if (GetParam().its_own_file) {
    ASSERT_TRUE(platform::write_file(replication_files::installation_id(old_),
                                     test::read_text(replication_files::installation_id(main_->root.path()))));
  }
  auto r = join(pairing_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GetParam().failure) << join_error_message(r.error());
  const std::string message = join_error_message(r.error());
  EXPECT_NE(message.find("Nothing was changed"), std::string::npos) << message;
  if (GetParam().local.fenced) {
    EXPECT_NE(message.find("127.0.0.5"), std::string::npos) << message;
  }
  EXPECT_EQ(load_pair_state(old_), GetParam().local);
  // The log has no word of a re-join, so the refusal came before the database was moved. It was
  // not moved and then put back.
  EXPECT_EQ(standby_->root.log_text().find("re-joining"), std::string::npos);
  expect_old_database_in_place();
}

// The other pairing is refused although its generations would match (2 and 2), and the older main
// although the pairing is right (fenced by 3, file at 2). The last case would be admitted by both
// values and is refused only for the installation id.
INSTANTIATE_TEST_SUITE_P(
    Tills, FormerMainJoinRefused,
    testing::Values(
        // A live main (no main took over from it) is never overwritten.
        NotToJoin{"AMainNotFenced", PairState{kPairing, kKey, 1, std::nullopt}, JoinFailure::paired_main},
        NotToJoin{"FencedInAnotherPairing",
                  PairState{"fedcba9876543210fedcba9876543210", kKey, 1, kv::Fencing{2, "127.0.0.5"}},
                  JoinFailure::other_pairing},
        // The file's main (generation 2) is older than the one that took over.
        NotToJoin{"FencedByANewerMainThanTheFiles", PairState{kPairing, kKey, 1, kv::Fencing{3, "127.0.0.5"}},
                  JoinFailure::older_main},
        // The file it made itself before it stood down: the new one comes from the till that took over.
        NotToJoin{"FencedWithTheFileItMadeItself", PairState{kPairing, kKey, 1, kv::Fencing{2, "127.0.0.5"}},
                  JoinFailure::own_pairing, true}),
    [](const auto& p) { return std::string(p.param.name); });

// The decision as a table, without any server. Arguments are whether main.state exists, the local
// pair state if it could be read, and the pairing and generation of the file.
TEST(JoinAdmission, OnlyAFencedMainOfTheSamePairingAndANewEnoughFileRejoins) {
  const PairState live{kPairing, kKey, 1, std::nullopt};
  // Fenced by generation 3, so a file of generation 3 or 4 is new enough and one of generation 2
  // is not.
  const PairState fenced{kPairing, kKey, 1, kv::Fencing{3, "10.0.0.2"}};
  struct Case {
    bool main_state;
    std::optional<PairState> local;
    const char* pairing;
    std::uint64_t generation;
    JoinAdmission want;
  };
  const char* other = "fedcba9876543210fedcba9876543210";
  // The fence decides first: with it, a till may rejoin whether or not main.state exists. Without
  // it, an existing main.state refuses the join even for generation 9, and a till without one is
  // treated as fresh.
  for (const Case& c : {Case{false, std::nullopt, kPairing, 1, JoinAdmission::fresh},
                        Case{true, std::nullopt, kPairing, 9, JoinAdmission::paired_main},  // state unreadable
                        Case{true, live, kPairing, 2, JoinAdmission::paired_main},
                        Case{false, live, kPairing, 2, JoinAdmission::fresh},  // a promoted main: its tables decide
                        Case{true, fenced, kPairing, 3, JoinAdmission::rejoin},
                        Case{true, fenced, kPairing, 4, JoinAdmission::rejoin},
                        Case{false, fenced, kPairing, 3, JoinAdmission::rejoin},
                        Case{true, fenced, kPairing, 2, JoinAdmission::older_main},
                        Case{true, fenced, other, 3, JoinAdmission::other_pairing}})
    EXPECT_EQ(join_admission(c.main_state, c.local, c.pairing, c.generation), c.want)
        << c.main_state << " " << c.pairing << " " << c.generation;
}

TEST(KeptDatabase, AFailedJoinThatCouldNotPutItBackNamesWhereItIs) {
  JoinError e{JoinFailure::main_unreachable, {}, "2003"};
  // This field alone turns the usual ending of the message into an instruction for putting the
  // folder back by hand.
  e.old_data_left_in = Path("/srv/shop/mariadb/data-before-join-20260101-010203");
  const std::string message = join_error_message(e);
  EXPECT_EQ(message.find("Nothing was changed"), std::string::npos) << message;
  EXPECT_NE(message.find("could not be put back: it is in /srv/shop/mariadb/data-before-join-20260101-010203; move "
                         "that folder back to mariadb/data"),
            std::string::npos)
      << message;
  // The original cause must stay in the message. The folder left behind is reported in addition to
  // it, not in its place.
  EXPECT_NE(message.find("does not answer"), std::string::npos) << message;
}

TEST(KeptDatabase, ItsFolderNameAndTheRoomTheCopyNeeds) {
  // 1767225600 is midnight UTC on 1 January 2026, and 3723 seconds are 1 hour, 2 minutes and 3
  // seconds. The name is therefore in UTC and does not depend on the till's time zone.
  EXPECT_EQ(kept_data_folder_name(1767225600 + 3723), "data-before-join-20260101-010203");
  constexpr std::uint64_t GB = 1'000'000'000;
  // The copy must fit, and leave the disk above its floor (1 GB and 5 %).
  EXPECT_TRUE(room_for_copy({10 * GB, 100 * GB}, 2 * GB));
  EXPECT_FALSE(room_for_copy({10 * GB, 100 * GB}, 6 * GB));  // 4 % left
  // The copy is larger than the free space, so the subtraction must not be made unchecked: in
  // unsigned arithmetic 1 GB minus 2 GB wraps round to a huge number.
  EXPECT_FALSE(room_for_copy({1 * GB, 2 * GB}, 2 * GB));     // does not fit
  // Leaves 10 bytes less than 1 GB. Five percent of this disk is only 0.5 GB, so the fixed floor
  // is what refuses it.
  EXPECT_FALSE(room_for_copy({GB + 10, 10 * GB}, 20));       // under 1 GB left
  EXPECT_TRUE(room_for_copy({50 * GB, 100 * GB}, 0));
}

// --- rules ------------------------------------------------------------------

TEST(StandbyState, ReadsBackAndRefusesValuesOfAnotherForm) {
  // Each field has a value that differs from a default, so one lost in writing or reading is
  // noticed.
  const StandbyState s{"0123456789abcdef0123456789abcdef", 4, "192.168.1.10", 3307, "kv_standby_4"};
  const auto back = parse_standby_state(standby_state_text(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->main_installation_id, s.main_installation_id);
  EXPECT_EQ(back->serial, 4u);
  EXPECT_EQ(back->main_address, "192.168.1.10");
  EXPECT_EQ(back->replication_port, 3307);
  EXPECT_EQ(back->account, "kv_standby_4");
  // One value out of form for each key: a serial of zero, a host name in place of an address, a
  // port above 65535, an account without the expected name, and an id that is not hexadecimal.
  for (const char* bad : {"serial = 0\n", "main_address = main.local\n", "replication_port = 70000\n",
                          "account = root\n", "main_installation_id = xyz\n"}) {
    // Starts from a valid text each time and spoils one line, so that the refusal can only come
    // from that line.
    std::string text = standby_state_text(s);
    // Cuts the key out of the bad line with its separator, for example "serial = ", to find the
    // line it replaces.
    const std::string key = std::string(bad).substr(0, std::string(bad).find(" = ") + 3);
    const auto at = text.find(key);
    // Replaces the whole line with its newline. For "serial = 4" that is 10 characters plus 1, and
    // the replacement brings its own newline, so the following lines stay intact.
    text.replace(at, text.find('\n', at) - at + 1, bad);
    EXPECT_FALSE(parse_standby_state(text)) << bad;
  }
  // Only a file of the same main is measured against the last join.
  EXPECT_EQ(last_joined_serial(back, s.main_installation_id), 4u);
  // A serial counts within one main only. For a file of another main, or a till that never joined,
  // there is nothing to compare with.
  EXPECT_FALSE(last_joined_serial(back, "fedcba9876543210fedcba9876543210"));
  EXPECT_FALSE(last_joined_serial(std::nullopt, s.main_installation_id));
}

// The texts come in two forms, that of mariadb-dump and that of the client, and the number has to
// be found in both.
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
    // Zero means that the text holds no error number, and such a failure is put down to the copy
    // itself. In the 2003 text the trailing 111 is the system's error, and must not be taken for
    // the server's number.
    const unsigned n = mariadb_error_number(c.text);
    EXPECT_EQ(n == 0 ? JoinFailure::clone_failed : join_failure_of_main_error(n), c.kind) << c.text;
  }
}

TEST(JoinErrors, AReplicaRefusedAfterItsLoginIsTheMainsRefusal) {
  ReplicaStatus st;
  // 1597 only says that a command to the master failed. The real reason stands at the end of the
  // text as an Errno, so 1045 is used there and the result is main_refused.
  st.last_io_errno = 1597;
  st.last_io_error = "Master command COM_REGISTER_SLAVE failed: Access denied for user 'kv_standby_2'@'127.0.0.1' "
                     "(using password: YES) (Errno: 1045)";
  EXPECT_EQ(join_failure_of_main_error(replica_io_error_number(st)), JoinFailure::main_refused);
  // Without an Errno in the text there is nothing better than the replica's own number, so 1597 is
  // returned.
  st.last_io_error = "Master command COM_REGISTER_SLAVE failed: something else";
  EXPECT_EQ(replica_io_error_number(st), 1597u);
  // Here the replica's number already names the cause and is kept, although the text ends in
  // another Errno. Only the general 1597 is looked up in the text.
  st.last_io_errno = 2003;
  st.last_io_error = "error connecting to master 'kv_standby_2@127.0.0.2:3306' - retry-time: 10  (Errno: 1045)";
  EXPECT_EQ(replica_io_error_number(st), 2003u);
}


// --- a standby follows its main that paired again --------------------------------

// Everything of a standby that a refused or failed re-point must leave as it
// was: its files and its link's own settings (master.info).
struct StandbyFiles {
  // The texts are kept whole, so any byte changed in one of these files makes the comparison fail.
  std::string settings, state, pair, pinned_ca, link;
  bool operator==(const StandbyFiles&) const = default;
};
StandbyFiles standby_files_of(const Path& root) {
  return {test::read_text(layout::settings_file(root)), test::read_text(replication_files::standby_state(root)),
          test::read_text(replication_files::pair_state(root)), test::read_text(replication_files::main_ca_cert(root)),
          test::read_text(layout::data_dir(root) / "master.info")};
}

// A main and its standby, joined from `first`; the standby replicated a
// second row, received a third it had not applied when it stopped, and the
// main paired again (`second`: a new account, the old one dropped) and
// restarted.
class StandbyRepoint : public testing::Test {
 public:
  // Builds the situation in a fixed order: join, replicate row 2, stop applying, receive row 3,
  // stop the standby, pair the main again. The standby is stopped when the test body begins.
  void SetUp() override {
    if (!test::debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
    ASSERT_NO_FATAL_FAILURE(test::pair_and_join_loopback(main, standby, first, "2000"));
    standby.start();
    ASSERT_EQ(main.query("INSERT INTO ospos.sales VALUES (2, 'replicated')"), "");
    ASSERT_EQ(standby.await("SELECT COUNT(*) FROM ospos.sales", "2\n"), "2\n") << standby.query("SHOW ALL SLAVES STATUS");
    // Stops the applying thread only. The receiving thread goes on writing to the relay log, which
    // is how row 3 can be received without being applied.
    ASSERT_EQ(standby.query("STOP SLAVE SQL_THREAD"), "");
    ASSERT_EQ(main.query("INSERT INTO ospos.sales VALUES (3, 'received, not applied')"), "");
    // The main's last transaction, taken after row 3 was inserted. The standby has received that
    // row once its receiving position reaches this value.
    const std::string want = without_end(main.query("SELECT @@gtid_binlog_pos"));
    std::string received;
    for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
      // Compares the received position, not the applied one, which stands still while the applying
      // thread is stopped.
      received = replica_status().gtid_io_pos;
      if (received == want) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(received, want);
    // Still two rows, so row 3 is in the relay log alone. The later check for it depends on this.
    ASSERT_EQ(standby.query("SELECT COUNT(*) FROM ospos.sales"), "2\n");
    (void)stop_mariadb(test::installation_of(standby.root.path()), standby.db->port, standby.db->child, 60s);
    standby.db.reset();
    // Paired while the standby is down, so the standby learns of the new account only through the
    // second file.
    ASSERT_NO_FATAL_FAILURE(test::pair_loopback_standby(main, second));
  }

  static std::string without_end(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Returns an empty status when the client cannot be run or its output does not parse. The
  // waiting loop in SetUp then simply tries again.
  ReplicaStatus replica_status() {
    RunOptions o;
    o.env_add = {{"MYSQL_PWD", test::kTemplatePassword}};
    auto shown = run_hidden("/usr/bin/mariadb",
                            {"--no-defaults", "--host=127.0.0.1", "--user=root",
                             "--port=" + std::to_string(standby.db->port), "-B", "-e", replica_status_query()},
                            o);
    if (!shown) return {};
    return parse_replica_status(shown->out).value_or(ReplicaStatus{});
  }
  // Dereferences the result without a test, so it may be called only with files that pass the
  // check, such as those the pairing helper wrote.
  PairingFile file_of(const Path& p) {
    return *pairing_file_check(test::read_text(p), platform::signature_matches, std::nullopt);
  }
  std::expected<JoinDone, JoinError> join(const Path& file) {
    JoinOptions o;
    o.start = test::fast_start_options();
    return join_standby(test::installation_of(standby.root.path()), file, o);
  }

  // The members are public, unlike those of StandbyJoin, because the case lambdas and
  // other_main_file() work on the fixture from outside the class.
  test::TempDir files;
  Path first = files / "first.kvpair";
  Path second = files / "second.kvpair";
  Till main;
  Till standby;
};

TEST_F(StandbyRepoint, TheStandbyFollowsItsMainPairedAgainWithoutACopy) {
  const PairingFile old_file = file_of(first);
  const PairingFile new_file = file_of(second);
  ASSERT_NE(old_file.account, new_file.account);
  // The backslashes make LIKE take the underscores literally. A single account in the answer shows
  // that pairing again dropped the first one.
  EXPECT_EQ(main.query("SELECT User FROM mysql.user WHERE User LIKE 'kv\\_standby\\_%'"), new_file.account + "\n");

  auto repointed = join(second);
  ASSERT_TRUE(repointed) << join_error_message(repointed.error()) << "\n" << standby.root.log_text();
  EXPECT_EQ(repointed->serial, 2u);
  // Tells that the existing link was changed, as opposed to a new copy of the database.
  EXPECT_TRUE(repointed->relinked);
  const Path sroot = standby.root.path();
  const auto state = parse_standby_state(test::read_text(replication_files::standby_state(sroot)));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->serial, 2u);
  EXPECT_EQ(state->account, new_file.account);
  auto pair = load_pair_state(sroot);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->pairing, new_file.pairing);
  EXPECT_EQ(pair->pair_key, new_file.pair_key);
  // The row it had received but not applied was applied from its relay log
  // before the link changed.
  const std::string log = standby.root.log_text();
  // Row 3 could be fetched again from the main, so the rows at the end do not prove that the relay
  // log was used. The log line does.
  EXPECT_NE(log.find("applied what the relay log held beyond position"), std::string::npos) << log;
  EXPECT_NE(log.find("with its new pairing (pairing 2, was 1)"), std::string::npos) << log;
  for (const std::string& text : {log, test::read_text(replication_files::standby_state(sroot))}) {
    EXPECT_EQ(text.find(new_file.password), std::string::npos);
    EXPECT_EQ(text.find(old_file.password), std::string::npos);
  }

  // The next start replicates with the new account: the old rows kept, none twice.
  standby.start();
  ASSERT_EQ(main.query("INSERT INTO ospos.sales VALUES (4, 'after pairing again')"), "");
  // Row 3 comes from the relay log and row 4 through the new account. The ordered list shows that
  // the old rows were kept and nothing is missing.
  EXPECT_EQ(standby.await("SELECT id FROM ospos.sales ORDER BY id", "1\n2\n3\n4\n"), "1\n2\n3\n4\n")
      << standby.query("SHOW ALL SLAVES STATUS");
  EXPECT_EQ(standby.await("SELECT @@gtid_slave_pos", main.query("SELECT @@gtid_binlog_pos")),
            main.query("SELECT @@gtid_binlog_pos"));
  const ReplicaStatus st = replica_status();
  EXPECT_EQ(replica_health(st), ReplicaHealth::healthy) << replica_health_text(st);
  EXPECT_EQ(standby.query("SELECT @@read_only"), "1\n");
  // Stopped again because the joins below work on the installation while its server is not
  // running.
  standby.kill();

  // The same file again: its standby already. An older one: outdated.
  auto again = join(second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, JoinFailure::already_joined) << join_error_message(again.error());
  // Taken after the repeated join, so the comparison below covers only the attempt with the older
  // file, whose serial 1 lies behind the joined 2.
  const StandbyFiles before = standby_files_of(sroot);
  auto older = join(first);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().kind, JoinFailure::refused) << join_error_message(older.error());
  EXPECT_EQ(older.error().problem.refusal, PairingRefusal::outdated);
  EXPECT_EQ(standby_files_of(sroot), before);
}

// A pairing file the standby must not follow, made by `make` (a third till
// is there to be another main), and the refusal it gets.
struct NotToFollow {
  const char* name;
  // May change the tills as well as write a file, for example by stopping the main. It is a plain
  // function pointer, so everything it needs comes in through its arguments.
  Path (*make)(StandbyRepoint& f, Till& other);
  JoinFailure failure;
  // The default matches any detail, because an empty string is found at position 0. The check says
  // something only for cases that set it.
  const char* detail_part = "";  // what the refusal's detail names
};
void PrintTo(const NotToFollow& c, std::ostream* os) { *os << c.name; }
class StandbyRepointRefused : public StandbyRepoint, public testing::WithParamInterface<NotToFollow> {};

TEST_P(StandbyRepointRefused, LeavesTheStandbyAsItWas) {
  Till other;
  const Path file = GetParam().make(*this, other);
  // A fatal failure inside make returns only from the helper where it happened, so it is looked
  // for here before the file is used.
  if (HasFatalFailure()) return;
  const Path sroot = standby.root.path();
  // Taken after make has run, so that only what the join itself does is measured.
  const StandbyFiles before = standby_files_of(sroot);
  auto r = join(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GetParam().failure) << join_error_message(r.error());
  EXPECT_NE(r.error().detail.find(GetParam().detail_part), std::string::npos) << r.error().detail;
  EXPECT_NE(join_error_message(r.error()).find("Nothing was changed on this till."), std::string::npos)
      << join_error_message(r.error());
  EXPECT_EQ(standby_files_of(sroot), before);
}

// Another till paired as a main for the standby's address.
Path other_main_file(StandbyRepoint& f, Till& other) {
  other.start();
  const Path out = f.files / "other.kvpair";
  test::pair_loopback_standby(other, out);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Files, StandbyRepointRefused,
    testing::Values(
        NotToFollow{"AnotherMainsFile", [](StandbyRepoint& f, Till& other) { return other_main_file(f, other); },
                    JoinFailure::other_main},
        // The main's own id and pairing in a file signed under another
        // authority (a valid signature, but not of the pinned one).
        NotToFollow{"TheMainsIdUnderAnotherAuthority",
                    [](StandbyRepoint& f, Till& other) {
                      (void)other_main_file(f, other);
                      PairingFile forged = f.file_of(f.second);
                      // Must be replaced before the body is signed, since the signature is made
                      // over the text of the changed file. The file is then consistent in itself,
                      // and only the authority pinned at the first join tells it apart.
                      forged.ca_cert_pem = test::read_text(replication_files::ca_cert(other.root.path()));
                      const std::string key = test::read_text(replication_files::ca_key(other.root.path()));
                      auto signature = platform::sign_with_key(key, pairing_body_text(forged));
                      // EXPECT and not ASSERT, because a fatal assertion may only be used in a
                      // function that returns void, and this lambda returns a path.
                      EXPECT_TRUE(signature);
                      const Path out = f.files / "forged.kvpair";
                      EXPECT_TRUE(platform::write_file(out, pairing_file_text(forged, signature.value_or(""))));
                      return out;
                    },
                    JoinFailure::other_authority},
        // The main paired a third time: the second file's account is gone
        // (checked by logging in before anything changes).
        NotToFollow{"AnAccountTheMainDroppedSince",
                    [](StandbyRepoint& f, Till&) {
                      // Pairing the main once more drops the account named in the second file, so
                      // that file is intact but its login no longer works.
                      test::pair_loopback_standby(f.main, f.files / "third.kvpair");
                      return f.second;
                    },
                    JoinFailure::main_refused},
        // The account logs in but may not replicate: the link already
        // changed is put back as it was.
        NotToFollow{"TheNewAccountMayNotReplicate",
                    [](StandbyRepoint& f, Till&) {
                      const PairingFile file = f.file_of(f.second);
                      // The account and its password stay valid, so a trial login succeeds. The
                      // refusal comes only when the replica registers with the main, which is why
                      // the case also looks for that command in the detail.
                      EXPECT_EQ(f.main.query("REVOKE REPLICATION SLAVE ON *.* FROM '" + file.account + "'@'127.0.0.1'"),
                                "");
                      return f.second;
                    },
                    JoinFailure::main_refused, "COM_REGISTER_SLAVE"},
        NotToFollow{"TheMainDoesNotAnswer",
                    [](StandbyRepoint& f, Till&) {
                      f.main.kill();
                      return f.second;
                    },
                    JoinFailure::main_unreachable}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StandbyFileFit, OnlyANewerFileOfTheSameMainUnderThePinnedAuthorityRepointsTheLink) {
  // The starting point of each comparison: a link to this main with serial 1. The lines below
  // change one argument at a time.
  const StandbyState linked{"0123456789abcdef0123456789abcdef", 1, "192.168.1.10", 3307, "kv_standby_1"};
  PairingFile file;
  file.installation_id = linked.main_installation_id;
  file.pairing = "00000000000000000000000000000001";
  file.ca_cert_pem = "the main's authority";
  const std::optional<std::string> pairing = file.pairing;
  const std::optional<std::string> pinned = file.ca_cert_pem;
  EXPECT_EQ(standby_file_fit(true, linked, pairing, pinned, file), StandbyFileFit::same_main);
  // A till that is no standby, or one without its record, joins as any till does.
  EXPECT_EQ(standby_file_fit(false, linked, pairing, pinned, file), StandbyFileFit::not_linked);
  EXPECT_EQ(standby_file_fit(true, std::nullopt, pairing, pinned, file), StandbyFileFit::not_linked);
  // Its pair state unreadable: the main's id and the pinned authority decide.
  EXPECT_EQ(standby_file_fit(true, linked, std::nullopt, pinned, file), StandbyFileFit::same_main);
  // The installation id matches but the pairing does not, and that is enough to count as another
  // main.
  EXPECT_EQ(standby_file_fit(true, linked, std::string("00000000000000000000000000000002"), pinned, file),
            StandbyFileFit::other_main);
  PairingFile other = file;
  other.installation_id = "fedcba9876543210fedcba9876543210";
  EXPECT_EQ(standby_file_fit(true, linked, pairing, pinned, other), StandbyFileFit::other_main);
  EXPECT_EQ(standby_file_fit(true, linked, pairing, std::string("another authority"), file),
            StandbyFileFit::other_authority);
  // A missing pinned certificate is treated like a different one. Unlike the pair state, it cannot
  // be done without.
  EXPECT_EQ(standby_file_fit(true, linked, pairing, std::nullopt, file), StandbyFileFit::other_authority);
}

}  // namespace
}  // namespace kv
