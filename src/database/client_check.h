// Whether a MariaDB server answers on its loopback port and accepts the
// account root with the installation's password.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/child_processes.h"
#include "foundation/installation.h"

#include "foundation/child_process.h"

namespace kv {

// What one client run ("SELECT 1") says.
enum class ClientVerdict {
  accepted,  // exit code 0
  refused,   // exit code 1 with the server's "Access denied" (ERROR 1045 / 1698)
  retry,     // anything else: not up yet, unreachable, another failure
};
ClientVerdict classify_client_run(ExitCode code, std::string_view stderr_text);

// What one admin-tool run ("ping") says.
enum class AdminVerdict {
  alive,    // exit code 0 and no "failed" in its error output
  refused,  // "Access denied" in its error output (whatever the exit code)
  retry,
};
AdminVerdict classify_admin_ping(ExitCode code, std::string_view stderr_text);

struct PingTimings {
  std::chrono::milliseconds refusal_recheck{1500};  // before running a refused query once more
  // The longest pause before the next pass: it ends as soon as the server's
  // port begins to accept connections (probe.wake says how often that is
  // looked at).
  std::chrono::milliseconds retry_pause{500};
  ProbeTimings probe;                               // the port probe without any MariaDB tool
};

// Tries within `budget` (tested before each pass; a pass under way is
// finished): the client when present, else the admin tool, else a port probe.
// With `server`: a server that has ended can no longer answer, so the wait
// ends (false) as soon as a pass finds it gone.
// Never writes to the Server log. A stop request ends it early (false).
bool ping_database(const Installation& inst, std::uint16_t port, std::chrono::milliseconds budget,
                   const PingTimings& timings = {}, const std::stop_token& stop = {},
                   platform::Process* server = nullptr);

// Whether the data directory a server named (`answered`: its @@datadir as
// the client printed it, line end and all) is another one than `ours`. An
// empty answer names none and counts as no evidence; `same` tells whether
// two paths are one folder (the file system's answer, not their spelling),
// asked without the separator the server puts at the end.
bool names_another_data_dir(std::string_view answered, const Path& ours,
                            const std::function<bool(const Path&, const Path&)>& same);

// The data directory the server answering on `port` serves, when that is
// not `data_dir`: a port that was free when it was chosen can be taken by
// another installation's server before ours listens on it, and a server
// that accepts the same password answers a ping just as ours would. Nullopt
// when it is ours or when nothing can tell (no client tool, no answer).
std::optional<std::string> other_server_data_dir(const Installation& inst, std::uint16_t port, const Path& data_dir);

}  // namespace kv
