// A standby till's window on the main till's application (WebKitGTK): two
// tills on networks of the test's own (see tests/e2e/two_networks.h), the
// main headless, the standby with its windows on the test's display. The
// main's application notes every request it answers with the asking
// address and the port it answered on, so the test learns where the
// standby's window went without looking into the window.
#include <gtest/gtest.h>

#include "demo_root.h"
#include "desktop_support.h"
#include "two_networks.h"

namespace kv::test {
namespace {

constexpr const char* kWindowScript = R"SH(
ip route add default dev kvs0
nsenter -t "$peer" -n ip route add default dev kvs1
export KESTAVION_DISABLE_LAN=0 KESTAVION_ENABLE_LAN=1
ready_times() { i=0; until [ "$(grep -c "Ready at" "$1/tmp/kestavion_server.log" 2>/dev/null)" -ge "$2" ]; do i=$((i+1)); [ $i -le 1200 ] || { echo "error $1 never became ready"; exit 1; }; sleep 0.1; done; }
hit() { i=0; until grep -qx "$1" "$M/hits.txt" 2>/dev/null; do i=$((i+1)); [ $i -le 1200 ] || { echo "error no request: $1"; cat "$M/hits.txt" 2>/dev/null; exit 1; }; sleep 0.1; done; echo "hit $1"; }
cat >"$M/app/public/index.php" <<PHP
<?php file_put_contents('$M/hits.txt', \$_SERVER['REMOTE_ADDR'] . ' ' . \$_SERVER['SERVER_PORT'] . "\n", FILE_APPEND); ?>
<!doctype html><html><head><title>main till</title></head><body style="background:#fff">main till</body></html>
PHP
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" --pair-standby "$OUT" --standby-address 10.9.0.2 --main-address 10.9.0.1 >/dev/null
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" </dev/null >/dev/null 2>&1 &
main=$!
ready_times "$M" 1
LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" --join "$OUT" >"$S/join.out" 2>&1 || { cat "$S/join.out"; exit 1; }
KESTAVION_HEADLESS=0 KESTAVION_WINDOW=gtk LOCALAPPDATA="$S/user-data" nsenter -t "$peer" -n "$S/kestavion-server" </dev/null >"$S/console.out" 2>&1 &
standby=$!
ready_times "$S" 1
php=$(cat "$M/.kestavion_port_php")
hit "10.9.0.2 $php"
kill "$main"; wait "$main" 2>/dev/null || true
main=
echo $(($(cat "$M/.kestavion_port_php") + 17)) >"$M/.kestavion_port_php"
LOCALAPPDATA="$M/user-data" "$M/kestavion-server" </dev/null >/dev/null 2>&1 &
main=$!
ready_times "$M" 2
hit "10.9.0.2 $((php + 17))"
echo "php $php"
# Closing its window ends the standby at once: no other till uses its
# servers, so it asks nothing.
window=$(python3 "$KV_XWIN" list | head -n 1)
python3 "$KV_XWIN" close "$window"
i=0; while kill -0 "$standby" 2>/dev/null && [ $i -le 600 ]; do i=$((i+1)); sleep 0.1; done
if kill -0 "$standby" 2>/dev/null; then
  echo "standby_end still running"
else
  status=0; wait "$standby" || status=$?
  standby=
  echo "standby_end $status"
fi
echo "asked $(grep -c "Closing asked first" "$S/tmp/kestavion_server.log")"
)SH";

TEST(StandbyWindow, ShowsTheMainTillsApplicationAndGoesWhereTheMainMoves) {
  if (!have_display()) GTEST_SKIP() << "no display (run under run_with_display.sh)";
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  if (auto why = why_no_namespaces()) GTEST_SKIP() << *why;
  DemoRoot main;
  DemoRoot standby;
  const Path out = main.path().parent_path() / (main.path().filename().string() + ".kvpair");
  auto run = run_in_two_networks(kWindowScript, main, standby, out, {{"KV_XWIN", KV_XWIN}});
  ASSERT_TRUE(run) << run.error();
  const std::string& o = run->out;
  if (o.find("skip ") != std::string::npos) GTEST_SKIP() << o;
  ASSERT_EQ(run->exit_code, 0u) << o << run->err << standby.log() << read_text(standby.path() / "console.out");
  const auto at = o.find("php ");
  ASSERT_NE(at, std::string::npos) << o;
  const int php = std::stoi(o.substr(at + 4));
  // The window loaded the main's page from the standby's own address, then
  // the same at the main's new port.
  EXPECT_NE(o.find("hit 10.9.0.2 " + std::to_string(php) + "\n"), std::string::npos) << o;
  EXPECT_NE(o.find("hit 10.9.0.2 " + std::to_string(php + 17) + "\n"), std::string::npos) << o;
  const std::string log = standby.log();
  EXPECT_NE(log.find("Ready at http://10.9.0.1:" + std::to_string(php) + "/"), std::string::npos) << log;
  EXPECT_NE(log.find("the window follows it to http://10.9.0.1:" + std::to_string(php + 17) + "/"), std::string::npos)
      << log;
  EXPECT_NE(o.find("standby_end 0\n"), std::string::npos) << o;
  EXPECT_NE(o.find("asked 0\n"), std::string::npos) << o;
}

}  // namespace
}  // namespace kv::test
