// Replication between a main till and its standby: the server arguments of
// either side, the SQL of the main's accounts and of the standby's link to
// the main, and the reading of the standby's replication status.
//
// Without a paired standby nothing here applies and every server command line
// is exactly the one it always was.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/install_layout.h"

namespace kv {

// What a main's production server needs while a standby is paired.
struct MainReplication {
  std::uint32_t server_id = 1;
  std::string lan_address;  // the main's LAN IPv4 address, listened on besides the loopback one
  std::chrono::milliseconds semisync_timeout{1000};
  unsigned binlog_expire_days = 7;
  Path ca_cert;      // the installation's private authority
  Path server_cert;  // the database's certificate (naming lan_address)
  Path server_key;
};

// A server id (1 .. 2^32-1) that stays the same for an installation id.
std::uint32_t server_id_for(std::string_view installation_id);

// The production server's documented arguments with the main's changes:
// "--bind-address=127.0.0.1" becomes "--bind-address=127.0.0.1,{lan}" (when
// there is a LAN address to listen on), and
// "--skip-log-bin" becomes, in this order, "--log-bin=kestavion-bin",
// "--server-id={}", "--binlog-format=ROW", "--gtid-strict-mode=ON",
// "--binlog-expire-logs-seconds={}", "--rpl-semi-sync-master-enabled=ON",
// "--rpl-semi-sync-master-timeout={ms}",
// "--rpl-semi-sync-master-wait-point=AFTER_SYNC", "--ssl-ca={}",
// "--ssl-cert={}", "--ssl-key={}". Every other argument stays in its place.
std::vector<std::string> with_main_replication(std::vector<std::string> production_args, const MainReplication& repl);

// The SQL that makes (or makes again) the replication account, dropping the
// accounts of earlier pairings first: REQUIRE SSL, REPLICATION SLAVE on *.*
// only, reachable from `standby_host` alone. Every outside value is checked
// before it goes in (names by their fixed form, the host as a plain IPv4
// address) and quoted as an SQL string; an error names what was refused.
struct AccountToDrop {
  std::string name;
  std::string host;
};
std::expected<std::string, std::string> replication_account_sql(std::string_view account, std::string_view standby_host,
                                                                 std::string_view password,
                                                                 const std::vector<AccountToDrop>& earlier);

// The query that lists the replication accounts of earlier pairings, one
// "name<TAB>host" line each, and the reading of its output (lines that are
// not such an account are skipped).
std::string earlier_accounts_query();
std::vector<AccountToDrop> earlier_accounts_from(std::string_view output);

// The SQL that makes the account the standby reads its first copy with:
// REQUIRE SSL, from `standby_host` alone, and only what a consistent dump of
// the application's database needs (SELECT, SHOW VIEW, TRIGGER on it; with
// --single-transaction the dump takes its binary-log position from the
// snapshot and needs no global right). Checked and quoted as above.
std::expected<std::string, std::string> clone_account_sql(std::string_view account, std::string_view standby_host,
                                                           std::string_view password, std::string_view database);

// --- the standby's side ------------------------------------------------------

// The GTID domain of transactions written on a standby itself (the main's
// are in domain 0).
inline constexpr unsigned kStandbyLocalDomain = 1;

// What a standby's production server needs.
struct StandbyReplication {
  std::uint32_t server_id = 2;  // its own, never the main's
  unsigned binlog_expire_days = 7;
  // The start leaves the replica stopped (a promotion, or a standby given a
  // new pairing of its main, applies the relay log itself); otherwise the
  // start applies it and starts replication.
  bool keep_replica_stopped = false;
};

// The standby's server id: the one of its own installation id, moved off the
// main's when the two happen to meet.
std::uint32_t standby_server_id(std::string_view own_installation_id, std::string_view main_installation_id);

// The production server's documented arguments as a standby runs them:
// "--skip-log-bin" becomes, in this order,
//   "--log-bin=kestavion-bin", "--server-id={}", "--binlog-format=ROW",
//   "--gtid-strict-mode=ON", "--log-slave-updates=ON"
//     (what it applies goes to a binary log of its own with the main's
//     transaction ids, so that a promoted standby can serve as a main),
//   "--gtid-domain-id={kStandbyLocalDomain}"
//     (what an administrator writes on the standby itself takes ids of a
//     domain of its own, never the next ones of the main's stream, which
//     strict mode would then refuse),
//   "--binlog-expire-logs-seconds={}",
//   "--relay-log=kestavion-relay", "--skip-slave-start"
//     (names of its own; the replica threads start only when asked, after
//     what the relay log holds beyond the applied position was applied:
//     database/relay_drain.h. The relay log is never thrown away at a start,
//     as relay-log recovery would: it may hold the main's last acknowledged
//     commits alone),
//   "--read-only=ON" (only replication and administrators write),
//   "--rpl-semi-sync-slave-enabled=ON" (it acknowledges the main's commits).
// It listens on the loopback address alone. Every other argument stays.
std::vector<std::string> with_standby_replication(std::vector<std::string> production_args,
                                                  const StandbyReplication& repl);

// A GTID position as the server writes it: "domain-server-sequence" items
// separated by commas (empty: none).
bool is_gtid_position(std::string_view text);

// Reads the dump's position line ("-- SET GLOBAL gtid_slave_pos='...';",
// written by --gtid --master-data=2) out of the dump as it streams past, a
// piece at a time, keeping no more than one short line.
class DumpPositionScanner {
 public:
  void feed(std::string_view piece);
  // The position, once its line has gone past whole.
  const std::optional<std::string>& position() const { return position_; }

 private:
  void line_done();
  std::string line_;
  bool skipping_ = false;  // the current line is too long to be the one
  std::optional<std::string> position_;
};

// Where the standby replicates from and how it checks the main.
struct ChangeMasterRequest {
  std::string host;  // the main's IPv4 address
  std::uint16_t port = 0;
  std::string account;
  std::string password;  // secret: the SQL goes to the client on standard input only
  std::string ca_file;   // the pinned authority, a file of the installation
  std::string gtid_position;
};
// "STOP SLAVE; RESET SLAVE ALL; SET GLOBAL gtid_slave_pos = '{}';
// CHANGE MASTER TO MASTER_HOST=..., MASTER_PORT=..., MASTER_USER=...,
// MASTER_PASSWORD=..., MASTER_USE_GTID=slave_pos, MASTER_SSL=1,
// MASTER_SSL_CA=..., MASTER_SSL_VERIFY_SERVER_CERT=1,
// MASTER_CONNECT_RETRY=10; START SLAVE;" — every value checked (the host a
// plain IPv4 address, the account of its form, the password plain, the port
// not 0, the position of its form, the file name without line ends) and
// quoted as an SQL string.
std::expected<std::string, std::string> change_master_sql(const ChangeMasterRequest& request);
// The same link given new settings and resuming where it is (a standby whose
// main paired again): "STOP SLAVE; CHANGE MASTER TO ... (as above, with
// MASTER_USE_GTID=slave_pos); START SLAVE;", without RESET SLAVE ALL and
// without touching gtid_slave_pos; `gtid_position` is not used.
std::expected<std::string, std::string> relink_master_sql(const ChangeMasterRequest& request);

// The replica's state as SHOW ALL SLAVES STATUS gives it (the client's
// batch output: a heading line of column names, then one line per link;
// the default link, named "", is read).
struct ReplicaStatus {
  std::string io_running;   // "Yes", "No", "Connecting"
  std::string sql_running;  // "Yes", "No"
  unsigned last_io_errno = 0;
  std::string last_io_error;
  unsigned last_sql_errno = 0;
  std::string last_sql_error;
  std::optional<std::uint64_t> seconds_behind;  // none while it does not replicate
  std::string gtid_io_pos;
  std::string sql_state;  // Slave_SQL_Running_State: what the applier does now
};
// nullopt: no replication link is set up (or the output is not a status).
std::optional<ReplicaStatus> parse_replica_status(std::string_view output);
std::string replica_status_query();

enum class ReplicaHealth {
  healthy,     // both threads run
  connecting,  // the IO thread tries to reach the main, no error yet
  stopped,     // a thread is stopped without an error (stopped by hand)
  error,       // a thread stopped on an error
};
ReplicaHealth replica_health(const ReplicaStatus& status);
// One line for the log, --status and --diagnose: "replicating (N s behind)",
// "stopped: {error}", ... (never a password: the server's texts name none).
std::string replica_health_text(const ReplicaStatus& status);

// --- the main's side while it runs --------------------------------------------

// Semi-synchronous replication as the main's server reports it.
struct SemiSyncStatus {
  bool on = false;       // Rpl_semi_sync_master_status: commits wait for an acknowledgement
  unsigned clients = 0;  // Rpl_semi_sync_master_clients: standbys connected that acknowledge
};
// "SHOW GLOBAL STATUS" of those two values, and the server's
// rpl_semi_sync_master_enabled.
std::string semisync_status_query();
// From the client's batch output without column names ("name<TAB>value"
// lines); nullopt when the status is not there or the server runs without
// semi-sync as a main (started before the pairing).
std::optional<SemiSyncStatus> parse_semisync_status(std::string_view output);
// Protected: semi-sync is on and a standby acknowledges. Otherwise a commit
// goes on without the standby (after the time-out when none answers).
bool is_protected(const SemiSyncStatus& status);
// "protected" / "not protected (the standby is not connected: ...)".
std::string semisync_text(const SemiSyncStatus& status);

// Whether a replica that does not run is started again by the monitor
// (START SLAVE): a stopped thread, or a receiving thread that gave up on the
// main; never an applying thread stopped on an error (that needs a person:
// starting it again would apply past the row it could not).
bool replica_restartable(const ReplicaStatus& status);

// Whether the applier has applied everything the relay log holds and waits
// for more (its thread runs, no error, the server's own words for that state).
bool relay_log_applied(const ReplicaStatus& status);
// Whether the replica's IO thread is logged in to the main right now.
bool main_answers_replica(const ReplicaStatus& status);

}  // namespace kv
