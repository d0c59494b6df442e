// Provisioning and start of the installation's MariaDB server: first-run data
// directory and root password, production start, authenticated check,
// stale-password reset, five attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>

#include "database/client_check.h"
#include "database/mariadb_commands.h"
#include "database/process_cleanup.h"
#include "foundation/child_process.h"
#include "foundation/install_layout.h"
#include "foundation/installation.h"

namespace kv {

struct RunningDatabase {
  platform::Process child;
  std::uint16_t port = 0;
};

struct StartOptions {
  std::chrono::milliseconds attempt_pause{3000};     // after a failed attempt
  std::chrono::milliseconds temp_port_open{30000};   // for the temporary server's port to open
  std::chrono::milliseconds temp_port_close{10000};  // for it to close after the shutdown request
  std::chrono::milliseconds killed_port_close{5000}; // after a temporary or verification server was killed
  std::chrono::milliseconds stop_exit_wait{2000};    // for a server asked to shut down to end by itself
  std::chrono::milliseconds verify_ping{30000};
  std::chrono::milliseconds production_ping{25000};
  PingTimings ping;
  // The port and socket waits (their pauses are the longest gaps between checks).
  ProbeTimings probe;
  CleanupOptions cleanup;
  // The standby's server arguments for this start (a join sets them before
  // the installation is a standby); none: as the installation's role and
  // replication state say.
  std::optional<StandbyReplication> standby;
  // A stop request ends the start between steps and cuts its waits short;
  // whatever server the start launched is stopped before it returns.
  std::stop_token cancel;
};

// Why one start attempt failed; the texts are made from it at the edge.
enum class AttemptFailure {
  binaries_missing,     // no server program
  installer_failed,     // the data directory could not be created
  temp_start_failed,    // the temporary first-run server could not be launched
  verify_start_failed,  // the verification server could not be launched
  start_failed,         // the production server could not be launched
  stale_password,       // it runs but refuses the installation's password
  cancelled,            // a stop was requested
};
struct AttemptError {
  AttemptFailure kind = AttemptFailure::start_failed;
  std::string detail;      // the system's or the tool's text
  std::uint16_t port = 0;  // for stale_password
};
// The log text of an attempt's failure ("STALE_PASSWORD: auth failed on port
// {} — reset required", "Failed to start MariaDB: {}", ...).
std::string attempt_error_text(const AttemptError& e);

enum class DatabaseStartFailure { all_attempts_failed, cancelled };
struct DatabaseStartError {
  DatabaseStartFailure kind = DatabaseStartFailure::all_attempts_failed;
  // "MariaDB failed to start after 5 attempts", or "start cancelled".
  std::string message() const;
};

// What an attempt's failure leads to: the one password reset, or a pause.
enum class AfterFailure { reset_password, pause_and_retry, give_up };
AfterFailure after_failed_attempt(AttemptFailure kind, bool reset_done, int attempt, int attempts);

// What a start finds in the data directory before it provisions it. The
// installer runs between the pending marker's creation (beside the data
// directory) and its removal: a marker still there means the last run of the
// installer never finished, and what it left is this installation's own,
// half made. The Windows installer refuses a folder that is not empty. A
// folder that ever held the proven password or the application's database
// ("ospos") is never taken for half made, whatever marker lies beside it.
enum class DataDirFinding {
  ready,      // system tables in place
  fresh,      // no system tables: the installer runs
  half_made,  // ours, cut short: removed, then the installer runs
};
DataDirFinding classify_data_dir(bool system_tables, bool install_pending, bool password_marker,
                                 bool application_database);

// Whether a path can be handed to the installation's shell-script tools as
// one argument (no blanks, quotes, backslashes or expansion characters).
bool path_is_plain(const Path& p);

// The last lines of a tool's output, joined by " | ", for a log line.
std::string output_tail(std::string_view out, std::string_view err, std::size_t lines = 3);

// The server's platform facts for this data directory: the socket in a folder
// only this user can enter, and whether it runs as root.
ServerPlatform mariadb_server_platform(const Path& data_dir);
// The installation's private temporary folder for MariaDB, created when
// missing; nullopt when it cannot be had (the server's default applies).
std::optional<Path> installation_tmp_dir(const Path& data_dir);
// The folder of --secure-file-priv (server_secure_file_dir), made for its
// owner only and emptied: what SQL wrote there earlier never stays readable.
// An error when it cannot be had; the server then refuses to start (it never
// runs without the limit).
std::expected<void, std::string> prepare_secure_file_dir(const Path& data_dir);

// Starts the installation's MariaDB (up to five attempts) and returns the
// running server and its port. Must never run on two threads at once for the
// same installation (the installation lock sees to it across processes).
std::expected<RunningDatabase, DatabaseStartError> start_mariadb(const Installation& inst,
                                                                 const StartOptions& options = {});

}  // namespace kv
