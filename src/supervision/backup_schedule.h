// Automatic backups while the program runs: a thread the supervisor starts
// after "Ready at". Whenever the newest good backup is older than the
// interval (none counts as old), it dumps the databases of the running
// server; a failure is a warning in the Server log and is tried again one
// interval later; it never touches the services. A stop ends a dump under
// way (its partial file removed).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "foundation/installation.h"
#include "foundation/server_state.h"
#include "supervision/services.h"

namespace kv {

struct BackupTimings {
  // The interval; none: backup_interval_hours of the settings.
  std::optional<std::chrono::seconds> interval;
  // Longest sleep between two looks at the folder (a clock set forward, a
  // backup deleted by hand, another process's backup).
  std::chrono::milliseconds recheck{std::chrono::minutes(10)};
};

// How long to sleep before the next look: until the newest backup (or the
// last failure) is one interval old, at most `recheck`, at least nothing.
std::chrono::seconds next_backup_check(std::optional<std::int64_t> newest, std::optional<std::int64_t> last_failure,
                                      std::int64_t now, std::chrono::seconds interval, std::chrono::milliseconds recheck);

// Runs on the calling thread until `stop`, each backup made by `services`
// (which must outlive it). The server is the one the record holds at each
// attempt; while it has none (a recovery, a stop) no backup starts. Never
// during the start-up: the supervisor starts it after the start-up reached
// "Ready at".
void run_backup_schedule(std::shared_ptr<const Installation> installation, ServerStateHolder state,
                         Services& services, BackupTimings timings, std::stop_token stop);
std::jthread start_backup_schedule(std::shared_ptr<const Installation> installation, ServerStateHolder state,
                                   Services& services, BackupTimings timings);

}  // namespace kv
