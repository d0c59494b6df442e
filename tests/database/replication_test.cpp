/*
 * Pins the server arguments, the SQL and the status wording that make tills replicate from a main
 * to a standby. The accepting tests compare the generated arguments or SQL as a whole, so order
 * and quoting count as much as content. The refusal tables hand over values with a flaw and expect
 * no SQL at all. The reading tests go the other way: client output in text form is parsed first,
 * and the parsed status is then judged for health, protection or whether the replica may be
 * started again. Samples such as sample_main, sample_link and status_output feed several tests, so
 * a change to one of them moves the expected texts too.
 */
#include "database/replication.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "database/mariadb_commands.h"

namespace kv {
namespace {

using Args = std::vector<std::string>;

// The settings behind kProductionWithStandby; the two have to change together. The seven days come
// out there as 7 * 86400 = 604800 seconds, and the time-out is passed on in milliseconds as 1000.
MainReplication sample_main() {
  MainReplication m;
  m.server_id = 77;
  m.lan_address = "192.168.1.10";
  m.semisync_timeout = std::chrono::milliseconds(1000);
  m.binlog_expire_days = 7;
  m.ca_cert = "/i/replication/ca.pem";
  m.server_cert = "/i/replication/server.pem";
  m.server_key = "/i/replication/server-key.pem";
  return m;
}

// Compared element by element, so the order is part of the expectation: the replication arguments
// stand between --performance-schema=OFF and --innodb-buffer-pool-size, and the LAN address is
// appended to the loopback address in --bind-address.
const Args kProductionWithStandby{"--console",
                                  "--port=50000",
                                  "--datadir=/d",
                                  "--bind-address=127.0.0.1,192.168.1.10",
                                  "--skip-name-resolve",
                                  "--performance-schema=OFF",
                                  "--log-bin=kestavion-bin",
                                  "--server-id=77",
                                  "--binlog-format=ROW",
                                  "--gtid-strict-mode=ON",
                                  "--binlog-expire-logs-seconds=604800",
                                  "--rpl-semi-sync-master-enabled=ON",
                                  "--rpl-semi-sync-master-timeout=1000",
                                  "--rpl-semi-sync-master-wait-point=AFTER_SYNC",
                                  "--ssl-ca=/i/replication/ca.pem",
                                  "--ssl-cert=/i/replication/server.pem",
                                  "--ssl-key=/i/replication/server-key.pem",
                                  "--innodb-buffer-pool-size=256M",
                                  "--innodb-flush-log-at-trx-commit=2",
                                  "--max-connections=50",
                                  "--max-allowed-packet=64M"};

// A server role, with or without a paired standby, and the middle part of the command line it must
// get.
struct StandbyCase {
  const char* name;
  ServerRole role;
  // When true, server_command is handed sample_main(); when false, it gets an empty optional.
  bool paired;
  Args documented;  // what stands between the platform's arguments and --secure-file-priv
};
void PrintTo(const StandbyCase& c, std::ostream* os) { *os << c.name; }

class CommandWithAndWithoutStandby : public testing::TestWithParam<StandbyCase> {};

// Cuts the platform's arguments off the front and --secure-file-priv off the end, then compares
// what is left. The paired temporary and verification servers are held against plain
// server_role_args, so replication settings handed to them must have no effect.
TEST_P(CommandWithAndWithoutStandby, ChangesOnlyThePairedMainsProductionServer) {
  const StandbyCase& c = GetParam();
  ServerPlatform posix;
  posix.os = platform::OsFamily::posix;
  posix.socket = Path("/run/s.sock");
  const Args cmd = server_command(c.role, 50000, "/d", posix,
                                  c.paired ? std::optional<MainReplication>(sample_main()) : std::nullopt);
  const Args front = server_platform_args(posix);
  // Has to stop the test on failure, because the iterators below are computed from these sizes.
  // With at least front.size() + 2 arguments, the start of the range cannot pass its end even when
  // one more argument is skipped.
  ASSERT_GT(cmd.size(), front.size() + 1);
  // The temporary server has one more argument ahead of its role's own, so the comparison starts
  // one place later for it.
  std::size_t skip = front.size() + (c.role == ServerRole::temporary ? 1 : 0);  // --skip-networking
  EXPECT_EQ(Args(cmd.begin() + static_cast<long>(skip), cmd.end() - 1), c.documented);
  // Only the option's name is checked here, since the comparison above leaves the last argument
  // out.
  EXPECT_TRUE(cmd.back().starts_with("--secure-file-priv="));
}

// ProductionAlone and ProductionPaired differ only in the pairing, so together they show what a
// standby adds to the production server.
INSTANTIATE_TEST_SUITE_P(
    Roles, CommandWithAndWithoutStandby,
    testing::Values(
        StandbyCase{"ProductionAlone", ServerRole::production, false,
                    server_role_args(ServerRole::production, 50000, "/d")},
        StandbyCase{"ProductionPaired", ServerRole::production, true, kProductionWithStandby},
        StandbyCase{"VerificationPaired", ServerRole::verification, true,
                    server_role_args(ServerRole::verification, 50000, "/d")},
        StandbyCase{"TemporaryPaired", ServerRole::temporary, true,
                    server_role_args(ServerRole::temporary, 50000, "/d")}),
    [](const auto& p) { return std::string(p.param.name); });

// An empty LAN address must leave no trailing comma or empty entry in --bind-address. The other
// two settings are moved off the sample's values to show that they are computed and not fixed.
TEST(MainReplicationArgs, WithoutAUsableLanAddressListensOnLoopbackAlone) {
  MainReplication m = sample_main();
  m.lan_address.clear();
  m.semisync_timeout = std::chrono::milliseconds(2500);
  m.binlog_expire_days = 30;
  const Args args = with_main_replication(server_role_args(ServerRole::production, 1, "/d"), m);
  // Index 3 relies on the role's argument order: --console, --port, --datadir, then
  // --bind-address.
  EXPECT_EQ(args[3], "--bind-address=127.0.0.1");
  EXPECT_NE(std::find(args.begin(), args.end(), "--rpl-semi-sync-master-timeout=2500"), args.end());
  // 30 days * 86400 seconds = 2592000.
  EXPECT_NE(std::find(args.begin(), args.end(), "--binlog-expire-logs-seconds=2592000"), args.end());
  // --skip-log-bin turns the binary log off, and a replica has nothing to read from a main without
  // one, so it must not remain in the list.
  EXPECT_EQ(std::find(args.begin(), args.end(), "--skip-log-bin"), args.end());
}

// The id is derived from the installation's id, so the same input must give the same number at
// every start. A main and its replica need different ids, because a replica refuses a main that
// has its own server id.
TEST(MainReplicationArgs, ServerIdIsStableNonZeroAndDiffersBetweenInstallations) {
  const std::uint32_t a = server_id_for("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(a, server_id_for("0123456789abcdef0123456789abcdef"));
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, server_id_for("fedcba9876543210fedcba9876543210"));
}

// Accounts of earlier pairings are dropped first. The new account's own name is dropped as well,
// so that CREATE USER does not fail when the same pairing is set up again.
TEST(ReplicationAccountSql, MakesAnSslOnlyReplicationAccountForTheStandbyAlone) {
  // The password carries a quote and a backslash to show the escaping: Pw'with\quote becomes
  // Pw''with\\quote in the statement, both characters doubled.
  auto sql = replication_account_sql("kv_standby_4", "192.168.1.20", "Pw'with\\quote-and-more-than-16",
                                     {{"kv_standby_3", "192.168.1.21"}});
  ASSERT_TRUE(sql) << sql.error();
  EXPECT_EQ(*sql,
            "DROP USER IF EXISTS 'kv_standby_3'@'192.168.1.21';\n"
            "DROP USER IF EXISTS 'kv_standby_4'@'192.168.1.20';\n"
            "CREATE USER 'kv_standby_4'@'192.168.1.20' IDENTIFIED BY 'Pw''with\\\\quote-and-more-than-16' REQUIRE SSL;\n"
            "GRANT REPLICATION SLAVE ON *.* TO 'kv_standby_4'@'192.168.1.20';\n");
}

// Arguments for replication_account_sql that must be refused, either in the new account or in the
// list of earlier ones.
struct BadAccount {
  const char* name;
  const char* account;
  const char* host;
  const char* password;
  // These names and hosts end up in DROP USER statements, so they are held to the same form as the
  // new account.
  std::vector<AccountToDrop> earlier;
};
void PrintTo(const BadAccount& c, std::ostream* os) { *os << c.name; }
class ReplicationAccountRefused : public testing::TestWithParam<BadAccount> {};

TEST_P(ReplicationAccountRefused, NothingOutsideItsFormReachesTheSql) {
  const BadAccount& c = GetParam();
  // The whole request must fail. SQL with just the bad part left out would not pass either.
  EXPECT_FALSE(replication_account_sql(c.account, c.host, c.password, c.earlier)) << c.name;
}

// Shared by the rows whose flaw lies elsewhere. At 22 characters it is far longer than the five of
// the ShortPassword row, which tests the length.
const char* const kPw = "a-long-enough-password";
// In a MariaDB account the host % matches any address and 192.168.1.% a whole range, so both would
// open the account to more than the one standby. In the two Earlier rows the new account is well
// formed and the entry to drop is what gets them refused.
INSTANTIATE_TEST_SUITE_P(
    Values, ReplicationAccountRefused,
    testing::Values(BadAccount{"Root", "root", "192.168.1.20", kPw, {}},
                    BadAccount{"QuoteInName", "kv_standby_1'", "192.168.1.20", kPw, {}},
                    BadAccount{"AnyHost", "kv_standby_1", "%", kPw, {}},
                    BadAccount{"HostPattern", "kv_standby_1", "192.168.1.%", kPw, {}},
                    BadAccount{"HostInjection", "kv_standby_1", "1.2.3.4'; DROP USER root; --", kPw, {}},
                    BadAccount{"HostName", "kv_standby_1", "standby.local", kPw, {}},
                    BadAccount{"ShortPassword", "kv_standby_1", "192.168.1.20", "short", {}},
                    BadAccount{"EarlierRoot", "kv_standby_2", "192.168.1.20", kPw, {{"root", "127.0.0.1"}}},
                    BadAccount{"EarlierAnyHost", "kv_standby_2", "192.168.1.20", kPw, {{"kv_standby_1", "%"}}}),
    [](const auto& p) { return std::string(p.param.name); });

// Six lines go in and two come out. A name without a number at its end, a wildcard host, a foreign
// account and a line without a tab are skipped, and none of them makes the reading fail as a
// whole.
TEST(EarlierAccounts, OnlyReplicationAccountsOfPlainHostsAreRead) {
  const auto found = earlier_accounts_from("kv_standby_1\t192.168.1.20\nkv_standby_2\t10.0.0.5\r\n"
                                           "kv_standbyX\t1.2.3.4\nkv_standby_3\t%\nroot\t127.0.0.1\nbroken\n");
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "kv_standby_1");
  EXPECT_EQ(found[0].host, "192.168.1.20");
  EXPECT_EQ(found[1].name, "kv_standby_2");
  // This input line ends in \r\n, so the check also shows that the carriage return does not stay
  // on the host.
  EXPECT_EQ(found[1].host, "10.0.0.5");
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using Args = std::vector<std::string>;

// The standby's settings go in as the last argument and the main's place stays empty. The expected
// server listens on loopback only, takes no ordinary writes, and logs what it applies to its own
// binary log. --skip-slave-start keeps the replica threads from starting with the server. Three
// days of log come out as 3 * 86400 = 259200 seconds.
TEST(StandbyReplicationArgs, AStandbysProductionServerReplicatesReadOnlyAndLogsWhatItApplies) {
  StandbyReplication s;
  s.server_id = 4242;
  s.binlog_expire_days = 3;
  ServerPlatform posix;
  posix.os = platform::OsFamily::posix;
  const Args cmd = server_command(ServerRole::production, 50000, "/d", posix, std::nullopt, s);
  const Args front = server_platform_args(posix);
  // Same cut as in the test of the main: platform arguments off the front, --secure-file-priv off
  // the end. A production server has no further argument to skip.
  const Args documented(cmd.begin() + static_cast<long>(front.size()), cmd.end() - 1);
  EXPECT_EQ(documented, (Args{"--console",
                              "--port=50000",
                              "--datadir=/d",
                              "--bind-address=127.0.0.1",
                              "--skip-name-resolve",
                              "--performance-schema=OFF",
                              "--log-bin=kestavion-bin",
                              "--server-id=4242",
                              "--binlog-format=ROW",
                              "--gtid-strict-mode=ON",
                              "--log-slave-updates=ON",
                              "--gtid-domain-id=1",
                              "--binlog-expire-logs-seconds=259200",
                              "--relay-log=kestavion-relay",
                              "--skip-slave-start",
                              "--read-only=ON",
                              "--rpl-semi-sync-slave-enabled=ON",
                              "--innodb-buffer-pool-size=256M",
                              "--innodb-flush-log-at-trx-commit=2",
                              "--max-connections=50",
                              "--max-allowed-packet=64M"}));
  // The first-run servers never replicate.
  for (ServerRole r : {ServerRole::temporary, ServerRole::verification}) {
    // The baseline leaves out both replication arguments, so the comparison shows that the
    // standby's settings are ignored for these roles.
    const Args plain = server_command(r, 50000, "/d", posix);
    EXPECT_EQ(server_command(r, 50000, "/d", posix, std::nullopt, s), plain);
  }
  // A promotion's start runs the same server (the relay log kept, no replica
  // thread started by the server itself).
  s.keep_replica_stopped = true;
  EXPECT_EQ(server_command(ServerRole::production, 50000, "/d", posix, std::nullopt, s), cmd);
}

// Passing the same installation id twice forces the collision without having to find two ids whose
// hashes meet. The result must then move away from server_id_for(main_id) and still not be 0;
// without a collision it is simply the hash of the standby's own id.
TEST(StandbyReplicationArgs, TheStandbysServerIdIsItsOwnEvenWhenTheHashesMeet) {
  const std::string main_id = "0123456789abcdef0123456789abcdef";
  const std::string own_id = "fedcba9876543210fedcba9876543210";
  EXPECT_EQ(standby_server_id(own_id, main_id), server_id_for(own_id));
  EXPECT_NE(standby_server_id(main_id, main_id), server_id_for(main_id));
  EXPECT_NE(standby_server_id(main_id, main_id), 0u);
}

// A well-formed request that the refusal table spoils one field at a time. The CA path holds
// backslashes and a quote to exercise the escaping, and the position covers two replication
// domains.
ChangeMasterRequest sample_link() {
  ChangeMasterRequest r;
  r.host = "192.168.1.10";
  r.port = 3307;
  r.account = "kv_standby_2";
  r.password = "Abcdefghijklmnop0123456789";
  r.ca_file = "C:\\Shop's till\\replication\\main-ca.pem";
  r.gtid_position = "0-77-120,1-5-3";
  return r;
}

// The order of the statements matters. The replica has to be stopped before its link and
// gtid_slave_pos can be changed, RESET SLAVE ALL forgets the former link, and the position must be
// in place before START SLAVE, because MASTER_USE_GTID=slave_pos makes the replica resume from it.
TEST(ChangeMasterSql, LinksToTheMainOverVerifiedTlsFromTheDumpsPosition) {
  auto sql = change_master_sql(sample_link());
  ASSERT_TRUE(sql) << sql.error();
  EXPECT_EQ(*sql,
            "STOP SLAVE;\nRESET SLAVE ALL;\nSET GLOBAL gtid_slave_pos = '0-77-120,1-5-3';\n"
            "CHANGE MASTER TO MASTER_HOST='192.168.1.10', MASTER_PORT=3307, MASTER_USER='kv_standby_2', "
            "MASTER_PASSWORD='Abcdefghijklmnop0123456789', MASTER_USE_GTID=slave_pos, MASTER_SSL=1, "
            "MASTER_SSL_CA='C:\\\\Shop''s till\\\\replication\\\\main-ca.pem', MASTER_SSL_VERIFY_SERVER_CERT=1, "
            "MASTER_CONNECT_RETRY=10;\nSTART SLAVE;\n");
  ChangeMasterRequest fresh = sample_link();
  fresh.gtid_position.clear();  // a main whose binary log holds nothing yet
  // Guards the dereference on the next line, and shows that an empty position is accepted.
  ASSERT_TRUE(change_master_sql(fresh));
  // The empty position is still written out, so a value left from an earlier link is cleared.
  EXPECT_NE(change_master_sql(fresh)->find("gtid_slave_pos = '';"), std::string::npos);
}

// Takes the same request as change_master_sql, but the expected text has neither RESET SLAVE ALL
// nor SET GLOBAL gtid_slave_pos: the request's position is not used, and the replica goes on from
// the one it has reached. Host, account, password and CA file are all set anew.
TEST(ChangeMasterSql, ANewPairingOfTheSameMainKeepsTheLinksPosition) {
  auto sql = relink_master_sql(sample_link());
  ASSERT_TRUE(sql) << sql.error();
  EXPECT_EQ(*sql,
            "STOP SLAVE;\n"
            "CHANGE MASTER TO MASTER_HOST='192.168.1.10', MASTER_PORT=3307, MASTER_USER='kv_standby_2', "
            "MASTER_PASSWORD='Abcdefghijklmnop0123456789', MASTER_USE_GTID=slave_pos, MASTER_SSL=1, "
            "MASTER_SSL_CA='C:\\\\Shop''s till\\\\replication\\\\main-ca.pem', MASTER_SSL_VERIFY_SERVER_CERT=1, "
            "MASTER_CONNECT_RETRY=10;\nSTART SLAVE;\n");
}

// One way to make the request from sample_link invalid.
struct BadLink {
  const char* name;
  // A plain function pointer is enough, because the lambdas in the table capture nothing.
  void (*spoil)(ChangeMasterRequest&);
};
void PrintTo(const BadLink& c, std::ostream* os) { *os << c.name; }
class ChangeMasterRefused : public testing::TestWithParam<BadLink> {};

// Each case starts from a fresh valid request, so the one spoiled field is what causes the
// refusal.
TEST_P(ChangeMasterRefused, NothingOutsideItsFormReachesTheSql) {
  ChangeMasterRequest r = sample_link();
  GetParam().spoil(r);
  EXPECT_FALSE(change_master_sql(r));
  // The link given a new pairing takes no position at all.
  if (r.gtid_position == sample_link().gtid_position) {
    // Reached only by the rows that leave the position alone. relink_master_sql does not use that
    // field, so a malformed position says nothing about it.
    EXPECT_FALSE(relink_master_sql(r));
  }
}

// HostInjection would close the quoted host and add its own MASTER_SSL=0 if it were pasted in as
// it stands. PasswordQuote is refused here, although replication_account_sql accepts a quote in a
// password and escapes it.
INSTANTIATE_TEST_SUITE_P(
    Values, ChangeMasterRefused,
    testing::Values(BadLink{"HostName", [](ChangeMasterRequest& r) { r.host = "main.local"; }},
                    BadLink{"HostInjection", [](ChangeMasterRequest& r) { r.host = "1.2.3.4', MASTER_SSL=0 --"; }},
                    BadLink{"PortZero", [](ChangeMasterRequest& r) { r.port = 0; }},
                    BadLink{"AccountRoot", [](ChangeMasterRequest& r) { r.account = "root"; }},
                    BadLink{"PasswordQuote", [](ChangeMasterRequest& r) { r.password = "Abcdefghijklmnop'; --"; }},
                    BadLink{"PasswordShort", [](ChangeMasterRequest& r) { r.password = "short"; }},
                    BadLink{"CaFileLineEnd", [](ChangeMasterRequest& r) { r.ca_file = "/i/ca.pem\nSTART SLAVE"; }},
                    BadLink{"CaFileEmpty", [](ChangeMasterRequest& r) { r.ca_file.clear(); }},
                    BadLink{"PositionInjection",
                            [](ChangeMasterRequest& r) { r.gtid_position = "0-1-2'; DROP DATABASE ospos; --"; }},
                    BadLink{"PositionOfTwoParts", [](ChangeMasterRequest& r) { r.gtid_position = "0-1"; }}),
    [](const auto& p) { return std::string(p.param.name); });

// The grant covers reading one database, its views and its triggers, with nothing that writes and
// no replication right. As with the replication account, an existing account of the same name and
// host is dropped first.
TEST(CloneAccountSql, ReadsTheApplicationsDatabaseOnlyOverTlsFromTheStandbyAlone) {
  auto sql = clone_account_sql("kv_clone_4", "192.168.1.20", "Abcdefghijklmnop0123", "ospos");
  ASSERT_TRUE(sql) << sql.error();
  EXPECT_EQ(*sql,
            "DROP USER IF EXISTS 'kv_clone_4'@'192.168.1.20';\n"
            "CREATE USER 'kv_clone_4'@'192.168.1.20' IDENTIFIED BY 'Abcdefghijklmnop0123' REQUIRE SSL;\n"
            "GRANT SELECT, SHOW VIEW, TRIGGER ON `ospos`.* TO 'kv_clone_4'@'192.168.1.20';\n");
  // The two kinds of account are kept apart by their prefix: a well-formed replication name is
  // refused for a clone account.
  EXPECT_FALSE(clone_account_sql("kv_standby_4", "192.168.1.20", "Abcdefghijklmnop0123", "ospos"));
  EXPECT_FALSE(clone_account_sql("kv_clone_4", "%", "Abcdefghijklmnop0123", "ospos"));
  // A backtick in the database name would end the quoted identifier and let the rest be read as
  // SQL.
  EXPECT_FALSE(clone_account_sql("kv_clone_4", "192.168.1.20", "Abcdefghijklmnop0123", "ospos`.* TO x; --"));
  // Earlier pairings' clone accounts are found and dropped with theirs.
  const auto found = earlier_accounts_from("kv_clone_3\t192.168.1.21\nkv_clone_x\t1.2.3.4\n");
  // kv_clone_x is left out because its suffix is not a number. The check also guards the index
  // below.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "kv_clone_3");
}

// The scanner gets the dump in pieces of any size and has to carry an unfinished line from one
// feed to the next.
TEST(DumpPositionScanner, FindsThePositionLineWhereverThePiecesBreak) {
  // Holds two decoys ahead of the real line: a CHANGE MASTER comment, and a position statement for
  // 9-9-9 in the middle of a very long INSERT line. The second must not count, because it does not
  // stand at the start of its line.
  const std::string dump =
      "-- MariaDB dump\n-- CHANGE MASTER TO MASTER_USE_GTID=slave_pos;\nINSERT INTO `t` VALUES " +
      std::string(20000, 'x') + "-- SET GLOBAL gtid_slave_pos='9-9-9';\n);\n"
      "-- The deferred gtid setting for slave corresponding to the master-data CHANGE-MASTER follows\n"
      "-- SET GLOBAL gtid_slave_pos='0-77-120,1-5-3';\n-- Dump completed\n";
  // Step 1 breaks the text at every character, 7 cuts through the wanted line at odd places, 4096
  // spreads the long INSERT over several pieces, and the last feeds everything at once.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, dump.size()}) {
    DumpPositionScanner s;
    // substr shortens the last piece by itself when fewer than step characters are left.
    for (std::size_t at = 0; at < dump.size(); at += step) s.feed(std::string_view(dump).substr(at, step));
    ASSERT_TRUE(s.position()) << step;
    EXPECT_EQ(*s.position(), "0-77-120,1-5-3") << step;
  }
  DumpPositionScanner none;
  // Neither line may count: the first has more text after the closing semicolon, and the second
  // breaks off before its closing quote.
  none.feed("-- SET GLOBAL gtid_slave_pos='0-1-2'; DROP DATABASE x;\n-- SET GLOBAL gtid_slave_pos='0-1-2");
  EXPECT_FALSE(none.position());
}

// A position is a comma-separated list of domain-server-sequence triples, or empty.
TEST(GtidPosition, Forms) {
  // The last value holds the largest number of each part: 2^32 - 1 for the domain and the server
  // id, 2^64 - 1 for the sequence.
  for (const char* ok : {"", "0-1-2", "0-77-120,1-5-3", "4294967295-4294967295-18446744073709551615"})
    EXPECT_TRUE(is_gtid_position(ok)) << ok;
  // 4294967296 is one above the 32-bit limit, so the range is checked as well as the digits. A
  // trailing comma, space or semicolon is refused too.
  for (const char* bad : {"0-1", "0-1-2,", "a-1-2", "0-1-2 ", "4294967296-1-2", "0--2", "0-1-2;"})
    EXPECT_FALSE(is_gtid_position(bad)) << bad;
}

// Batch output of SHOW ALL SLAVES STATUS, cut to the columns read (the real
// one has sixty; the reading goes by the heading's names).
std::string status_output(const std::string& io, const std::string& sql, const std::string& io_errno,
                          const std::string& io_error, const std::string& sql_errno, const std::string& behind) {
  // The empty first column is the name of the default link. Any sql_errno other than "0" brings
  // its own error text, in which \\t is a backslash and a t, the way the client's batch output
  // writes a tab inside a value.
  return "Connection_name\tSlave_SQL_State\tSlave_IO_Running\tSlave_SQL_Running\tLast_IO_Errno\tLast_IO_Error\t"
         "Last_SQL_Errno\tLast_SQL_Error\tSeconds_Behind_Master\tGtid_IO_Pos\n"
         "\tx\t" + io + "\t" + sql + "\t" + io_errno + "\t" + io_error + "\t" + sql_errno + "\t" +
         (sql_errno == "0" ? "" : "Could not execute Write_rows_v1 event\\ton table ospos.t") + "\t" + behind +
         "\t0-77-120\n";
}

// Client output with the health it must be judged to have and a piece of the text it must give.
struct StatusCase {
  const char* name;
  std::string output;
  ReplicaHealth health;
  const char* text_part;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
class ReplicaStatusReading : public testing::TestWithParam<StatusCase> {};

// Follows one output through all three steps: parse_replica_status, then replica_health and
// replica_health_text on the result. The position is the same in every row, so it is checked here
// and not in the table.
TEST_P(ReplicaStatusReading, TellsHealthyFromStoppedFromFailed) {
  const StatusCase& c = GetParam();
  const auto st = parse_replica_status(c.output);
  ASSERT_TRUE(st);
  EXPECT_EQ(replica_health(*st), c.health);
  // Looks for a part of the text only, so the wording around it may change.
  EXPECT_NE(replica_health_text(*st).find(c.text_part), std::string::npos) << replica_health_text(*st);
  EXPECT_EQ(st->gtid_io_pos, "0-77-120");
}

// FirstConnect and MainGone both show the receiving thread as Connecting; the error number 2003
// alone turns the second into an error. ApplyFailed expects a real tab, which shows that the
// escaped one from the output has been decoded.
INSTANTIATE_TEST_SUITE_P(
    States, ReplicaStatusReading,
    testing::Values(
        StatusCase{"Running", status_output("Yes", "Yes", "0", "", "0", "3"), ReplicaHealth::healthy, "3 s behind"},
        StatusCase{"StoppedByHand", status_output("No", "No", "0", "", "0", "NULL"), ReplicaHealth::stopped,
                   "replication stopped"},
        StatusCase{"FirstConnect", status_output("Connecting", "Yes", "0", "", "0", "NULL"),
                   ReplicaHealth::connecting, "connecting"},
        StatusCase{"MainGone", status_output("Connecting", "Yes", "2003", "error reconnecting to master", "0", "NULL"),
                   ReplicaHealth::error, "(2003: error reconnecting to master)"},
        StatusCase{"ApplyFailed", status_output("Yes", "No", "0", "", "1062", "NULL"), ReplicaHealth::error,
                   "(1062: Could not execute Write_rows_v1 event\ton table ospos.t)"}),
    [](const auto& p) { return std::string(p.param.name); });

// No status must come back as an empty result and not as a stopped replica. That goes for empty
// output, a heading without rows, and an error message in place of a table.
TEST(ReplicaStatusReading, NoLinkOrNoStatusIsNone) {
  EXPECT_FALSE(parse_replica_status(""));
  EXPECT_FALSE(parse_replica_status("Connection_name\tSlave_IO_Running\tSlave_SQL_Running\n"));
  EXPECT_FALSE(parse_replica_status("ERROR 1045 (28000): Access denied\n"));
  // Another named link only: not the default one.
  EXPECT_FALSE(parse_replica_status("Connection_name\tSlave_IO_Running\tSlave_SQL_Running\nother\tYes\tYes\n"));
}

// Status output of a main with the expected reading. Rows with an empty status end before
// is_protected and text_part are looked at, so those two are only placeholders there.
struct SemiSyncCase {
  const char* name;
  std::string output;  // SHOW GLOBAL STATUS, batch output without column names
  std::optional<SemiSyncStatus> status;
  bool is_protected;
  const char* text_part;
};
void PrintTo(const SemiSyncCase& c, std::ostream* os) { *os << c.name; }
class SemiSyncReading : public testing::TestWithParam<SemiSyncCase> {};

// Being protected takes both semi-sync ON and a connected standby: ON with 0 clients and OFF with
// 1 client are both expected to be unprotected.
TEST_P(SemiSyncReading, TellsProtectedFromNotProtected) {
  const SemiSyncCase& c = GetParam();
  const auto st = parse_semisync_status(c.output);
  // Compares whether there is a status before anything is dereferenced. An output that should not
  // be readable has nothing further to check.
  ASSERT_EQ(st.has_value(), c.status.has_value());
  if (!st) return;
  EXPECT_EQ(st->on, c.status->on);
  EXPECT_EQ(st->clients, c.status->clients);
  EXPECT_EQ(is_protected(*st), c.is_protected);
  EXPECT_NE(semisync_text(*st).find(c.text_part), std::string::npos) << semisync_text(*st);
}

// The two values come in either order and with either line end. The enabled line may be missing,
// but when it says OFF there is no status at all. One value without the other, or values that
// cannot be read, give none either.
INSTANTIATE_TEST_SUITE_P(
    States, SemiSyncReading,
    testing::Values(
        SemiSyncCase{"Acknowledged", "Rpl_semi_sync_master_clients\t1\nRpl_semi_sync_master_status\tON\n",
                     SemiSyncStatus{true, 1}, true, "protected"},
        // The standby went away: no client, commits wait out the time-out once, then go on.
        SemiSyncCase{"StandbyAway", "Rpl_semi_sync_master_clients\t0\r\nRpl_semi_sync_master_status\tON\r\n",
                     SemiSyncStatus{true, 0}, false, "not protected (the standby is not connected"},
        // Connected but off: after a time-out, or just after the standby
        // connected and before it acknowledged a new commit; neither blames it.
        SemiSyncCase{"ConnectedNotYetAcknowledging",
                     "Rpl_semi_sync_master_status\tOFF\nRpl_semi_sync_master_clients\t1\n", SemiSyncStatus{false, 1},
                     false, "not protected (the standby is connected; protection resumes once it acknowledges a new sale"},
        SemiSyncCase{"NoSemiSyncOnTheServer", "", std::nullopt, false, ""},
        // Started before the pairing: the status values are there, semi-sync is off.
        SemiSyncCase{"NotStartedAsAMain",
                     "Rpl_semi_sync_master_clients\t0\nRpl_semi_sync_master_status\tOFF\n"
                     "rpl_semi_sync_master_enabled\tOFF\n",
                     std::nullopt, false, ""},
        SemiSyncCase{"EnabledAndAcknowledged",
                     "Rpl_semi_sync_master_clients\t1\nRpl_semi_sync_master_status\tON\n"
                     "rpl_semi_sync_master_enabled\tON\n",
                     SemiSyncStatus{true, 1}, true, "protected"},
        SemiSyncCase{"HalfAStatus", "Rpl_semi_sync_master_status\tON\n", std::nullopt, false, ""},
        SemiSyncCase{"NotAStatus", "Rpl_semi_sync_master_status\tMAYBE\nRpl_semi_sync_master_clients\tx\n",
                     std::nullopt, false, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// Client output and whether the replica may be started again without a person looking at it.
struct RestartCase {
  const char* name;
  std::string output;
  bool restartable;
};
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }
class ReplicaRestart : public testing::TestWithParam<RestartCase> {};

// Two things rule a restart out: an applying error, and threads that are already running or
// retrying by themselves.
TEST_P(ReplicaRestart, OnlyAStoppedReplicaThatNeedsNoPersonIsStartedAgain) {
  const auto st = parse_replica_status(GetParam().output);
  ASSERT_TRUE(st);
  EXPECT_EQ(replica_restartable(*st), GetParam().restartable);
}

// ReceivingGaveUp and BothFailed carry the same receiving error 1045; the applying error 1062 in
// the second is what changes the answer from true to false. A single stopped thread is enough for
// a restart, as ReceivingStoppedByHand shows.
INSTANTIATE_TEST_SUITE_P(
    States, ReplicaRestart,
    testing::Values(RestartCase{"Running", status_output("Yes", "Yes", "0", "", "0", "0"), false},
                    RestartCase{"StoppedByHand", status_output("No", "No", "0", "", "0", "NULL"), true},
                    RestartCase{"ReceivingStoppedByHand", status_output("No", "Yes", "0", "", "0", "NULL"), true},
                    // Retrying the main by itself: nothing to start.
                    RestartCase{"MainGone", status_output("Connecting", "Yes", "2003", "error reconnecting", "0",
                                                          "NULL"),
                                false},
                    // The receiving thread gave up (the main refused the account).
                    RestartCase{"ReceivingGaveUp", status_output("No", "Yes", "1045", "Access denied", "0", "NULL"),
                                true},
                    // A row the standby could not apply needs a person.
                    RestartCase{"ApplyFailed", status_output("Yes", "No", "0", "", "1062", "NULL"), false},
                    RestartCase{"BothFailed", status_output("No", "No", "1045", "Access denied", "1062", "NULL"),
                                false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kv
