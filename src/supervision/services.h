// The installation's two servers, MariaDB and PHP, as the start-up, the
// health monitor and the backup schedule use them: started, probed, backed
// up and stopped. The supervisor owns the one instance (real_services() in
// the program, a scripted one in tests) and hands it down by reference.
//
// The installation a call works on is the start's one Installation, read
// once and shared as std::shared_ptr<const Installation> by whoever keeps it
// between calls (the supervisor, the monitor, the backup schedule); a call
// gets it by const reference and never copies it. Failures come back typed;
// their texts are made by whoever reports them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>

#include "appserver/php_launcher.h"
#include "database/backup.h"
#include "database/mariadb_lifecycle.h"
#include "database/process_cleanup.h"
#include "database/replication_look.h"
#include "database/standby_follow.h"
#include "foundation/installation.h"
#include "foundation/server_state.h"
#include "platform/process.h"
#include "supervision/http_ready.h"

namespace kv {

// What one probe of the running services finds.
struct CycleFindings {
  bool php_connects = false;
  bool db_connects = false;
  bool php_answers = false;  // the HTTP probe (run only when PHP connects)
};
struct ProbeLimits {
  std::chrono::milliseconds connect{500};      // each port's connection attempt
  std::chrono::milliseconds http_budget{2000}; // the HTTP probe's
  HttpProbeTimings http;
};

class Services {
 public:
  virtual ~Services() = default;

  // --- start. A stop request reaches each start through its token: the
  // start then ends early, without leaving a server it launched running.
  // MariaDB, with its attempts, first run and password checks.
  virtual std::expected<RunningDatabase, DatabaseStartError> start_database(const Installation& inst,
                                                                            std::stop_token stop) = 0;
  // The application's schema on the running database; false when it could
  // not be made ready.
  virtual bool init_database(const Installation& inst, std::uint16_t db_port) = 0;
  // PHP's web server over the application, with its attempts.
  virtual std::expected<platform::Process, PhpStartError> start_php(const Installation& inst, std::uint16_t php_port,
                                                                    std::uint16_t db_port, std::stop_token stop) = 0;

  // --- probe: both ports, and PHP's answer when its port accepts.
  virtual CycleFindings probe(std::uint16_t php_port, std::uint16_t db_port, const ProbeLimits& limits,
                              const std::stop_token& stop) = 0;

  // --- back up the running database's databases.
  virtual std::expected<BackupDone, BackupFailure> back_up(const BackupJob& job, std::stop_token stop) = 0;

  // --- replication of the running database: one look (a till on its own:
  // role none, nothing read), and the start of a standby's stopped replica
  // (database/relay_drain.h: restart_standby_replication).
  // The defaults are those of a till that is never paired.
  virtual ReplicationLook probe_replication(const Installation& inst, std::uint16_t db_port);
  virtual std::expected<void, std::string> restart_replica(const Installation& inst, std::uint16_t db_port);
  // A standby's replica pointed at its main's database at host:main_db_port
  // (see database/standby_follow.h).
  virtual std::expected<MoveOutcome, std::string> follow_main_database(const Installation& inst, std::uint16_t db_port,
                                                                       const std::string& host,
                                                                       std::uint16_t main_db_port);

  // --- stop. The exit-time stop on the locked record: MariaDB asked first,
  // then both children ended, the runtime files removed; the record is left
  // without children.
  virtual ShutdownOutcome stop(ServerRecord& record, const Installation& inst, const ShutdownOptions& options) = 0;
  // PHP alone (the database keeps running): the child ended and the files
  // that name or serve it removed (stop_php_service).
  virtual void stop_php(ServerRecord& record, const Installation& inst);
  // Whatever server of this installation still runs outside the record (a
  // server the record never held, a broken record) is ended.
  virtual void end_leftovers(const Installation& inst, const CleanupOptions& options) = 0;
};

// The real services.
class RealServices : public Services {
 public:
  std::expected<RunningDatabase, DatabaseStartError> start_database(const Installation& inst,
                                                                    std::stop_token stop) override;
  bool init_database(const Installation& inst, std::uint16_t db_port) override;
  std::expected<platform::Process, PhpStartError> start_php(const Installation& inst, std::uint16_t php_port,
                                                            std::uint16_t db_port, std::stop_token stop) override;
  CycleFindings probe(std::uint16_t php_port, std::uint16_t db_port, const ProbeLimits& limits,
                      const std::stop_token& stop) override;
  std::expected<BackupDone, BackupFailure> back_up(const BackupJob& job, std::stop_token stop) override;
  ReplicationLook probe_replication(const Installation& inst, std::uint16_t db_port) override;
  std::expected<void, std::string> restart_replica(const Installation& inst, std::uint16_t db_port) override;
  std::expected<MoveOutcome, std::string> follow_main_database(const Installation& inst, std::uint16_t db_port,
                                                               const std::string& host,
                                                               std::uint16_t main_db_port) override;
  ShutdownOutcome stop(ServerRecord& record, const Installation& inst, const ShutdownOptions& options) override;
  void end_leftovers(const Installation& inst, const CleanupOptions& options) override;
};
std::unique_ptr<Services> real_services();

}  // namespace kv
