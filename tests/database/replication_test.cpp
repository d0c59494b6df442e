/*
 * Checks the server arguments and the SQL that let a standby replicate from a main installation.
 * The first part builds full server commands and shows that pairing changes the production role
 * alone, while the verification and temporary roles keep their usual arguments. The second part
 * covers the replication account: the exact statements for a valid one, the refusal of values
 * outside their strict forms, and the reading of earlier accounts that are to be dropped. No
 * server is started; the tests compare argument lists and texts.
 */
#include "database/replication.h"

#include <gtest/gtest.h>

#include "database/mariadb_commands.h"

namespace kv {
namespace {

using Args = std::vector<std::string>;

// These values reappear as text in kProductionWithStandby, so both must be changed together.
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

// The complete list in its order, not a selection. The server listens on loopback and the LAN
// address, and 7 days of binary logs become 7 * 86400 = 604800 seconds.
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

struct StandbyCase {
  const char* name;
  ServerRole role;
  bool paired;
  Args documented;  // what stands between the platform's arguments and --secure-file-priv
};

class CommandWithAndWithoutStandby : public testing::TestWithParam<StandbyCase> {};

TEST_P(CommandWithAndWithoutStandby, ChangesOnlyThePairedMainsProductionServer) {
  const StandbyCase& c = GetParam();
  // Set by hand, so the expected arguments do not depend on the system the test runs on.
  ServerPlatform posix;
  posix.os = platform::OsFamily::posix;
  posix.socket = Path("/run/s.sock");
  const Args cmd = server_command(c.role, 50000, "/d", posix,
                                  c.paired ? std::optional<MainReplication>(sample_main()) : std::nullopt);
  const Args front = server_platform_args(posix);
  // Guards the slice below: there must be something between the platform's arguments in front and
  // the single argument at the end, or the iterators would cross.
  ASSERT_GT(cmd.size(), front.size() + 1);
  // The temporary role has one more argument in front, so its documented part starts one place
  // later.
  std::size_t skip = front.size() + (c.role == ServerRole::temporary ? 1 : 0);  // --skip-networking
  EXPECT_EQ(Args(cmd.begin() + static_cast<long>(skip), cmd.end() - 1), c.documented);
  EXPECT_TRUE(cmd.back().starts_with("--secure-file-priv="));
}

// For the verification and temporary roles the replication settings are passed in, yet the
// expected list is the plain role list. Such servers must neither open the LAN address nor write a
// binary log for the standby.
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

// An empty address must not leave a trailing comma in --bind-address. The other two values differ
// from the sample to show that they are really converted: 30 days become 30 * 86400 = 2592000
// seconds.
TEST(MainReplicationArgs, WithoutAUsableLanAddressListensOnLoopbackAlone) {
  MainReplication m = sample_main();
  m.lan_address.clear();
  m.semisync_timeout = std::chrono::milliseconds(2500);
  m.binlog_expire_days = 30;
  const Args args = with_main_replication(server_role_args(ServerRole::production, 1, "/d"), m);
  // The bind address keeps its place after --console, --port and --datadir.
  EXPECT_EQ(args[3], "--bind-address=127.0.0.1");
  EXPECT_NE(std::find(args.begin(), args.end(), "--rpl-semi-sync-master-timeout=2500"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--binlog-expire-logs-seconds=2592000"), args.end());
  // The plain role arguments switch the binary log off; that switch has to go, as a standby reads
  // its changes from this log.
  EXPECT_EQ(std::find(args.begin(), args.end(), "--skip-log-bin"), args.end());
}

// The id is derived from the installation id alone, so it survives a restart. Replication needs
// ids that differ between servers, and a server with id 0 refuses replicas.
TEST(MainReplicationArgs, ServerIdIsStableNonZeroAndDiffersBetweenInstallations) {
  const std::uint32_t a = server_id_for("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(a, server_id_for("0123456789abcdef0123456789abcdef"));
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, server_id_for("fedcba9876543210fedcba9876543210"));
}

TEST(ReplicationAccountSql, MakesAnSslOnlyReplicationAccountForTheStandbyAlone) {
  // In the password the quote is doubled and the backslash is doubled, so neither can end or
  // change the SQL string. The earlier account is dropped first, then any account of the same name
  // and host, so that CREATE USER also works on a repeated run.
  auto sql = replication_account_sql("kv_standby_4", "192.168.1.20", "Pw'with\\quote-and-more-than-16",
                                     {{"kv_standby_3", "192.168.1.21"}});
  ASSERT_TRUE(sql) << sql.error();
  EXPECT_EQ(*sql,
            "DROP USER IF EXISTS 'kv_standby_3'@'192.168.1.21';\n"
            "DROP USER IF EXISTS 'kv_standby_4'@'192.168.1.20';\n"
            "CREATE USER 'kv_standby_4'@'192.168.1.20' IDENTIFIED BY 'Pw''with\\\\quote-and-more-than-16' REQUIRE SSL;\n"
            "GRANT REPLICATION SLAVE ON *.* TO 'kv_standby_4'@'192.168.1.20';\n");
}

struct BadAccount {
  const char* name;
  const char* account;
  const char* host;
  const char* password;
  // Accounts to drop are held to the same form as the new one: an earlier "root" or a "%" host
  // refuses the whole statement, although the new account is valid.
  std::vector<AccountToDrop> earlier;
};
class ReplicationAccountRefused : public testing::TestWithParam<BadAccount> {};

TEST_P(ReplicationAccountRefused, NothingOutsideItsFormReachesTheSql) {
  const BadAccount& c = GetParam();
  EXPECT_FALSE(replication_account_sql(c.account, c.host, c.password, c.earlier)) << c.name;
}

// Long enough to be accepted, so every row that uses it must fail for the reason in its own name
// and not for the password.
const char* const kPw = "a-long-enough-password";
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

TEST(EarlierAccounts, OnlyReplicationAccountsOfPlainHostsAreRead) {
  // Each line is a name and a host with a tab between them, and a Windows line end is tolerated.
  // Of the six lines two remain: the others have a name without its number, a wildcard host, a
  // foreign account or no tab. Since these entries end up in DROP USER, a doubtful line is left
  // out.
  const auto found = earlier_accounts_from("kv_standby_1\t192.168.1.20\nkv_standby_2\t10.0.0.5\r\n"
                                           "kv_standbyX\t1.2.3.4\nkv_standby_3\t%\nroot\t127.0.0.1\nbroken\n");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "kv_standby_1");
  EXPECT_EQ(found[0].host, "192.168.1.20");
  EXPECT_EQ(found[1].name, "kv_standby_2");
  EXPECT_EQ(found[1].host, "10.0.0.5");
}

}  // namespace
}  // namespace kv
