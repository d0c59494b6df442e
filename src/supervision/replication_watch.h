// What the health monitor makes of each cycle's look at replication: one log
// line when the state changes (to stopped, an error, not protected, or back
// to healthy), and whether a standby's stopped replica is started again.
// A pure rule; the monitor does the I/O around it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "database/replication_look.h"

namespace kv {

struct ReplicationMemory {
  // The state last seen (see replication_state_key); none before the first look.
  std::optional<std::string> state;
  std::optional<std::chrono::steady_clock::time_point> last_restart;
  // The last START SLAVE failure logged (logged again only when it changes).
  std::string restart_failure;
};

struct ReplicationStep {
  std::optional<std::string> log_line;
  bool restart_replica = false;  // START SLAVE now
};

// The key a change is judged by: "healthy", "connecting", "stopped",
// "error:receiving" (the main is away, the receiving thread retries),
// "error:{io errno}:{sql errno}", "no-link", "protected", "not-protected",
// "not-protected:no-semisync", "unreadable"; empty for role none.
std::string replication_state_key(const ReplicationLook& look);

// A first look that finds all well, and a connecting replica (its receiving
// thread retries the main by itself), log nothing. A restartable replica
// (replica_restartable) is started again at most once per `restart_gap`.
ReplicationStep decide_replication(const ReplicationLook& look, ReplicationMemory& memory,
                                   std::chrono::steady_clock::time_point now, std::chrono::milliseconds restart_gap);

}  // namespace kv
