// The real broadcast, with the broadcaster's own settings (0.0.0.0:53210 to
// 255.255.255.255:53210, 3 s), inside two network namespaces this test makes
// and throws away: the server's namespace (lo and kvd0 = 10.9.0.1/24) and a
// peer's namespace (kvd1 = 10.9.0.2/24 and 10.77.0.2/24). No packet reaches
// any other network.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/datagram.h"
#include "discovery/identity.h"
#include "netns_helper.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

// Runs in the server's new namespace. $1 helper, $2 scratch folder, $3/$4 the
// veth ends, $5 the server's address, $6/$7 the peer's two addresses.
constexpr const char* kScript = R"SH(
set -eu
H=$1; D=$2; L0=$3; L1=$4; A0=$5; NEAR=$6; FAR=$7
peer=; lpid=; bpid=
cleanup() { for p in $bpid $lpid $peer; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
ip link set lo up
echo "lookup_lo_only $("$H" lookup)"
if ! ip link add "$L0" type veth peer name "$L1" 2>/dev/null; then
  echo "skip veth links cannot be created here"
  exit 0
fi
ip addr add "$A0/24" dev "$L0"
ip link set "$L0" up
echo "lookup_no_route $("$H" lookup)"
ip route add default dev "$L0"
echo "lookup_routed $("$H" lookup)"
unshare -n sleep 60 </dev/null >/dev/null 2>&1 &
peer=$!
self=$(readlink /proc/$$/ns/net)
i=0
while [ "$(readlink /proc/$peer/ns/net)" = "$self" ]; do
  i=$((i+1)); [ $i -le 400 ] || { echo "error the peer namespace did not appear"; exit 1; }
  sleep 0.05
done
ip link set "$L1" netns "$peer"
nsenter -t "$peer" -n sh -c "ip link set lo up && ip addr add $NEAR/24 dev $L1 && ip addr add $FAR/24 dev $L1 && ip link set $L1 up"
nsenter -t "$peer" -n "$H" listen "$D/ready" >"$D/listen.out" 2>&1 &
lpid=$!
i=0
while [ ! -e "$D/ready" ]; do
  i=$((i+1)); [ $i -le 400 ] || { echo "error the listener did not start"; cat "$D/listen.out"; exit 1; }
  sleep 0.05
done
"$H" broadcast >"$D/broadcast.out" 2>&1 &
bpid=$!
wait "$lpid" || echo "error listener exit $?"
lpid=
cat "$D/listen.out"
if ! kill -0 "$bpid" 2>/dev/null; then echo "error the broadcaster ended early"; cat "$D/broadcast.out"; fi
)SH";

struct Output {
  std::map<std::string, std::vector<std::string>> lines;  // first word -> rest of each line
  const std::string& one(const std::string& key) const {
    static const std::string missing = "<missing>";
    auto it = lines.find(key);
    return it == lines.end() || it->second.empty() ? missing : it->second.front();
  }
};

Output parse(const std::string& text) {
  Output o;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    o.lines[line.substr(0, sp)].push_back(sp == std::string::npos ? "" : line.substr(sp + 1));
  }
  return o;
}

platform::LaunchOptions captured() {
  platform::LaunchOptions o;
  o.stdout_to = platform::OutputTo::capture;
  o.stderr_to = platform::OutputTo::capture;
  return o;
}

TEST(DiscoveryNetns, BroadcastsEveryThreeSecondsAndAnswersOnlyTheLocalSubnet) {
  auto probe = platform::run("unshare", {"-n", "true"}, captured());
  if (!probe || probe->exit_code != 0)
    GTEST_SKIP() << "cannot create a network namespace here (unshare -n needs root or CAP_SYS_ADMIN): "
                 << (probe ? probe->err : probe.error());
  for (const char* tool : {"ip", "nsenter"}) {
    auto v = platform::run(tool, {"-V"}, captured());
    if (!v || v->exit_code != 0) GTEST_SKIP() << "'" << tool << "' is not available (iproute2 / util-linux)";
  }

  test::TempDir dir("kvdisc");
  auto run = platform::run("unshare",
                           {"-n", "sh", "-c", kScript, "sh", KV_DISCOVERY_NETNS_HELPER, dir.path().string(),
                            netns::kServerLink, netns::kPeerLink, netns::kServerAddr, netns::kNearClientAddr,
                            netns::kFarClientAddr},
                           captured());
  ASSERT_TRUE(run) << run.error();
  const std::string trace = "stdout:\n" + run->out + "stderr:\n" + run->err;
  ASSERT_EQ(run->exit_code, 0u) << trace;
  Output out = parse(run->out);
  if (out.lines.contains("skip")) GTEST_SKIP() << out.one("skip");
  ASSERT_FALSE(out.lines.contains("error")) << trace;

  // The address lookup: nothing with loopback alone, the interface's own
  // address without a route, the route's source address with one.
  EXPECT_EQ(out.one("lookup_lo_only"), "none");
  EXPECT_EQ(out.one("lookup_no_route"), netns::kServerAddr);
  EXPECT_EQ(out.one("lookup_routed"), netns::kServerAddr);

  const std::string expected =
      discovery_datagram({netns::kName, discovery_id_for(netns::kName), "1.1.0", netns::kPhpPort}, netns::kServerAddr);
  const auto& casts = out.lines["broadcast"];
  ASSERT_EQ(casts.size(), 2u) << trace;
  long at[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    std::istringstream fields(casts[static_cast<std::size_t>(i)]);
    std::string from, text;
    fields >> at[i] >> from >> text;
    EXPECT_EQ(from, std::string(netns::kServerAddr) + ":53210");
    EXPECT_EQ(text, expected);
  }
  // The first announcement goes out as soon as the broadcaster runs, the
  // next one 3 s later (3.0 to about 3.25 s; more room for a loaded machine).
  EXPECT_LT(at[0], 3300) << trace;
  const long interval = at[1] - at[0];
  EXPECT_GE(interval, 2900) << trace;
  EXPECT_LE(interval, 4500) << trace;
  std::cout << "measured broadcast interval: " << interval << " ms (first after " << at[0] << " ms)\n";
  RecordProperty("broadcast_interval_ms", static_cast<int>(interval));

  EXPECT_EQ(out.one("near_reply"), expected) << trace;
  EXPECT_EQ(out.one("far_reply"), "none") << trace;
}

}  // namespace
}  // namespace kv
