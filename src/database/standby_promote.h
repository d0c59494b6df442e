// The database's part of a standby's promotion: the local server started as
// the standby it is (its relay log kept), everything received from the main
// applied, the main asked whether it still answers, and replication ended for
// good. The role change itself (settings, generation) is the caller's, done
// between the replica's stop and its removal, so that a failure on either
// side leaves the standby as it was. A stop in between (a crash, a power
// cut) leaves a main whose server still holds the link: its next start
// removes it before the link can run (database/relay_drain.h).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "database/mariadb_lifecycle.h"
#include "foundation/installation.h"

namespace kv {

struct PromoteOptions {
  StartOptions start;  // the local server's start (its `standby` is set here)
  // Promote even when the main still answers (the shop knows it is gone for good).
  bool force = false;
  // How long the main has to answer the replica's login before it counts as gone.
  std::chrono::milliseconds main_probe{8000};
  // For the applier to catch up with what the relay log holds.
  std::chrono::milliseconds apply_wait{300000};
  std::chrono::milliseconds poll{200};
  // For the local server to end afterwards.
  std::chrono::milliseconds stop_wait{20000};
};

enum class PromoteFailure {
  no_tools,          // the MariaDB client is missing
  database_failed,   // the local server did not start or refused the SQL
  no_replication,    // the database has no replication link to end
  main_answers,      // the main still logs the replica in: it is not gone
  apply_failed,      // what the main sent could not all be applied
  role_not_stored,   // the caller's role change failed
  cancelled,
};
struct PromoteError {
  PromoteFailure kind = PromoteFailure::database_failed;
  std::string detail;  // the server's or the system's text; never a password
};

// What the caller does once the replica is stopped, and undoes when ending
// replication fails after it.
struct RoleChange {
  std::function<std::expected<void, std::string>()> commit;
  std::function<void()> undo;
};

struct PromotedDatabase {
  std::string applied_position;  // the GTID position the till serves from
  bool main_checked = false;     // false under `force`
};

// The installation must not be running (the caller holds its lock) and be a
// standby with a replication link in its database.
std::expected<PromotedDatabase, PromoteError> end_replication_for_promotion(const Installation& inst,
                                                                            const StandbyReplication& standby,
                                                                            const RoleChange& role,
                                                                            const PromoteOptions& options = {});

}  // namespace kv
