// --pair-standby of the real program on a demo Install root: stopped and
// running, and the next start of a paired main; --join of a second demo
// Install root, and its start as a standby.
#include <gtest/gtest.h>

#include <thread>

#include "database/main_pairing.h"
#include "demo_root.h"
#include "foundation/ports.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tls_material.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> pair_args(const Path& out, const char* standby = "127.0.0.1") {
  return {"--pair-standby", out.string(), "--standby-address", standby, "--main-address", "127.0.0.2"};
}

class StandbyProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
  }
};

TEST_F(StandbyProgram, PairsStoppedAndRunningAndThePairedMainStartsReplicating) {
  DemoRoot root;
  const Path out = root.path().parent_path() / (root.path().filename().string() + ".kvpair");
  auto first = root.run_to_end(pair_args(out));
  EXPECT_EQ(first.exit_code, 0u) << first.out << first.err;
  EXPECT_NE(first.out.find("Pairing file written to " + out.string() + " (pairing 1)"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("from its next start"), std::string::npos) << first.out;
  const std::string text = read_text(out);
  auto file = pairing_file_check(text, platform::signature_matches, std::nullopt);
  ASSERT_TRUE(file) << pairing_refusal_message(file.error());
  EXPECT_EQ(first.out.find(file->password), std::string::npos);
  EXPECT_EQ(first.err.find(file->password), std::string::npos);
  EXPECT_EQ(root.log().find(file->password), std::string::npos);

  auto program = root.start();
  ASSERT_TRUE(root.wait_for_log("Ready at", 90s)) << root.log();
  EXPECT_EQ(root.sql("SELECT @@log_bin, @@bind_address, @@rpl_semi_sync_master_enabled, @@have_ssl"),
            "1\t127.0.0.1,127.0.0.2\t1\tYES\n");

  // Paired again while it runs: the new account at once, the rest at the next start.
  auto second = root.run_to_end(pair_args(out, "127.0.0.3"));
  EXPECT_EQ(second.exit_code, 0u) << second.out << second.err;
  EXPECT_NE(second.out.find("(pairing 2)"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("no longer work"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("Restart Kestavion"), std::string::npos) << second.out;
  EXPECT_EQ(root.sql("SELECT User, Host FROM mysql.user WHERE User LIKE 'kv\\_standby\\_%'"),
            "kv_standby_2\t127.0.0.3\n");
  (void)platform::request_termination(program.pid());
  auto code = program.wait_for(60s);
  if (!code || !*code) (void)program.kill();
}

TEST_F(StandbyProgram, RefusesWhatCannotPairAndWritesNothing) {
  DemoRoot root;
  const Path out = root.path().parent_path() / (root.path().filename().string() + ".kvpair");
  auto no_address = root.run_to_end({"--pair-standby", out.string()});
  EXPECT_EQ(no_address.exit_code, 2u);
  EXPECT_NE(no_address.err.find("--standby-address"), std::string::npos) << no_address.err;

  auto bad_address = root.run_to_end({"--pair-standby", out.string(), "--standby-address", "10.0.0.1'; --",
                                      "--main-address", "127.0.0.2"});
  EXPECT_EQ(bad_address.exit_code, 1u);
  EXPECT_NE(bad_address.err.find("not an IPv4 address"), std::string::npos) << bad_address.err;

  platform::append_file(root.path() / "kestavion.conf", "role = standby\n");
  auto standby = root.run_to_end(pair_args(out));
  EXPECT_EQ(standby.exit_code, 1u);
  EXPECT_NE(standby.err.find("only the main till pairs a standby"), std::string::npos) << standby.err;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(replication_files::main_state(root.path())));
}

TEST_F(StandbyProgram, ASecondInstallationJoinsTheRunningMainAndFollowsIt) {
  DemoRoot main;
  DemoRoot standby;
  const Path out = main.path().parent_path() / (main.path().filename().string() + ".kvpair");
  auto paired = main.run_to_end(pair_args(out));
  ASSERT_EQ(paired.exit_code, 0u) << paired.out << paired.err;
  auto main_program = main.start();
  ASSERT_TRUE(main.wait_for_log("Ready at", 90s)) << main.log();
  ASSERT_EQ(main.sql("CREATE TABLE ospos.kv_join_check (id INT PRIMARY KEY); INSERT INTO ospos.kv_join_check VALUES (1)"),
            "");

  auto joined = standby.run_to_end({"--join", out.string()});
  EXPECT_EQ(joined.exit_code, 0u) << joined.out << joined.err << standby.log();
  EXPECT_NE(joined.out.find("now the standby of the main till at 127.0.0.2"), std::string::npos) << joined.out;
  const auto file = pairing_file_check(read_text(out), platform::signature_matches, std::nullopt);
  ASSERT_TRUE(file);
  for (const std::string& text : {joined.out, joined.err, standby.log()}) {
    EXPECT_EQ(text.find(file->password), std::string::npos);
    EXPECT_EQ(text.find(file->clone_password), std::string::npos);
  }
  // Joined once: the same file again finds the database no longer empty.
  auto again = standby.run_to_end({"--join", out.string()});
  EXPECT_EQ(again.exit_code, 1u);
  EXPECT_NE(again.err.find("Nothing was changed"), std::string::npos) << again.err;

  // Its start runs the database as the main's replica.
  auto standby_program = standby.start();
  ASSERT_TRUE(standby.wait_for_log("Ready at", 90s)) << standby.log();
  EXPECT_EQ(standby.sql("SELECT @@read_only"), "1\n");
  EXPECT_EQ(standby.sql("SELECT COUNT(*) FROM ospos.kv_join_check"), "1\n") << standby.log();
  ASSERT_EQ(main.sql("INSERT INTO ospos.kv_join_check VALUES (2)"), "");
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
    seen = standby.sql("SELECT COUNT(*) FROM ospos.kv_join_check");
    if (seen == "2\n") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(seen, "2\n") << standby.sql("SHOW ALL SLAVES STATUS") << standby.log();
  auto status = standby.run_to_end({"--status"});
  EXPECT_EQ(status.exit_code, 0u);
  EXPECT_NE(status.out.find("Standby: replicating"), std::string::npos) << status.out;
  // While it runs, --join is refused.
  auto running = standby.run_to_end({"--join", out.string()});
  EXPECT_EQ(running.exit_code, 3u);
  EXPECT_NE(running.err.find("stop it"), std::string::npos) << running.err;

  for (platform::Process* p : {&standby_program, &main_program}) {
    (void)platform::request_termination(p->pid());
    auto code = p->wait_for(60s);
    if (!code || !*code) (void)p->kill();
  }
}

}  // namespace
}  // namespace kv::test
