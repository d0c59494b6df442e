// --pair-standby of the real program on a demo Install root: stopped and
// running, and the next start of a paired main; --join of a second demo
// Install root, its start as a standby (showing its main till's application
// and following it, in networks of the test's own), and a promotion.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "database/main_pairing.h"
#include "database/pair_state.h"
#include "demo_root.h"
#include "foundation/wake_wait.h"
#include "shell/headless_shell.h"
#include "shell/install_tree.h"
#include "supervision/fencing.h"
#include "supervision/http_ready.h"
#include "support/loopback_pair.h"
#include "two_networks.h"
#include "foundation/ports.h"
#include "foundation/ports_file.h"
#include "platform/process.h"
#include "platform/process_table.h"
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
  // No standby has joined yet: the main's sales are saved on it alone.
  auto status = root.run_to_end({"--status"});
  EXPECT_EQ(status.exit_code, 0u);
  EXPECT_NE(status.out.find("Standby: not protected (the standby is not connected"), std::string::npos) << status.out;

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

TEST_F(StandbyProgram, ASecondInstallationJoinsTheRunningMainAndAsAStandbyNeedsTheLan) {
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

  // A standby shows its main till's application over the LAN: with LAN
  // exposure off (as every run outside a test's own network) it says so
  // and ends, and starts no PHP of its own (its database is a read-only
  // replica). Its working start: StandbyProgram.AStandbyShowsItsMainTillsApplicationAndFollowsItsMove.
  auto no_lan = standby.run_to_end();
  EXPECT_EQ(no_lan.exit_code, 1u) << no_lan.out << no_lan.err;
  EXPECT_NE(no_lan.err.find("A standby till needs the LAN"), std::string::npos) << no_lan.err;
  const std::string log = standby.log();
  EXPECT_NE(log.find("FATAL standby: This till is a standby"), std::string::npos) << log;
  EXPECT_EQ(log.find("Ready at"), std::string::npos) << log;

  (void)platform::request_termination(main_program.pid());
  auto code = main_program.wait_for(60s);
  if (!code || !*code) (void)main_program.kill();
}

// The headless program (its real servers) as a paired main that serves; the
// main that took over from it is a pair watch of the test, and the two send
// to each other's loopback port instead of broadcasting.
TEST_F(StandbyProgram, AMainFencedWhileItServesStopsServingAndEndsWithStatusOne) {
  ScopedEnv lan("KESTAVION_DISABLE_LAN", "1");
  DemoRoot root;
  TempDir other_root("kv-fence-other");
  write_text(other_root / "tmp/kestavion_server.log", "");
  ScopedEnv user_data("LOCALAPPDATA", (root.path() / "user-data").c_str());
  prepare_install_tree(root.path());
  ASSERT_TRUE(store_pair_state(root.path(), PairState{kTestPairing, kTestPairKey, 1, std::nullopt}));
  const LoopbackPair pair;
  SupervisorOptions options;
  options.pair_watch = pair.own_setup();

  std::atomic<int> status{-1};
  std::jthread program([&] { status = run_headless(root.path(), real_services(), options); });
  // A failed check ends the program as Ctrl-C would, so the test never hangs on it.
  struct EndProgram {
    std::atomic<int>& status;
    ~EndProgram() {
      if (status == -1) (void)platform::request_termination(platform::current_pid());
    }
  } end_program{status};
  ASSERT_TRUE(root.wait_for_log("Ready at", 120s)) << root.log();
  const auto php_port = static_cast<std::uint16_t>(std::stoi(read_text(root.path() / ".kestavion_port_php")));
  ASSERT_TRUE(http_ready(php_port, 20s));

  auto took_over = pair.start_other(other_root.path(), 2);
  ASSERT_TRUE(took_over);
  for (auto until = std::chrono::steady_clock::now() + 120s; status == -1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(status, -1) << "the fenced program did not end\n" << root.log();
  program.join();
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(port_accepts_now(php_port, 2000ms));
  const std::string log = root.log();
  EXPECT_EQ(occurrences(log, "[pairing] FENCED: The till at 127.0.0.3 has taken over"), 1u) << log;
  EXPECT_EQ(occurrences(log, "this till stopped serving: PHP was stopped"), 1u) << log;
  EXPECT_EQ(occurrences(log, "PHP down"), 0u) << log;
  EXPECT_EQ(log.find(kTestPairKey), std::string::npos);
  const auto state = load_pair_state(root.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->fenced, (Fencing{2, "127.0.0.3"}));
  // Its ordered stop left nothing running.
  for (int i = 0; i < 50 && !root.own_processes().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(root.own_processes().empty());
}

// A main that stood down while it served keeps running (its database, the
// window with the fenced screen) without a Ports file: --status and
// --diagnose say so and name the till that took over, running or not.
TEST_F(StandbyProgram, StatusAndReportOfATillThatStoodDownNameTheTillThatTookOver) {
  DemoRoot root;
  ASSERT_TRUE(store_pair_state(root.path(), PairState{kTestPairing, kTestPairKey, 1, kv::Fencing{2, "10.9.0.2"}}));
  const std::string took_over = "the till at 10.9.0.2 took over as the main till (generation 2)";
  {
    // The installation's owner, as the program that stood down holds it.
    auto owner = take_installation_lock(root.path());
    ASSERT_TRUE(owner);
    auto status = root.run_to_end({"--status"});
    EXPECT_EQ(status.exit_code, 1u) << status.out << status.err;
    EXPECT_NE(status.out.find("but this till stood down and serves nothing: The till at 10.9.0.2 has taken over"),
              std::string::npos)
        << status.out;
    auto report = root.run_to_end({"--diagnose", "-"});
    EXPECT_EQ(report.exit_code, 0u) << report.err;
    EXPECT_NE(report.out.find("\nInstance: running, but this till stood down and serves nothing: " + took_over + "\n"),
              std::string::npos)
        << report.out;
    EXPECT_NE(report.out.find("\nStood down: " + took_over + "\n"), std::string::npos) << report.out;
    EXPECT_EQ(report.out.find(kTestPairKey), std::string::npos);
  }
  auto stopped = root.run_to_end({"--diagnose", "-"});
  EXPECT_NE(stopped.out.find("\nInstance: not running\n"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("\nStood down: " + took_over + "\n"), std::string::npos) << stopped.out;
}

constexpr const char* kTwoTillsScript = R"SH(
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" --pair-standby "$OUT" --standby-address 10.9.0.2 --main-address 10.9.0.1 >/dev/null
echo "pair $?"
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" </dev/null >/dev/null 2>&1 &
main=$!
ready "$M"
sql "$M" "CREATE TABLE ospos.kv_netns (id INT PRIMARY KEY); INSERT INTO ospos.kv_netns VALUES (1)"
status=0
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" --join "$OUT" >"$S/join.out" 2>&1 || status=$?
echo "join $status"
[ "$status" = 0 ] || { cat "$S/join.out"; exit 0; }
KESTAVION_DISABLE_LAN=0 KESTAVION_ENABLE_LAN=1 LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" </dev/null >/dev/null 2>&1 &
standby=$!
# A standby needs the LAN (inside its own network here); the main faces
# none, so the standby never hears its beacon and keeps looking for it:
# its database replicates all the same.
i=0; until grep -q "looking for the main till" "$S/tmp/kestavion_server.log" 2>/dev/null; do i=$((i+1)); [ $i -le 900 ] || { echo "error the standby never looked for its main"; exit 1; }; sleep 0.1; done
sql "$M" "INSERT INTO ospos.kv_netns VALUES (2), (3)"
i=0
got=
while [ $i -le 900 ]; do
  got=$(MYSQL_PWD="$KV_TEST_PW" nsenter -t "$peer" -n mariadb --no-defaults --user=root --host=127.0.0.1 --port="$(cat "$S/.kestavion_port_db")" -N -B -e "SELECT COUNT(*), SUM(id) FROM ospos.kv_netns")
  [ "$got" = "$(printf '3	6')" ] && break
  i=$((i+1)); sleep 0.1
done
echo "standby_rows $got" | tr '	' ' '
echo "main_sees $(sql "$M" "SELECT SUBSTRING_INDEX(HOST, ':', 1) FROM information_schema.PROCESSLIST WHERE USER = 'kv_standby_1'")"
echo "semisync $(sql "$M" "SHOW STATUS LIKE 'Rpl_semi_sync_master_clients'" | tr '	' ' ')"
# The main pairs again (a new account, the old one dropped) and restarts;
# the stopped standby is given the new file and follows it, copying nothing.
kill "$standby"; wait "$standby" 2>/dev/null || true
standby=
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" --pair-standby "$OUT.2" --standby-address 10.9.0.2 --main-address 10.9.0.1 >/dev/null
echo "pair_again $?"
kill "$main"; wait "$main" 2>/dev/null || true
main=
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" </dev/null >/dev/null 2>&1 &
main=$!
i=0; until [ "$(grep -c "Ready at" "$M/tmp/kestavion_server.log")" -ge 2 ]; do i=$((i+1)); [ $i -le 900 ] || { echo "error the main never became ready again"; exit 1; }; sleep 0.1; done
echo "old_account $(sql "$M" "SELECT COUNT(*) FROM mysql.user WHERE User = 'kv_standby_1'")"
status=0
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" --join "$OUT.2" >"$S/join2.out" 2>&1 || status=$?
echo "join_again $status"
grep -q "with its new pairing (pairing 2); nothing was copied" "$S/join2.out" && echo "relinked yes"
[ "$status" = 0 ] || { cat "$S/join2.out"; exit 0; }
KESTAVION_DISABLE_LAN=0 KESTAVION_ENABLE_LAN=1 LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" </dev/null >/dev/null 2>&1 &
standby=$!
sql "$M" "INSERT INTO ospos.kv_netns VALUES (4)"
i=0
got=
while [ $i -le 900 ]; do
  got=$(MYSQL_PWD="$KV_TEST_PW" nsenter -t "$peer" -n mariadb --no-defaults --user=root --host=127.0.0.1 --port="$(cat "$S/.kestavion_port_db")" -N -B -e "SELECT COUNT(*), SUM(id) FROM ospos.kv_netns" 2>/dev/null)
  [ "$got" = "$(printf '4	10')" ] && break
  i=$((i+1)); sleep 0.1
done
echo "rows_after_pairing_again $got" | tr '	' ' '
rm -f "$OUT.2"
)SH";

TEST_F(StandbyProgram, TwoTillsInTheirOwnNetworksPairJoinAndReplicate) {
  if (auto why = why_no_namespaces()) GTEST_SKIP() << *why;
  DemoRoot main;
  DemoRoot standby;
  const Path out = main.path().parent_path() / (main.path().filename().string() + ".kvpair");
  auto run = run_in_two_networks(kTwoTillsScript, main, standby, out);
  ASSERT_TRUE(run) << run.error();
  const std::string& o = run->out;
  if (o.find("skip ") != std::string::npos) GTEST_SKIP() << o;
  EXPECT_EQ(run->exit_code, 0u) << o << run->err;
  EXPECT_NE(o.find("pair 0\n"), std::string::npos) << o << run->err;
  EXPECT_NE(o.find("join 0\n"), std::string::npos) << o << run->err << standby.log();
  EXPECT_NE(o.find("standby_rows 3 6\n"), std::string::npos) << o << run->err << standby.log();
  // The main sees its standby's connection from the standby's own address.
  EXPECT_NE(o.find("main_sees 10.9.0.2\n"), std::string::npos) << o << main.log();
  EXPECT_NE(o.find("semisync Rpl_semi_sync_master_clients 1\n"), std::string::npos) << o;
  // Paired again: the standby's --join of the new file re-points it, the rows
  // it had stay and the next ones come with the new account.
  EXPECT_NE(o.find("pair_again 0\n"), std::string::npos) << o << run->err;
  EXPECT_NE(o.find("old_account 0\n"), std::string::npos) << o;
  EXPECT_NE(o.find("join_again 0\n"), std::string::npos) << o << run->err << standby.log();
  EXPECT_NE(o.find("relinked yes\n"), std::string::npos) << o;
  EXPECT_NE(o.find("rows_after_pairing_again 4 10\n"), std::string::npos) << o << standby.log();
}

// The standby's working start: both tills face their networks (LAN exposure
// on, inside the test's namespaces only). The standby starts while the main
// is stopped (it looks for it and serves nothing), then shows the main's
// application once the main is back, replicates, and follows the main when
// it comes back on other ports.
constexpr const char* kFollowScript = R"SH(
ip route add default dev kvs0
nsenter -t "$peer" -n ip route add default dev kvs1
export KESTAVION_DISABLE_LAN=0 KESTAVION_ENABLE_LAN=1
ssql() { MYSQL_PWD="$KV_TEST_PW" nsenter -t "$peer" -n mariadb --no-defaults --user=root --host=127.0.0.1 --port="$(cat "$S/.kestavion_port_db")" -N -B -e "$1"; }
ready_times() { i=0; until [ "$(grep -c "Ready at" "$1/tmp/kestavion_server.log" 2>/dev/null)" -ge "$2" ]; do i=$((i+1)); [ $i -le 1200 ] || { echo "error $1 never became ready"; exit 1; }; sleep 0.1; done; }
log_has() { i=0; until grep -qF -- "$2" "$1/tmp/kestavion_server.log" 2>/dev/null; do i=$((i+1)); [ $i -le 1200 ] || { echo "error $1 never logged: $2"; exit 1; }; sleep 0.1; done; }
rows() { i=0; got=; while [ $i -le 900 ]; do got=$(ssql "SELECT COUNT(*) FROM ospos.kv_follow" 2>/dev/null); [ "$got" = "$1" ] && break; i=$((i+1)); sleep 0.1; done; echo "$got"; }
own_php() { ps -eo args= | grep -F -- "$S/" | grep -c -- "php.* -S " || true; }
echo "main till" >"$M/app/public/kv_which_till.txt"
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" --pair-standby "$OUT" --standby-address 10.9.0.2 --main-address 10.9.0.1 >/dev/null
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" </dev/null >/dev/null 2>&1 &
main=$!
ready_times "$M" 1
sql "$M" "CREATE TABLE ospos.kv_follow (id INT PRIMARY KEY); INSERT INTO ospos.kv_follow VALUES (1)"
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" --join "$OUT" >"$S/join.out" 2>&1 || { cat "$S/join.out"; exit 1; }
kill "$main"; wait "$main" 2>/dev/null || true
main=
# The standby alone: it looks for its main and serves nothing of its own.
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" </dev/null >"$S/console.out" 2>&1 &
standby=$!
log_has "$S" "[standby] looking for the main till"
grep -q "Stage: looking_for_main" "$S/console.out" && echo "looking_stage yes"
echo "alone_ready_lines $(grep -c "Ready at" "$S/tmp/kestavion_server.log")"
echo "alone_php $(own_php)"
# The main back: the standby shows its application.
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" </dev/null >/dev/null 2>&1 &
main=$!
ready_times "$M" 2
ready_times "$S" 1
echo "main_php $(cat "$M/.kestavion_port_php")"
url=$(sed -n 's/.*Ready at \(http[^ ]*\).*/\1/p' "$S/tmp/kestavion_server.log" | head -n 1)
echo "standby_ready $url"
grep -q "Ready at $url" "$S/console.out" && echo "console_ready yes"
echo "page $(nsenter -t "$peer" -n curl -s "${url}kv_which_till.txt")"
echo "standby_php $(own_php)"
sql "$M" "INSERT INTO ospos.kv_follow VALUES (2)"
echo "rows_before_move $(rows 2)"
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" --status | sed 's/^/status /'
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" --diagnose - | grep -E "^(Role|Replica|Receiving thread|Last applying error|Instance)" | sed 's/^/diagnose /'
status=0
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" --join "$OUT" >"$S/join2.out" 2>&1 || status=$?
echo "join_while_running $status"
grep -q "running for this installation (as a standby till)" "$S/join2.out" && echo "join_refusal_names_the_standby yes"
# The main comes back on other ports.
kill "$main"; wait "$main" 2>/dev/null || true
main=
db=$(cat "$M/.kestavion_port_db"); php=$(cat "$M/.kestavion_port_php")
echo $((db + 17)) >"$M/.kestavion_port_db"
echo $((php + 17)) >"$M/.kestavion_port_php"
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" </dev/null >/dev/null 2>&1 &
main=$!
ready_times "$M" 3
echo "moved_main $(cat "$M/.kestavion_port_db") $(cat "$M/.kestavion_port_php")"
log_has "$S" "the window follows it to http://10.9.0.1:$((php + 17))/"
log_has "$S" "database is now at 10.9.0.1:$((db + 17)): replication follows it"
grep -q "The main till moved: Ready at http://10.9.0.1:$((php + 17))/" "$S/console.out" && echo "console_moved yes"
sql "$M" "INSERT INTO ospos.kv_follow VALUES (3)"
echo "rows_after_move $(rows 3)"
echo "linked $(sed -n 's/^replication_port = //p' "$S/replication/standby.state")"
echo "follow_lines $(grep -c "replication follows it" "$S/tmp/kestavion_server.log")"
# The main comes back at another address: its database's certificate names
# the new one, and the standby follows it there.
kill "$main"; wait "$main" 2>/dev/null || true
main=
ip addr del 10.9.0.1/24 dev kvs0
ip addr add 10.9.0.3/24 dev kvs0
ip route add default dev kvs0 2>/dev/null || true
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" </dev/null >/dev/null 2>&1 &
main=$!
ready_times "$M" 4
log_has "$S" "the window follows it to http://10.9.0.3:$((php + 17))/"
log_has "$S" "database is now at 10.9.0.3:$((db + 17)): replication follows it"
sql "$M" "INSERT INTO ospos.kv_follow VALUES (4)"
echo "rows_after_new_address $(rows 4)"
echo "page_at_new_address $(nsenter -t "$peer" -n curl -s "http://10.9.0.3:$((php + 17))/kv_which_till.txt")"
echo "linked_host $(sed -n 's/^main_address = //p' "$S/replication/standby.state")"
)SH";

TEST_F(StandbyProgram, AStandbyShowsItsMainTillsApplicationAndFollowsItsMove) {
  if (auto why = why_no_namespaces()) GTEST_SKIP() << *why;
  DemoRoot main;
  DemoRoot standby;
  const Path out = main.path().parent_path() / (main.path().filename().string() + ".kvpair");
  auto run = run_in_two_networks(kFollowScript, main, standby, out);
  ASSERT_TRUE(run) << run.error();
  const std::string& o = run->out;
  if (o.find("skip ") != std::string::npos) GTEST_SKIP() << o;
  ASSERT_EQ(run->exit_code, 0u) << o << run->err << main.log() << standby.log();
  // Alone, it looks for its main and starts no PHP of its own.
  EXPECT_NE(o.find("looking_stage yes\n"), std::string::npos) << o;
  EXPECT_NE(o.find("alone_ready_lines 0\n"), std::string::npos) << o;
  EXPECT_NE(o.find("alone_php 0\n"), std::string::npos) << o;
  // Then it is ready at the main's application, and what it shows there is the main's.
  const auto php_at = o.find("main_php ");
  ASSERT_NE(php_at, std::string::npos) << o;
  const std::string php = o.substr(php_at + 9, o.find('\n', php_at) - php_at - 9);
  EXPECT_NE(o.find("standby_ready http://10.9.0.1:" + php + "/\n"), std::string::npos) << o << standby.log();
  EXPECT_NE(o.find("console_ready yes\n"), std::string::npos) << o;
  EXPECT_NE(o.find("page main till\n"), std::string::npos) << o;
  EXPECT_NE(o.find("standby_php 0\n"), std::string::npos) << o;
  EXPECT_NE(o.find("rows_before_move 2\n"), std::string::npos) << o << standby.log();
  EXPECT_NE(o.find("status Kestavion is running as a standby till"), std::string::npos) << o;
  EXPECT_NE(o.find("status Standby: replicating"), std::string::npos) << o;
  for (const char* fact : {"diagnose Role: standby\n", "diagnose Replica: replicating",
                           "diagnose Receiving thread: Yes, applying thread: Yes", "diagnose Last applying error: none",
                           "diagnose Instance: running as a standby till"})
    EXPECT_NE(o.find(fact), std::string::npos) << fact << "\n" << o;
  EXPECT_NE(o.find("join_while_running 3\n"), std::string::npos) << o;
  EXPECT_NE(o.find("join_refusal_names_the_standby yes\n"), std::string::npos) << o;
  // The main moved: the window and the replica follow, once.
  const auto moved_at = o.find("moved_main ");
  ASSERT_NE(moved_at, std::string::npos) << o;
  std::istringstream moved(o.substr(moved_at + 11, o.find('\n', moved_at) - moved_at - 11));
  std::string new_db, new_php;
  moved >> new_db >> new_php;
  EXPECT_EQ(std::stoi(new_php), std::stoi(php) + 17) << o;
  EXPECT_NE(o.find("console_moved yes\n"), std::string::npos) << o;
  EXPECT_NE(o.find("rows_after_move 3\n"), std::string::npos) << o << standby.log();
  EXPECT_NE(o.find("linked " + new_db + "\n"), std::string::npos) << o;
  EXPECT_NE(o.find("follow_lines 1\n"), std::string::npos) << o << standby.log();
  // And to the main's new address (its certificate made again for it, under the authority the standby pinned).
  EXPECT_NE(o.find("rows_after_new_address 4\n"), std::string::npos) << o << standby.log() << main.log();
  EXPECT_NE(o.find("page_at_new_address main till\n"), std::string::npos) << o;
  EXPECT_NE(o.find("linked_host 10.9.0.3\n"), std::string::npos) << o;
  EXPECT_NE(main.log().find("this till's address is now 10.9.0.3 (paired at 10.9.0.1)"), std::string::npos)
      << main.log();
  const auto file = pairing_file_check(read_text(out), platform::signature_matches, std::nullopt);
  ASSERT_TRUE(file);
  for (const std::string& text : {o, run->err, standby.log(), main.log()}) {
    EXPECT_EQ(text.find(file->pair_key), std::string::npos);
    EXPECT_EQ(text.find(file->password), std::string::npos);
  }
}

// The main killed (the program, its MariaDB and its PHP, kill -9) while
// sales are written one transaction each; the standby promoted; the former
// main started again. Both tills face their networks (LAN exposure on,
// inside the test's namespaces only), so their pair watches hear each other.
constexpr const char* kPromotionScript = R"SH(
ip route add default dev kvs0
nsenter -t "$peer" -n ip route add default dev kvs1
export KESTAVION_DISABLE_LAN=0 KESTAVION_ENABLE_LAN=1
writer=
ssql() { MYSQL_PWD="$KV_TEST_PW" nsenter -t "$peer" -n mariadb --no-defaults --user=root --host=127.0.0.1 --port="$(cat "$S/.kestavion_port_db")" -N -B -e "$1"; }
ready_times() { i=0; until [ "$(grep -c "Ready at" "$1/tmp/kestavion_server.log" 2>/dev/null)" -ge "$2" ]; do i=$((i+1)); [ $i -le 900 ] || { echo "error $1 never became ready"; exit 1; }; sleep 0.1; done; }
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" --pair-standby "$OUT" --standby-address 10.9.0.2 --main-address 10.9.0.1 >/dev/null
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" </dev/null >/dev/null 2>&1 &
main=$!
ready "$M"
sql "$M" "CREATE TABLE ospos.kv_sales (id INT PRIMARY KEY)"
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" --join "$OUT" >"$S/join.out" 2>&1 || { cat "$S/join.out"; exit 1; }
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" </dev/null >/dev/null 2>&1 &
standby=$!
ready "$S"
# Sales one transaction each; a sale's id is printed once the main has said it is stored.
port=$(cat "$M/.kestavion_port_db")
i=1; while [ $i -le 100000 ]; do echo "INSERT INTO ospos.kv_sales VALUES ($i); SELECT $i;"; i=$((i+1)); done >"$M/sales.sql"
MYSQL_PWD="$KV_TEST_PW" mariadb --no-defaults --user=root --host=127.0.0.1 --port="$port" -N -B --unbuffered <"$M/sales.sql" >"$M/stored" 2>/dev/null &
writer=$!
i=0; until [ "$(ssql "SELECT COUNT(*) >= 300 FROM ospos.kv_sales" 2>/dev/null)" = 1 ]; do i=$((i+1)); [ $i -le 1800 ] || { echo "error no sale reached the standby"; exit 1; }; sleep 0.05; done
kids=$(ps -o pid= --ppid "$main" || true)
grandkids=$(for k in $kids; do ps -o pid= --ppid "$k" || true; done)
kill -9 "$main" $kids $grandkids
wait "$main" 2>/dev/null || true
main=
wait "$writer" 2>/dev/null || true
stored=$(tail -n 1 "$M/stored")
echo "stored $stored"
kill "$standby"; wait "$standby" 2>/dev/null || true
standby=
status=0
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" --promote --force >"$S/promote.out" 2>&1 || status=$?
echo "promote $status"
cat "$S/promote.out"
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" </dev/null >/dev/null 2>&1 &
standby=$!
ready_times "$S" 2
echo "present $(ssql "SELECT COUNT(*) FROM ospos.kv_sales WHERE id <= $stored")"
echo "promoted $(ssql "SELECT @@read_only, (SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'ospos' AND TABLE_NAME = 'kv_sales')")" | tr '	' ' '
php=$(cat "$S/.kestavion_port_php")
code=$(nsenter -t "$peer" -n curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$php/")
case $code in 2??|3??) echo "serves yes" ;; *) echo "serves $code" ;; esac
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" --status | sed 's/^/status_promoted /'
status=0
LOCALAPPDATA="$M/user-data" timeout 300 "$M/kestavion-server" </dev/null >/dev/null 2>&1 || status=$?
echo "old_main $status"
echo "old_main_ready_lines $(grep -c "Ready at" "$M/tmp/kestavion_server.log")"
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" --status | sed 's/^/status_old_main /' || true
grep '^fenced_' "$M/replication/pair.state" | sed 's/^/old_main_state /'
# The former main becomes the promoted till's standby: a pairing file there
# (its database serves the standby from its next start), then --join here.
status=0
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" --pair-standby "$OUT.2" --standby-address 10.9.0.1 --main-address 10.9.0.2 >/dev/null || status=$?
echo "pair_new_main $status"
kill "$standby"; wait "$standby" 2>/dev/null || true
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" </dev/null >/dev/null 2>&1 &
standby=$!
ready_times "$S" 3
status=0
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" --join "$OUT.2" >"$M/rejoin.out" 2>&1 || status=$?
echo "rejoin $status"
sed 's/^/rejoin_out /' "$M/rejoin.out"
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" </dev/null >/dev/null 2>&1 &
main=$!
ready_times "$M" 2
ssql "INSERT INTO ospos.kv_sales VALUES (1000001)"
i=0; got=
while [ $i -le 900 ]; do
  got=$(sql "$M" "SELECT COUNT(*) FROM ospos.kv_sales WHERE id = 1000001" 2>/dev/null || true)
  [ "$got" = 1 ] && break
  i=$((i+1)); sleep 0.1
done
echo "rejoined_sees $got"
echo "rejoined_read_only $(sql "$M" "SELECT @@read_only")"
echo "kept_folders $(ls -d "$M"/mariadb/data-before-join-* | wc -l)"
)SH";

TEST_F(StandbyProgram, APromotedStandbyServesEverySaleStoredBeforeTheMainWasKilledAndTheOldMainStandsDownAndRejoins) {
  if (auto why = why_no_namespaces()) GTEST_SKIP() << *why;
  DemoRoot main;
  DemoRoot standby;
  const Path out = main.path().parent_path() / (main.path().filename().string() + ".kvpair");
  auto run = run_in_two_networks(kPromotionScript, main, standby, out);
  ASSERT_TRUE(run) << run.error();
  const std::string& o = run->out;
  if (o.find("skip ") != std::string::npos) GTEST_SKIP() << o;
  ASSERT_EQ(run->exit_code, 0u) << o << run->err << main.log() << standby.log();
  const auto stored_at = o.find("stored ");
  ASSERT_NE(stored_at, std::string::npos) << o;
  const std::string stored = o.substr(stored_at + 7, o.find('\n', stored_at) - stored_at - 7);
  ASSERT_FALSE(stored.empty()) << o;
  ASSERT_GE(std::stoi(stored), 300) << o;
  EXPECT_NE(o.find("promote 0\n"), std::string::npos) << o << standby.log();
  EXPECT_NE(o.find("now the main till (generation 2)"), std::string::npos) << o;
  // Every sale the main said it had stored is on the promoted till.
  EXPECT_NE(o.find("present " + stored + "\n"), std::string::npos) << o << standby.log() << main.log();
  EXPECT_NE(o.find("promoted 0 1\n"), std::string::npos) << o << standby.log();
  EXPECT_NE(o.find("serves yes\n"), std::string::npos) << o << standby.log();
  // The former main refuses to serve and says who took over and how to re-join.
  EXPECT_NE(o.find("old_main 1\n"), std::string::npos) << o << main.log();
  EXPECT_NE(o.find("old_main_ready_lines 1\n"), std::string::npos) << o << main.log();
  EXPECT_NE(o.find("status_promoted Main till (generation 2): not protected (no standby paired"), std::string::npos) << o;
  EXPECT_NE(o.find("status_old_main This till stood down: The till at 10.9.0.2"), std::string::npos) << o;
  const std::string log = main.log();
  EXPECT_NE(log.find("FENCED: The till at 10.9.0.2 has taken over as the main till (generation 2)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("--join FILE"), std::string::npos);
  EXPECT_NE(o.find("old_main_state fenced_generation = 2\nold_main_state fenced_host = 10.9.0.2\n"), std::string::npos)
      << o;

  // Re-joined as the standby of the till that took over: the new main's sale
  // reaches it, and its own database as it was is kept aside.
  EXPECT_NE(o.find("pair_new_main 0\n"), std::string::npos) << o << standby.log();
  EXPECT_NE(o.find("rejoin 0\n"), std::string::npos) << o << main.log();
  EXPECT_NE(o.find("rejoin_out This till is now the standby of the main till at 10.9.0.2"), std::string::npos) << o;
  EXPECT_NE(o.find("rejoin_out This till's database as it was is kept in " + (main.path() / "mariadb").string() +
                   "/data-before-join-"),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("after the till at 10.9.0.2 took over are there, not on the new main till"), std::string::npos) << o;
  EXPECT_NE(o.find("rejoined_sees 1\n"), std::string::npos) << o << main.log();
  EXPECT_NE(o.find("rejoined_read_only 1\n"), std::string::npos) << o;
  EXPECT_NE(o.find("kept_folders 1\n"), std::string::npos) << o;
  EXPECT_FALSE(fs::exists(main.path() / "replication/main.state"));
  EXPECT_EQ(read_text(main.path() / "replication/pair.state").find("fenced_"), std::string::npos);
  // The pairing's key is in no log and no output.
  const auto file = pairing_file_check(read_text(out), platform::signature_matches, std::nullopt);
  ASSERT_TRUE(file);
  for (const std::string& text : {o, run->err, log, standby.log()}) EXPECT_EQ(text.find(file->pair_key), std::string::npos);
}

}  // namespace
}  // namespace kv::test
