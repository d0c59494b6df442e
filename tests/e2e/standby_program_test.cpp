// --pair-standby of the real program on a demo Install root: stopped and
// running, and the next start of a paired main; --join of a second demo
// Install root, and its start as a standby.
#include <gtest/gtest.h>

#include <atomic>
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
#include "foundation/ports.h"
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
  // The main's sales wait for the standby's copy; both reports show the facts.
  auto main_status = main.run_to_end({"--status"});
  EXPECT_EQ(main_status.exit_code, 0u);
  EXPECT_NE(main_status.out.find("Standby: protected."), std::string::npos) << main_status.out;
  auto standby_report = standby.run_to_end({"--diagnose", "-"});
  EXPECT_EQ(standby_report.exit_code, 0u) << standby_report.err;
  for (const char* fact : {"== Replication\nRole: standby\nReplica: replicating", "Receiving thread: Yes, applying thread: Yes",
                           "Last applying error: none"})
    EXPECT_NE(standby_report.out.find(fact), std::string::npos) << fact << "\n" << standby_report.out;
  auto main_report = main.run_to_end({"--diagnose", "-"});
  EXPECT_EQ(main_report.exit_code, 0u) << main_report.err;
  EXPECT_NE(main_report.out.find("Role: main with a paired standby\nProtection: protected\nSemi-sync: ON, standbys acknowledging: 1"),
            std::string::npos)
      << main_report.out;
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

// Two tills on a network of their own: the test's new network namespace
// holds the main (lo and kvs0 = 10.9.0.1/24), a second one the standby
// (kvs1 = 10.9.0.2/24), joined by a veth pair. Nothing reaches any other
// network. $1 the main's root, $2 the standby's, $3 the pairing file.
constexpr const char* kTwoNetworks = R"SH(
set -eu
M=$1; S=$2; OUT=$3
export KESTAVION_HEADLESS=1 KESTAVION_DISABLE_LAN=1 KESTAVION_ENABLE_LAN=0
peer=; main=; standby=
cleanup() {
  for p in $standby $main; do kill "$p" 2>/dev/null || true; done
  for p in $standby $main; do wait "$p" 2>/dev/null || true; done
  [ -z "$peer" ] || kill "$peer" 2>/dev/null || true
}
trap cleanup EXIT
sql() { MYSQL_PWD="$KV_TEST_PW" mariadb --no-defaults --user=root --host=127.0.0.1 --port="$(cat "$1/.kestavion_port_db")" -N -B -e "$2"; }
ready() { i=0; until grep -q "Ready at" "$1/tmp/kestavion_server.log" 2>/dev/null; do i=$((i+1)); [ $i -le 900 ] || { echo "error $1 never became ready"; exit 1; }; sleep 0.1; done; }
ip link set lo up
if ! ip link add kvs0 type veth peer name kvs1 2>/dev/null; then echo "skip veth links cannot be created here"; exit 0; fi
ip addr add 10.9.0.1/24 dev kvs0
ip link set kvs0 up
unshare -n sleep 600 </dev/null >/dev/null 2>&1 &
peer=$!
self=$(readlink /proc/$$/ns/net)
i=0
while [ "$(readlink /proc/$peer/ns/net)" = "$self" ]; do
  i=$((i+1)); [ $i -le 400 ] || { echo "error the standby's namespace did not appear"; exit 1; }
  sleep 0.05
done
ip link set kvs1 netns "$peer"
nsenter -t "$peer" -n sh -c "ip link set lo up && ip addr add 10.9.0.2/24 dev kvs1 && ip link set kvs1 up"
)SH";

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
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" </dev/null >/dev/null 2>&1 &
standby=$!
ready "$S"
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
)SH";

// Why two networks of the test's own cannot be made here; none when they can.
std::optional<std::string> why_no_namespaces() {
  for (const char* tool : {"unshare", "nsenter", "ip"}) {
    platform::LaunchOptions lo;
    lo.stdout_to = platform::OutputTo::capture;
    lo.stderr_to = platform::OutputTo::capture;
    auto v = platform::run(tool, {tool == std::string("ip") ? "-V" : "--version"}, lo);
    if (!v || v->exit_code != 0) return "'" + std::string(tool) + "' is not available (iproute2 / util-linux)";
  }
  platform::LaunchOptions lo;
  lo.stdout_to = platform::OutputTo::capture;
  lo.stderr_to = platform::OutputTo::capture;
  auto probe = platform::run("unshare", {"-n", "true"}, lo);
  if (!probe || probe->exit_code != 0) return "cannot create a network namespace here";
  return std::nullopt;
}

// Runs `script` after kTwoNetworks in a new network namespace, with the two
// roots and the pairing file as $1 $2 $3.
std::expected<platform::RunResult, std::string> run_in_two_networks(const char* script, const DemoRoot& main,
                                                                   const DemoRoot& standby, const Path& out) {
  platform::LaunchOptions lo;
  lo.stdout_to = platform::OutputTo::capture;
  lo.stderr_to = platform::OutputTo::capture;
  // The roots' password reaches the script's clients through the
  // environment, never on a command line (other tests watch those).
  lo.env_add = {{"KV_TEST_PW", kTemplatePassword}};
  return platform::run("unshare", {"-n", "sh", "-c", std::string(kTwoNetworks) + script, "sh", main.path().string(),
                                   standby.path().string(), out.string()},
                       lo);
}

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
