// Keeps MariaDB and PHP alive while the program runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "foundation/child_process.h"
#include "foundation/disk_space.h"
#include "foundation/install_layout.h"
#include "foundation/server_state.h"
#include "supervision/http_ready.h"

namespace kv {

struct StartedDatabase {
  ChildProcess child;
  std::uint16_t port = 0;
};

// How the monitor starts the services again (the real launchers in the
// program, scripted ones in tests). A stop request reaches them through the
// token: a recovery in flight then ends without leaving a server unrecorded.
struct ServiceLaunchers {
  std::function<std::expected<StartedDatabase, std::string>(std::stop_token)> start_database;
  std::function<std::expected<ChildProcess, std::string>(std::uint16_t php_port, std::uint16_t db_port,
                                                         std::stop_token)>
      start_php;
};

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
};

// What one cycle found, and what it means.
struct CycleFindings {
  bool php_connects = false;
  bool db_connects = false;
  bool php_answers = false;  // the HTTP probe (run only when PHP connects)
};
enum class CycleAction { recover_database, healthy, warn_php, recover_php, stopped };
// The decision rule; `php_failures` is updated (saturating at 255).
CycleAction decide_cycle(const CycleFindings& f, std::uint8_t& php_failures);

class HealthMonitor {
 public:
  // `disks`: the free space watched at the start and with every cycle (a
  // warning line once per crossing into low space); none: not watched.
  HealthMonitor(Path install_root, ServerStateHolder state, std::uint16_t php_port, std::uint16_t db_port,
                ServiceLaunchers launchers, HealthTimings timings = {}, std::optional<SpaceWatch> disks = std::nullopt);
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
  // Waits `d`, recovering exited children meanwhile; false on a stop request.
  bool watch_for(std::chrono::milliseconds d, const std::stop_token& stop);
  Path root_;
  ServerStateHolder state_;
  std::uint16_t php_port_;
  std::uint16_t db_port_;
  ServiceLaunchers launchers_;
  HealthTimings t_;
  std::uint8_t php_failures_ = 0;
  std::optional<SpaceWatch> disks_;
  std::optional<std::chrono::steady_clock::time_point> last_db_exit_restart_;
  std::optional<std::chrono::steady_clock::time_point> last_php_exit_restart_;
};

// Starts the monitor on a thread of its own (stopped and joined when
// destroyed). Throws std::system_error when no thread can be created.
std::jthread start_health_monitor(const Path& install_root, ServerStateHolder state, std::uint16_t php_port,
                                  std::uint16_t db_port, ServiceLaunchers launchers, HealthTimings timings = {},
                                  std::optional<SpaceWatch> disks = std::nullopt);

}  // namespace kv
