#include "two_networks.h"

namespace kv::test {

namespace {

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

}  // namespace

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

std::expected<platform::RunResult, std::string> run_in_two_networks(const char* script, const DemoRoot& main,
                                                                   const DemoRoot& standby, const Path& out,
                                                                   const std::vector<std::pair<std::string, std::string>>& env) {
  platform::LaunchOptions lo;
  lo.stdout_to = platform::OutputTo::capture;
  lo.stderr_to = platform::OutputTo::capture;
  // The roots' password reaches the script's clients through the
  // environment, never on a command line (other tests watch those).
  lo.env_add = {{"KV_TEST_PW", kTemplatePassword}};
  lo.env_add.insert(lo.env_add.end(), env.begin(), env.end());
  return platform::run("unshare", {"-n", "sh", "-c", std::string(kTwoNetworks) + script, "sh", main.path().string(),
                                   standby.path().string(), out.string()},
                       lo);
}

}  // namespace kv::test
