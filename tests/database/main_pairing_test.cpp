// A main till pairs a standby against Debian's MariaDB on loopback: the
// paired production server comes up with its binary log, semi-sync and TLS,
// listens on a second address, and the replication account logs in only
// over TLS and only from the standby's address.
#include "database/main_pairing.h"

#include <gtest/gtest.h>

#include "database/mariadb_lifecycle.h"
#include "foundation/child_processes.h"
#include "platform/system.h"
#include "support/installation.h"
#include "support/mariadb_fixture.h"
#include "support/temp_dir.h"
#include "fast_start_options.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 127.0.0.2 stands for the main's LAN address: a connection to it comes from
// 127.0.0.1, so an account for 127.0.0.1 is "the standby" and one for
// 127.0.0.3 is someone else's.
constexpr const char* kLan = "127.0.0.2";

struct Login {
  bool ok = false;
  std::string out;
  std::string err;
};

// The replication account's login to the LAN address, as a standby makes it.
Login replication_login(const PairingFile& f, const Path& ca_file, bool tls, const std::string& sql = "SELECT 1") {
  std::vector<std::string> args{"--no-defaults", "--host=" + f.main_address, "--port=" + std::to_string(f.replication_port),
                                "--user=" + f.account, "--connect-timeout=5", "-N", "-B"};
  if (tls) {
    args.push_back("--ssl-ca=" + ca_file.string());
    args.push_back("--ssl-verify-server-cert");
  } else {
    args.push_back("--skip-ssl");
  }
  args.push_back("-e");
  args.push_back(sql);
  RunOptions o;
  o.env_add = {{"MYSQL_PWD", f.password}};
  auto r = run_hidden("/usr/bin/mariadb", args, o);
  if (!r) return {false, {}, r.error()};
  return {r->exit_code == 0, r->out, r->err};
}

class MainPairing : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
    root_.use_template();
  }
  void TearDown() override { stop(); }

  void start() {
    auto db = start_mariadb(test::installation_of(root_.path()), test::fast_start_options());
    ASSERT_TRUE(db) << db.error().message() << "\n" << root_.log_text();
    db_.emplace(std::move(*db));
  }
  void stop() {
    if (!db_) return;
    (void)db_->child.kill();
    (void)db_->child.wait();
    db_.reset();
  }
  std::string root_query(const std::string& sql) {
    auto r = root_.query(db_->port, sql);
    return r ? *r : "ERROR: " + r.error();
  }
  std::expected<PairDone, PairError> pair(const std::string& standby, const Path& out) {
    PairRequest rq;
    rq.root = root_.path();
    rq.db_port = db_->port;
    rq.root_password = test::kTemplatePassword;
    rq.client = root_.path() / "mariadb" / "bin" / "mariadb";
    rq.lan_address = kLan;
    rq.standby_address = standby;
    rq.out = out;
    return pair_standby(rq);
  }
  PairingFile checked(const Path& file) {
    auto f = pairing_file_check(test::read_text(file), platform::signature_matches, std::nullopt);
    EXPECT_TRUE(f) << (f ? "" : pairing_refusal_message(f.error()));
    return f ? *f : PairingFile{};
  }

  test::DbRoot root_;
  std::optional<RunningDatabase> db_;
};

TEST_F(MainPairing, APairedMainServesTheReplicationAccountOverTlsFromTheStandbyAlone) {
  start();
  // Alone, the server is what it always was.
  EXPECT_EQ(root_query("SELECT @@log_bin, @@bind_address"), "0\t127.0.0.1\n");

  const Path out = root_.path() / "standby.kvpair";
  auto paired = pair("127.0.0.1", out);
  ASSERT_TRUE(paired) << pair_error_message(paired.error());
  EXPECT_EQ(paired->serial, 1u);
  EXPECT_EQ(paired->account, "kv_standby_1");
  EXPECT_EQ(platform::file_mode(out), 0600u);
  for (const Path& p : {replication_files::ca_key(root_.path()), replication_files::server_key(root_.path()),
                        replication_files::main_state(root_.path())})
    EXPECT_EQ(platform::file_mode(p), 0600u) << p;
  EXPECT_EQ(platform::file_mode(layout::replication_dir(root_.path())), 0700u);
  const PairingFile file = checked(out);
  EXPECT_EQ(file.main_address, kLan);
  EXPECT_EQ(file.replication_port, db_->port);
  EXPECT_EQ(root_.log_text().find(file.password), std::string::npos);

  // The account: REQUIRE SSL, replication only, the standby's address only.
  const std::string grants = root_query("SHOW GRANTS FOR 'kv_standby_1'@'127.0.0.1'");
  EXPECT_NE(grants.find("GRANT REPLICATION SLAVE ON *.* TO `kv_standby_1`@`127.0.0.1`"), std::string::npos) << grants;
  EXPECT_EQ(grants.find("SELECT"), std::string::npos) << grants;
  EXPECT_NE(root_query("SHOW CREATE USER 'kv_standby_1'@'127.0.0.1'").find("REQUIRE SSL"), std::string::npos);
  EXPECT_EQ(root_query("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'kv\\_standby\\_%'"), "1\n");
  // The clone account: reads the application's database only, over TLS, from the standby alone.
  const std::string clone = root_query("SHOW GRANTS FOR 'kv_clone_1'@'127.0.0.1'");
  EXPECT_NE(clone.find("GRANT SELECT, SHOW VIEW, TRIGGER ON `ospos`.* TO `kv_clone_1`@`127.0.0.1`"),
            std::string::npos)
      << clone;
  EXPECT_EQ(clone.find("ON *.*", clone.find('\n')), std::string::npos) << clone;
  EXPECT_NE(root_query("SHOW CREATE USER 'kv_clone_1'@'127.0.0.1'").find("REQUIRE SSL"), std::string::npos);

  // The next start is a replicating main.
  stop();
  start();
  const auto facts = root_query("SELECT @@log_bin, @@binlog_format, @@gtid_strict_mode, @@rpl_semi_sync_master_enabled, "
                                "@@rpl_semi_sync_master_timeout, @@binlog_expire_logs_seconds, @@have_ssl, @@bind_address, "
                                "@@server_id > 0");
  EXPECT_EQ(facts, "1\tROW\t1\t1\t1000\t604800\tYES\t127.0.0.1,127.0.0.2\t1\n") << root_.log_text();

  const Path ca = replication_files::ca_cert(root_.path());
  const Login tls = replication_login(file, ca, true, "SELECT CURRENT_USER()");
  EXPECT_TRUE(tls.ok) << tls.err;
  EXPECT_EQ(tls.out, "kv_standby_1@127.0.0.1\n");
  const Login plain = replication_login(file, ca, false);
  EXPECT_FALSE(plain.ok);
  EXPECT_NE(plain.err.find("Access denied"), std::string::npos) << plain.err;
  // Replication rights only: no data.
  const Login read = replication_login(file, ca, true, "SELECT COUNT(*) FROM mysql.user");
  EXPECT_FALSE(read.ok);
  // The server's certificate is checked against the pinned authority.
  test::TempDir other;
  auto other_ca = platform::make_certificate_authority("Someone else", 30);
  ASSERT_TRUE(other_ca);
  ASSERT_TRUE(platform::write_file(other / "ca.pem", other_ca->cert_pem));
  EXPECT_FALSE(replication_login(file, other / "ca.pem", true).ok);

  // A new pairing for another address: the old file's account is gone, and
  // the new account does not let a connection from 127.0.0.1 in.
  auto again = pair("127.0.0.3", out);
  ASSERT_TRUE(again) << pair_error_message(again.error());
  EXPECT_EQ(again->serial, 2u);
  EXPECT_FALSE(replication_login(file, ca, true).ok);
  const PairingFile second = checked(out);
  EXPECT_EQ(second.account, "kv_standby_2");
  const Login elsewhere = replication_login(second, ca, true);
  EXPECT_FALSE(elsewhere.ok);
  EXPECT_NE(elsewhere.err.find("Access denied"), std::string::npos) << elsewhere.err;
  EXPECT_EQ(root_query("SELECT User, Host FROM mysql.user WHERE User LIKE 'kv\\_standby\\_%' OR User LIKE "
                       "'kv\\_clone\\_%' ORDER BY User"),
            "kv_clone_2\t127.0.0.3\nkv_standby_2\t127.0.0.3\n");
  // The first file is older than the second: a standby that joined the second refuses it.
  auto first_again = pairing_file_check(pairing_file_text(file, *platform::sign_with_key(
                                                                     test::read_text(replication_files::ca_key(root_.path())),
                                                                     pairing_body_text(file))),
                                        platform::signature_matches, second.serial);
  ASSERT_FALSE(first_again);
  EXPECT_EQ(first_again.error().refusal, PairingRefusal::outdated);
}

TEST_F(MainPairing, ALostServerCertificateIsMadeAgainAtTheNextStart) {
  start();
  const Path out = root_.path() / "standby.kvpair";
  ASSERT_TRUE(pair("127.0.0.1", out));
  const PairingFile file = checked(out);
  stop();
  fs::remove(replication_files::server_cert(root_.path()));
  ASSERT_TRUE(platform::write_file(replication_files::server_key(root_.path()), "broken"));
  start();
  EXPECT_EQ(root_query("SELECT @@log_bin, @@have_ssl"), "1\tYES\n") << root_.log_text();
  // Still of the pinned authority: the standby's file keeps working.
  const Login tls = replication_login(file, replication_files::ca_cert(root_.path()), true);
  EXPECT_TRUE(tls.ok) << tls.err;
}

TEST_F(MainPairing, AFailedAccountRunKeepsNoPairingFileAndNoState) {
  start();
  const Path out = root_.path() / "standby.kvpair";
  PairRequest rq;
  rq.root = root_.path();
  rq.db_port = db_->port;
  rq.root_password = "not the password";
  rq.client = root_.path() / "mariadb" / "bin" / "mariadb";
  rq.lan_address = kLan;
  rq.standby_address = "127.0.0.1";
  rq.out = out;
  auto r = pair_standby(rq);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PairFailure::account_failed);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(replication_files::main_state(root_.path())));
  // And the next start is the plain one.
  stop();
  start();
  EXPECT_EQ(root_query("SELECT @@log_bin, @@bind_address"), "0\t127.0.0.1\n");
}

}  // namespace
}  // namespace kv
