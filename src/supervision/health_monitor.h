// Keeps MariaDB and PHP alive while the program runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "foundation/disk_space.h"
#include "foundation/installation.h"
#include "foundation/server_state.h"
#include "supervision/http_ready.h"
#include "supervision/replication_watch.h"
#include "supervision/services.h"

namespace kv {

struct HealthTimings {
  std::chrono::milliseconds initial_delay{10000};
  std::chrono::milliseconds cycle{30000};
  std::chrono::milliseconds after_db_recovery{5000};
  std::chrono::milliseconds connect{500};
  // How often the recorded children are checked for having ended: a child
  // that has exited is recovered at once, not at the next cycle.
  std::chrono::milliseconds exit_watch{250};
  // A service that keeps dying is restarted on its exit at most this often
  // (the regular cycle still runs in between).
  std::chrono::milliseconds exit_restart_gap{5000};
  std::chrono::milliseconds http_budget{2000};
  HttpProbeTimings http;
  // A standby's stopped replica is started again at most this often.
  std::chrono::milliseconds replica_restart_gap{60000};
};

// What one cycle's probe (Services::probe) found means.
enum class CycleAction { recover_database, healthy, warn_php, recover_php, stopped };
// The decision rule; `php_failures` is updated (saturating at 255).
CycleAction decide_cycle(const CycleFindings& f, std::uint8_t& php_failures);

// Looks at the services and starts them again through `services` (which
// must outlive the monitor). A stop request reaches a start through its
// token: a recovery in flight then ends without leaving a server unrecorded.
class HealthMonitor {
 public:
  // `php_port` 0: this till runs no PHP (a standby), only its database is
  // looked after.
  // `disks`: the free space watched at the start and with every cycle (a
  // warning line once per crossing into low space); none: not watched.
  HealthMonitor(std::shared_ptr<const Installation> installation, ServerStateHolder state, Services& services,
                std::uint16_t php_port, std::uint16_t db_port, HealthTimings timings = {},
                std::optional<SpaceWatch> disks = std::nullopt);
  // One supervision cycle without its sleeps (tests drive this directly).
  // Nothing is started once a stop was requested.
  CycleAction run_cycle(const std::stop_token& stop = {});
  // Recovers a recorded child that has ended; what it did (healthy: nothing).
  CycleAction check_exited(const std::stop_token& stop = {});
  // The loop until a stop request: the initial delay, then a cycle every
  // interval, the children's exits watched in between.
  void run(const std::stop_token& stop);
  // One look at the watched disks; the lines written.
  std::vector<std::string> check_disks();
  std::uint16_t current_db_port() const { return db_port_; }
  std::uint8_t php_failures() const { return php_failures_; }

 private:
  void recover_database(const std::stop_token& stop);
  void recover_php(const std::stop_token& stop);
  // A look at replication (while the database answers): changes logged once,
  // a stopped replica started again.
  void watch_replication(const std::stop_token& stop);
  // Waits `d`, recovering exited children meanwhile; false on a stop request.
  bool watch_for(std::chrono::milliseconds d, const std::stop_token& stop);
  std::shared_ptr<const Installation> inst_;
  Path root_;
  ServerStateHolder state_;
  Services& services_;
  std::uint16_t php_port_;
  std::uint16_t db_port_;
  HealthTimings t_;
  std::uint8_t php_failures_ = 0;
  std::optional<SpaceWatch> disks_;
  ReplicationMemory replication_;
  std::optional<std::chrono::steady_clock::time_point> last_db_exit_restart_;
  std::optional<std::chrono::steady_clock::time_point> last_php_exit_restart_;
};

// Starts the monitor on a thread of its own (stopped and joined when
// destroyed). Throws std::system_error when no thread can be created.
std::jthread start_health_monitor(std::shared_ptr<const Installation> installation, ServerStateHolder state,
                                  Services& services, std::uint16_t php_port, std::uint16_t db_port,
                                  HealthTimings timings = {}, std::optional<SpaceWatch> disks = std::nullopt);

}  // namespace kv
