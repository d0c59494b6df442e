// A running till's replication as the monitor, --status and --diagnose see
// it: on a standby the replica's state, on a main with a paired standby
// whether its commits are protected (semi-sync). One look is one run of the
// MariaDB client against the running server (the root account, over TCP on
// the loopback address, its password in the child's environment only).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/replication.h"
#include "foundation/install_layout.h"

namespace kv {

enum class ReplicationRole {
  none,     // a till on its own: nothing to look at
  standby,  // role = standby
  main,     // a main with a paired standby (its pairing state exists)
};
// From the settings (role) and the main's pairing state file.
ReplicationRole replication_role_of(const Path& root, const std::map<std::string, std::string>& settings);

struct ReplicationLook {
  ReplicationRole role = ReplicationRole::none;
  // Standby: the replica's state; nullopt when no link is set up.
  std::optional<ReplicaStatus> replica;
  // Main: semi-sync; nullopt when the server reports none (not started as a main).
  std::optional<SemiSyncStatus> semisync;
  // Not empty: the status could not be read (the client's first error line).
  std::string unreadable;
};

// Looks at the running server at `port`; role none reads nothing.
ReplicationLook look_at_replication(ReplicationRole role, const Path& client, std::uint16_t port,
                                    const std::string& root_password);

// What --status says of it ("Standby: ..." lines); none for role none.
std::vector<std::string> replication_status_lines(const ReplicationLook& look);
// The facts --diagnose shows: role, state, seconds behind, last errors,
// protected or not.
std::vector<std::string> replication_fact_lines(const ReplicationLook& look);

}  // namespace kv
