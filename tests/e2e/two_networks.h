// Two tills on networks of the test's own (network namespaces joined by a
// veth pair) for whole-program tests of a main till and its standby.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "demo_root.h"
#include "foundation/install_layout.h"
#include "platform/process.h"

namespace kv::test {

// Why two networks of the test's own cannot be made here; none when they can.
std::optional<std::string> why_no_namespaces();

// Runs the shell `script` in a new network namespace after the two networks
// are made: the main's (this namespace: lo and kvs0 = 10.9.0.1/24) and the
// standby's (kvs1 = 10.9.0.2/24 in the namespace of the process $peer, whose
// programs run under `nsenter -t "$peer" -n`). $M, $S and $OUT are the main's
// root, the standby's and the pairing file; the helpers sql ROOT STATEMENT
// (the main's namespace) and ready ROOT are defined, and whatever $main and
// $standby name is ended at the end. The programs run headless with LAN
// exposure off unless the script says otherwise. The roots' password is in
// $KV_TEST_PW, never on a command line. Output "skip ..." when veth links
// cannot be made. `env`: more variables for the script.
std::expected<platform::RunResult, std::string> run_in_two_networks(const char* script, const DemoRoot& main,
                                                                   const DemoRoot& standby, const Path& out,
                                                                   const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace kv::test
