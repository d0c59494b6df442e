// A standby's relay log applied before replication resumes.
//
// The standby's server starts with its replica stopped (--skip-slave-start)
// and its relay log kept: what it had received from the main but not yet
// applied when it stopped (an ordered stop, a crash) is there, and may be
// there alone once the main is gone. In GTID mode MariaDB throws the relay
// log away whenever replication starts with both threads stopped, so the
// tail is applied first in file/position mode: the first transaction the
// applied position (`@@gtid_slave_pos`, transactional, exact after a crash)
// does not cover is found in the relay files (`SHOW RELAYLOG EVENTS`), the
// applier is pointed at it (CHANGE MASTER TO MASTER_USE_GTID=no,
// RELAY_LOG_FILE=..., RELAY_LOG_POS=...) and runs until it has read all of
// it; then the link is back in GTID mode (MASTER_USE_GTID=slave_pos; every
// other setting of the link stays as it was) with both threads stopped.
// GTID strict mode refuses a transaction applied twice.
//
// A transaction cut short at the end (a crash while it was being received)
// is never applied: it was never complete, so the main never had its
// acknowledgement. A relay file whose end a crash of the machine tore
// ("Relay log read failure") ends the drain there: what it holds before the
// tear is applied.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/install_layout.h"
#include "foundation/installation.h"

namespace kv {

// --- rules --------------------------------------------------------------------

struct Gtid {
  std::uint32_t domain = 0;
  std::uint32_t server = 0;
  std::uint64_t seq = 0;
};
// "domain-server-seq" items separated by commas (empty: none); nullopt when
// not of that form.
std::optional<std::vector<Gtid>> parse_gtid_list(std::string_view text);
// Whether `position` (one item per domain, as the server writes it) covers
// `g`: its domain is there with a sequence number at least `g`'s.
bool gtid_covered(const Gtid& g, const std::vector<Gtid>& position);

// One line of SHOW RELAYLOG EVENTS.
struct RelayEvent {
  std::string file;
  std::uint64_t pos = 0;
  std::string type;  // Event_type: "Gtid", "Xid", "Query", ...
  std::string info;
};
// The client's batch output (a heading line, then Log_name, Pos, Event_type,
// Server_id, End_log_pos, Info); lines not of that form are skipped.
std::vector<RelayEvent> parse_relay_events(std::string_view output);
// The transaction id a Gtid event starts ("BEGIN GTID 0-1-5", "GTID 0-1-4"
// for a statement of its own, either followed by more words); none for every
// other event.
std::optional<Gtid> gtid_of_event(const RelayEvent& e);

struct RelayPosition {
  std::string file;
  std::uint64_t pos = 0;
  bool operator==(const RelayPosition&) const = default;
};
// Where the first transaction of `events` (in the relay log's order) that
// `applied` does not cover starts; none when it covers them all.
std::optional<RelayPosition> first_unapplied(const std::vector<RelayEvent>& events, const std::vector<Gtid>& applied);

// The relay files in the order of the index file ("kestavion-relay.index" in
// the data directory: one name a line, "./" in front); nullopt when a line
// is not a relay file of ours (the names go into SQL).
std::optional<std::vector<std::string>> relay_files_of_index(std::string_view index_text);
bool is_relay_file_name(std::string_view name);
Path relay_index_file(const Path& data_dir);

// SHOW RELAYLOG EVENTS IN '{file}' FROM {pos} LIMIT {skip}, {count}.
std::string relay_events_query(const RelayPosition& from, unsigned skip, unsigned count);
// "CHANGE MASTER TO MASTER_USE_GTID=no, RELAY_LOG_FILE='{}', RELAY_LOG_POS={};"
std::string file_position_sql(const RelayPosition& at);
// The link back in GTID mode: "CHANGE MASTER TO MASTER_USE_GTID=slave_pos;".
std::string gtid_mode_sql();

// The applier's stop on a relay file it cannot read on: the tear a crash of
// the machine leaves at the end of the last file.
inline constexpr unsigned kRelayReadFailure = 1594;

// --- the drain on a running standby server ------------------------------------

struct DrainOptions {
  // For the applier to apply what the relay log holds.
  std::chrono::milliseconds apply_wait{300000};
  std::chrono::milliseconds poll{200};
  // Events read a query while looking for the first transaction to apply.
  unsigned page = 2000;
  std::stop_token cancel;
};

enum class DrainFailure {
  no_tools,         // the MariaDB client is missing
  database_failed,  // the server refused the SQL, or the relay files cannot be read
  apply_failed,     // the applier stopped on an error, or did not finish in time
  cancelled,
};
struct DrainError {
  DrainFailure kind = DrainFailure::database_failed;
  std::string detail;  // the server's or the system's text
};

struct Drained {
  bool had_link = false;   // the server has a replication link at all
  bool applied_any = false;  // a tail was found and applied
  bool torn_end = false;   // the last relay file ended in a tear (see above)
  std::string from;        // the applied position before, and after
  std::string to;
};

// Applies what the relay log of the standby's server at `port` holds beyond
// its applied position. The server runs with its replica stopped; it ends
// with both threads stopped and the link in GTID mode, also when it fails
// after changing the mode. Nothing to do without a link.
std::expected<Drained, DrainError> drain_relay_log(const Installation& inst, std::uint16_t port,
                                                   const DrainOptions& options = {});

// A standby's start: the relay log drained, then replication started (START
// SLAVE). A drain that fails is written to the Server log as a warning and
// replication starts anyway: while the main runs, it sends again what was
// not applied. Returns the drain's error, if any, for the caller to show.
std::expected<Drained, DrainError> resume_standby_replication(const Installation& inst, std::uint16_t port,
                                                              const DrainOptions& options = {});

// The Health monitor's start of a replica that stopped: with both threads
// stopped the relay log is drained first, as at a start (START SLAVE would
// empty it); otherwise START SLAVE starts the thread that stopped. The
// server's error when replication does not start.
std::expected<void, std::string> restart_standby_replication(const Installation& inst, std::uint16_t port,
                                                             const DrainOptions& options = {});

// A replication link left in a till that is not a standby (a promotion that
// stopped after the till became the main and before the link was removed,
// or a join that stopped before it undid its link): the server's
// `master.info` in its data directory.
bool leftover_replica_link(const Path& data_dir);
// Removes it from the running server ("STOP SLAVE; RESET SLAVE ALL;"), with
// a line in the Server log.
std::expected<void, std::string> remove_leftover_replica_link(const Installation& inst, std::uint16_t port);

}  // namespace kv
