/*
 * Connects the supervision code to the functions that really start, probe and stop the servers.
 * RealServices mostly hands its arguments on, turning stop tokens into the cancel option of a
 * start. The Services versions of the replication calls are defaults for a till without a replica.
 * The health monitor reaches the servers through this interface, so its decisions do not depend on
 * how a server is started or asked.
 */
#include "supervision/services.h"

#include "database/relay_drain.h"
#include "database/schema.h"
#include "platform/net.h"

namespace kv {

std::expected<RunningDatabase, DatabaseStartError> RealServices::start_database(const Installation& inst,
                                                                                std::stop_token stop) {
  StartOptions o;
  o.cancel = std::move(stop);
  return start_mariadb(inst, o);
}

bool RealServices::init_database(const Installation& inst, std::uint16_t db_port) {
  // The kv:: is needed: without it the name would find this member function first, and the call
  // would recurse without end.
  return kv::init_database(inst, db_port);
}

std::expected<platform::Process, PhpStartError> RealServices::start_php(const Installation& inst,
                                                                        std::uint16_t php_port, std::uint16_t db_port,
                                                                        std::stop_token stop) {
  PhpLaunchOptions o;
  o.cancel = std::move(stop);
  return start_php_with_retries(inst, php_port, db_port, o);
}

namespace {
bool connects(std::uint16_t port, std::chrono::milliseconds limit) {
  return platform::TcpStream::connect({platform::Ipv4::loopback(), port}, limit).has_value();
}
}  // namespace

// Both ports are tried before the slower HTTP question, which is asked only if PHP accepted a
// connection. A stop request makes http_ready return false, so `php_answers` may be false for a
// healthy PHP; a caller has to test its stop token before it trusts the findings. For port 0 the
// PHP findings mean nothing, and the monitor replaces them.
CycleFindings RealServices::probe(std::uint16_t php_port, std::uint16_t db_port, const ProbeLimits& limits,
                                  const std::stop_token& stop) {
  CycleFindings f;
  f.php_connects = connects(php_port, limits.connect);
  f.db_connects = connects(db_port, limits.connect);
  if (f.php_connects) f.php_answers = http_ready(php_port, limits.http_budget, limits.http, stop);
  return f;
}

// The same empty look that RealServices gives for role none, for which decide_replication neither
// logs nor restarts anything.
ReplicationLook Services::probe_replication(const Installation&, std::uint16_t) { return {}; }

// An error rather than a silent success, so that a caller does not take the replica for restarted.
std::expected<void, std::string> Services::restart_replica(const Installation&, std::uint16_t) {
  return std::unexpected("this till has no replica");
}

std::expected<MoveOutcome, std::string> Services::follow_main_database(const Installation&, std::uint16_t,
                                                                       const std::string&, std::uint16_t) {
  return std::unexpected("this till has no replica");
}

std::expected<MoveOutcome, std::string> RealServices::follow_main_database(const Installation& inst,
                                                                           std::uint16_t db_port,
                                                                           const std::string& host,
                                                                           std::uint16_t main_db_port) {
  return move_replica_to(inst, db_port, host, main_db_port);
}

// The role comes from the installation's files and settings, so a till without replication is done
// before any client is needed. With a role but no client, the look keeps the role and carries the
// reason in `unreadable`; the monitor then logs that the status cannot be read, once, instead of
// taking the till for one without replication.
ReplicationLook RealServices::probe_replication(const Installation& inst, std::uint16_t db_port) {
  const ReplicationRole role = replication_role_of(inst.root, inst.settings.values);
  if (role == ReplicationRole::none) return {};
  const auto& client = inst.tool(ToolKind::client);
  if (!client) {
    ReplicationLook look;
    look.role = role;
    look.unreadable = "no MariaDB client";
    return look;
  }
  return look_at_replication(role, *client, db_port, inst.root_password());
}

std::expected<void, std::string> RealServices::restart_replica(const Installation& inst, std::uint16_t db_port) {
  return restart_standby_replication(inst, db_port);
}

std::expected<BackupDone, BackupFailure> RealServices::back_up(const BackupJob& job, std::stop_token stop) {
  return make_backup(job, std::move(stop));
}

// Defined on the base class and works on the record alone; the installation is not used.
void Services::stop_php(ServerRecord& record, const Installation&) { stop_php_service(record); }

ShutdownOutcome RealServices::stop(ServerRecord& record, const Installation& inst, const ShutdownOptions& options) {
  return shutdown_services(record, inst, options);
}

void RealServices::end_leftovers(const Installation& inst, const CleanupOptions& options) {
  kill_stale_mariadb(inst.root, options);
  kill_stale_php(inst.root, {}, options);
}

std::unique_ptr<Services> real_services() { return std::make_unique<RealServices>(); }

}  // namespace kv
