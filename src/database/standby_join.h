// A standby till's side of the pairing (--join FILE): the pairing file is
// checked, the main's application database copied over TLS into this
// installation's empty one, and replication from the main started; then the
// installation is a standby (role = standby) and every later start of its
// database resumes replication by itself.
//
// What the standby keeps lives in the installation's owner-only folder
// "replication":
//   installation_id    this installation's own id (made once)
//   main-ca.pem        the main's private authority, pinned by the join
//   standby.state      the main it replicates from (see StandbyState)
// The replication account's password is kept by MariaDB itself in the data
// directory (it needs it to reconnect); it is never written anywhere else.
//
// A former main that stood down (its pair state says which main took over)
// joins that main with a pairing file of the same pairing: its database is
// moved aside whole first (it may hold sales made here after the other till
// took over, which the new main never got), then the join runs as on a new
// installation, and the till keeps the standby's pairing state instead of
// the main's. Any other till with tables is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/mariadb_lifecycle.h"
#include "database/pair_state.h"
#include "database/pairing_file.h"
#include "database/replication.h"
#include "foundation/install_layout.h"
#include "foundation/disk_space.h"
#include "foundation/installation.h"
#include "foundation/standby_settings.h"

namespace kv {

namespace replication_files {
Path main_ca_cert(const Path& root);
Path standby_state(const Path& root);
}  // namespace replication_files

// The main a standby replicates from: "name = value" lines.
struct StandbyState {
  std::string main_installation_id;
  std::uint64_t serial = 0;  // of the pairing file joined from
  std::string main_address;
  std::uint16_t replication_port = 0;
  std::string account;
};
std::string standby_state_text(const StandbyState& state);
// nullopt when a value is missing or not of its form.
std::optional<StandbyState> parse_standby_state(std::string_view text);

// The serial a new pairing file of `main_installation_id` must not be older
// than: the one joined last from that main (none for another main).
std::optional<std::uint64_t> last_joined_serial(const std::optional<StandbyState>& state,
                                                std::string_view main_installation_id);

// The production server's standby arguments, for a standby (role = standby)
// with its state; none otherwise (a standby without a readable state logs a
// warning and its database runs as a till on its own would).
std::optional<StandbyReplication> standby_replication_for(const Path& root, const StandbySettings& settings);

// The replica's state of the running server at `port` (the root account,
// over TCP on the loopback address); nullopt inside when no link is set up.
std::expected<std::optional<ReplicaStatus>, std::string> query_replica_status(const Path& client, std::uint16_t port,
                                                                             const std::string& root_password);

// SQL of the root account on the local server at `port` (over TCP on the
// loopback address, the password in the environment): the query's batch
// output without column names, or the script's success; the client's first
// error line otherwise.
std::expected<std::string, std::string> local_root_query(const Path& client, const Installation& inst,
                                                         std::uint16_t port, const std::string& sql);
std::expected<void, std::string> local_root_script(const Path& client, const Installation& inst, std::uint16_t port,
                                                   std::string sql);

// Whether this till may join with a file of `file_pairing` from a main of
// `file_generation`, from what it is now: its main pairing (main.state) and
// its pair state (unreadable or damaged: none).
enum class JoinAdmission {
  fresh,          // not a main: the usual join (its database must be empty)
  rejoin,         // a former main that stood down, and the file is of its pairing from
                  // a main at least as new as the one that took over from it
  paired_main,    // a main of a pairing that no main took over from
  other_pairing,  // stood down, but the file is of another pairing
  older_main,     // stood down, but the file's main is older than the one that took over
};
JoinAdmission join_admission(bool has_main_state, const std::optional<PairState>& local,
                             std::string_view file_pairing, std::uint64_t file_generation);

// The replica's link to the file's main (its address, replication port and
// account) over TLS against `ca`; no position. The password is a copy:
// wipe it once the SQL is made.
ChangeMasterRequest link_request(const PairingFile& file, const Path& ca);

// The folder a re-joining till's database is kept in, beside the data
// directory: "data-before-join-YYYYMMDD-HHMMSS" (UTC).
std::string kept_data_folder_name(std::int64_t unix_seconds);
// Whether the disk keeps enough room once a copy of about `copy_bytes` is
// made beside what is there: at least that much free, and not low after it.
bool room_for_copy(const SpaceReading& disk, std::uint64_t copy_bytes, const SpaceThresholds& thresholds = {});

struct JoinOptions {
  StartOptions start;  // the local server's start (its `standby` is set by the join)
  // For the replica to run after START SLAVE (the main may take a moment to answer).
  std::chrono::milliseconds replica_wait{60000};
  std::chrono::milliseconds replica_poll{300};
  // For the local server to end after the join.
  std::chrono::milliseconds stop_wait{20000};
};

enum class JoinFailure {
  unreadable,        // the pairing file cannot be read
  refused,           // the pairing file is not one to join from (see `problem`)
  own_pairing,       // the file was made by this very installation
  not_stored,        // this installation's files or settings cannot be written
  already_joined,    // this till is the standby of that main, joined from this very file
  not_empty,         // the local application database already holds tables
  paired_main,       // this till is a main of a pairing that no main took over from
  other_pairing,     // this till stood down, but the file is of another pairing
  older_main,        // this till stood down for a main newer than the file's
  no_space,          // no room to keep this till's database beside the copy
  data_not_kept,     // this till's database could not be moved aside
  database_failed,   // the local MariaDB did not start, or refused the SQL of the join
  no_tools,          // the MariaDB client or dump program is missing
  main_unreachable,  // the main did not answer at its address and port
  main_refused,      // the main refused the accounts of the file (paired again since)
  main_untrusted,    // the main's certificate is not of the pinned authority
  clone_failed,      // the copy of the main's database failed
  replication_failed,// replication did not start
  other_main,        // this till is the standby of another main till than the file's
  other_authority,   // the file names this till's main but another authority than the pinned one
  cancelled,
};
struct JoinError {
  JoinError() = default;
  JoinError(JoinFailure k, PairingProblem p = {}, std::string d = {})
      : kind(k), problem(p), detail(std::move(d)) {}
  JoinFailure kind = JoinFailure::database_failed;
  PairingProblem problem;  // for refused
  std::string detail;      // the tool's or the system's text (already_joined: the main's address); never a password
  // other_pairing, older_main, own_pairing: the main this till stood down
  // for (own_pairing: when it did), and the file's generation.
  std::optional<Fencing> stood_down_for;
  std::uint64_t file_generation = 0;
  std::uint64_t file_serial = 0;  // already_joined: the pairing the file is of
  // A re-join whose database could not be put back: where it is kept.
  std::optional<Path> old_data_left_in;
};
// What the user is told: what failed, that nothing was changed, what to do.
std::string join_error_message(const JoinError& e);

// Which failure a tool's error text stands for, from the MariaDB client
// library's error numbers in it (access denied, no connection, TLS).
JoinFailure join_failure_of_main_error(unsigned error_number);
// The first "ERROR nnnn" / "(nnnn)" number of a tool's error output, 0 when none.
unsigned mariadb_error_number(std::string_view text);
// The number of the replica's receiving error: for a command of the link
// that the main refused (1597, "Master command ... failed: ... (Errno:
// 1045)"), the main's own number inside its text.
unsigned replica_io_error_number(const ReplicaStatus& status);

struct JoinDone {
  std::string main_address;
  std::uint16_t replication_port = 0;
  std::uint64_t serial = 0;
  std::string gtid_position;  // where replication started
  // A former main's re-join: where its database as it was is kept, and the
  // main it had stood down for.
  std::optional<Path> kept_data;
  std::optional<Fencing> stood_down_for;
  // A standby's link pointed at its main's new pairing: nothing was copied.
  bool relinked = false;
};
// What a re-joined till is told of its old database (the command's output
// and the Server log).
std::string kept_data_message(const Path& kept, const Fencing& stood_down_for);

// Waits until both replication threads of the local server at `port` run
// (the main may take a moment to answer); a refusal of the account or of the
// certificate, or an error applying, ends it at once.
std::expected<void, JoinError> await_replica_running(const Path& client, const Installation& inst,
                                                     std::uint16_t port, const JoinOptions& options);

// Joins the main named by the pairing file. The installation must not be
// running (the caller holds its lock); its database is provisioned when it
// has never been started. On any failure the installation is left as it was:
// the local database emptied again, replication removed, the pinned
// authority and the settings as before. A former main that stood down
// (JoinAdmission::rejoin) has its data directory moved aside first and a new
// one provisioned; a failure puts the old one back.
std::expected<JoinDone, JoinError> join_standby(const Installation& inst, const Path& pairing_file,
                                                const JoinOptions& options = {});

}  // namespace kv
