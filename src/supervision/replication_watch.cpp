/*
 * Decides what one look at replication means for the log and for a stopped replica. The look is
 * reduced to a short state key, which is compared with the key in the caller's memory; a line is
 * written only when it differs. That memory must be passed in again on each call, since it also
 * carries the time of the last restart.
 */
#include "supervision/replication_watch.h"

namespace kv {

std::string replication_state_key(const ReplicationLook& look) {
  if (look.role == ReplicationRole::none) return {};
  if (!look.unreadable.empty()) return "unreadable";
  if (look.role == ReplicationRole::main) {
    if (!look.semisync) return "not-protected:no-semisync";
    return is_protected(*look.semisync) ? "protected" : "not-protected";
  }
  if (!look.replica) return "no-link";
  switch (replica_health(*look.replica)) {
    case ReplicaHealth::healthy:
      return "healthy";
    case ReplicaHealth::connecting:
      return "connecting";
    case ReplicaHealth::stopped:
      return "stopped";
    case ReplicaHealth::error:
      break;
  }
  // The receiving thread that lost the main retries by itself; its error
  // number moves between "lost" and "cannot connect" meanwhile.
  const ReplicaStatus& r = *look.replica;
  if ((r.io_running == "Connecting" || r.io_running == "Preparing") && r.sql_running == "Yes") return "error:receiving";
  // Both numbers are part of the key, so going from "error:0:1062" to "error:0:1032" counts as a
  // change and gets its own line.
  return "error:" + std::to_string(look.replica->last_io_errno) + ":" + std::to_string(look.replica->last_sql_errno);
}

namespace {

bool all_well(std::string_view key) { return key == "healthy" || key == "protected"; }

// `back_to_well` is passed only for the keys "healthy" and "protected", for which the replica or
// semisync value read here is present.
std::string line_for(const ReplicationLook& look, bool back_to_well) {
  if (!look.unreadable.empty()) return "Standby: the replication status cannot be read (" + look.unreadable + ")";
  if (look.role == ReplicationRole::main) {
    if (back_to_well) return "Standby: protected again (sales wait for the standby's copy)";
    if (!look.semisync) return "Standby: not protected (this till's database runs without replication)";
    return "Standby: " + semisync_text(*look.semisync);
  }
  if (!look.replica) return "Standby: no replication from a main till is set up (join it with --join FILE)";
  if (back_to_well) return "Standby: " + replica_health_text(*look.replica) + " again";
  return "Standby: " + replica_health_text(*look.replica);
}

}  // namespace

ReplicationStep decide_replication(const ReplicationLook& look, ReplicationMemory& memory,
                                   std::chrono::steady_clock::time_point now, std::chrono::milliseconds restart_gap) {
  ReplicationStep step;
  const std::string key = replication_state_key(look);
  if (key.empty()) return step;
  // The receiving thread retries by itself: not a change worth a line, and
  // the state before it stays the one a return to health is judged by.
  if (key != "connecting" && key != memory.state) {
    // Stopped, connecting, healthy logs "again", because connecting was not stored and healthy is
    // compared with stopped. Healthy, connecting, healthy logs nothing.
    const bool first = !memory.state;
    if (!all_well(key)) step.log_line = line_for(look, false);
    else if (!first) step.log_line = line_for(look, true);
    memory.state = key;
  }
  if (look.role == ReplicationRole::standby && look.unreadable.empty() && look.replica &&
      replica_restartable(*look.replica) && (!memory.last_restart || now - *memory.last_restart >= restart_gap)) {
    // The time is stored when the restart is asked for, not when it works, so failures are spaced
    // too: with a gap of 60 s, a replica found stopped at 0, 30 and 60 s is restarted at 0 and 60.
    step.restart_replica = true;
    memory.last_restart = now;
  }
  if (all_well(key)) memory.restart_failure.clear();
  return step;
}

}  // namespace kv
