// Keeps MariaDB and PHP alive while the program runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "foundation/child_process.h"
#include "foundation/install_layout.h"
#include "foundation/server_state.h"
#include "supervision/http_ready.h"

namespace kv {

struct StartedDatabase {
  ChildProcess child;
  std::uint16_t port = 0;
};

// How the monitor starts the services again (the real launchers in the
// program, scripted ones in tests).
struct ServiceLaunchers {
  std::function<std::expected<StartedDatabase, std::string>(const Path& root)> start_database;
  std::function<std::expected<ChildProcess, std::string>(const Path& root, std::uint16_t php_port,
                                                         std::uint16_t db_port)>
      start_php;
};

struct HealthTimings {
  std::chrono::milliseconds initial_delay{10000};
  std::chrono::milliseconds cycle{30000};
  std::chrono::milliseconds after_db_recovery{5000};
  std::chrono::milliseconds connect{500};
  std::chrono::milliseconds http_budget{2000};
  HttpProbeTimings http;
};

// What one cycle found, and what it means.
struct CycleFindings {
  bool php_connects = false;
  bool db_connects = false;
  bool php_answers = false;  // the HTTP probe (run only when PHP connects)
};
enum class CycleAction { recover_database, healthy, warn_php, recover_php };
// The decision rule; `php_failures` is updated (saturating at 255).
CycleAction decide_cycle(const CycleFindings& f, std::uint8_t& php_failures);

class HealthMonitor {
 public:
  HealthMonitor(Path install_root, ServerStateHolder state, std::uint16_t php_port, std::uint16_t db_port,
                ServiceLaunchers launchers, HealthTimings timings = {});
  // One supervision cycle without its sleeps (tests drive this directly).
  CycleAction run_cycle();
  // The endless loop: the initial delay, then a cycle every interval.
  [[noreturn]] void run();
  std::uint16_t current_db_port() const { return db_port_; }
  std::uint8_t php_failures() const { return php_failures_; }

 private:
  void recover_database();
  void recover_php();
  Path root_;
  ServerStateHolder state_;
  std::uint16_t php_port_;
  std::uint16_t db_port_;
  ServiceLaunchers launchers_;
  HealthTimings t_;
  std::uint8_t php_failures_ = 0;
};

// Starts the monitor on a detached thread and returns at once.
void start_health_monitor(const Path& install_root, ServerStateHolder state, std::uint16_t php_port,
                          std::uint16_t db_port, ServiceLaunchers launchers, HealthTimings timings = {});

}  // namespace kv
