#include "supervision/health_monitor.h"

#include <thread>

#include "foundation/ports.h"
#include "foundation/server_log.h"
#include "platform/net.h"
#include "platform/system.h"

namespace kv {

CycleAction decide_cycle(const CycleFindings& f, std::uint8_t& php_failures) {
  if (!f.db_connects) return CycleAction::recover_database;
  if (f.php_connects && f.php_answers) {
    php_failures = 0;
    return CycleAction::healthy;
  }
  if (php_failures < 255) ++php_failures;
  return php_failures < 3 ? CycleAction::warn_php : CycleAction::recover_php;
}

HealthMonitor::HealthMonitor(Path install_root, ServerStateHolder state, std::uint16_t php_port,
                             std::uint16_t db_port, ServiceLaunchers launchers, HealthTimings timings)
    : root_(std::move(install_root)),
      state_(std::move(state)),
      php_port_(php_port),
      db_port_(db_port),
      launchers_(std::move(launchers)),
      t_(timings) {}

namespace {
bool connects(std::uint16_t port, std::chrono::milliseconds limit) {
  auto s = platform::TcpStream::connect({platform::Ipv4::loopback(), port}, limit);
  return s.has_value();
}

// Stops a recorded process: kill, then wait for its end. Outcomes are not
// reported.
void stop(ChildProcess& c) {
  (void)c.kill();
  (void)c.wait();
}
}  // namespace

CycleAction HealthMonitor::run_cycle() {
  CycleFindings f;
  f.php_connects = connects(php_port_, t_.connect);
  f.db_connects = connects(db_port_, t_.connect);
  if (f.php_connects) f.php_answers = http_ready(php_port_, t_.http_budget, t_.http);
  const CycleAction action = decide_cycle(f, php_failures_);
  switch (action) {
    case CycleAction::recover_database:
      recover_database();
      break;
    case CycleAction::healthy:
      break;
    case CycleAction::warn_php:
      append_server_log(root_, "PHP health check failed (" + std::to_string(php_failures_) +
                                   "/3) - waiting before restart");
      break;
    case CycleAction::recover_php:
      recover_php();
      break;
  }
  return action;
}

void HealthMonitor::recover_database() {
  log_and_echo_err(root_, "MariaDB down \xE2\x80\x94 attempting restart...");
  auto g = state_->lock();
  if (g.broken()) return;
  ServerRecord& r = g.record();
  if (r.db_child) {
    stop(*r.db_child);
    r.db_child.reset();
  }
  auto started = launchers_.start_database(root_);
  if (!started) {
    append_server_log(root_, "MariaDB recovery FAILED: " + started.error());
    return;
  }
  const std::uint16_t old_port = r.db_port;
  const std::uint16_t new_port = started->port;
  r.db_child = std::move(started->child);
  r.db_port = new_port;
  db_port_ = new_port;
  save_port_memo(root_, "db", new_port);
  append_server_log(root_, "MariaDB recovered on port " + std::to_string(new_port));
  if (new_port == old_port) return;
  append_server_log(root_, "DB port changed \xE2\x80\x94 restarting PHP...");
  if (r.php_child) {
    stop(*r.php_child);
    r.php_child.reset();
  }
  auto php = launchers_.start_php(root_, php_port_, new_port);
  if (php) {
    r.php_child = std::move(*php);
    append_server_log(root_, "PHP restarted with new DB port");
  } else {
    append_server_log(root_, "PHP restart FAILED: " + php.error());
  }
}

void HealthMonitor::recover_php() {
  log_and_echo_err(root_, "PHP down \xE2\x80\x94 attempting restart...");
  auto g = state_->lock();
  if (g.broken()) return;
  ServerRecord& r = g.record();
  if (r.php_child) stop(*r.php_child);
  auto php = launchers_.start_php(root_, php_port_, r.db_port);
  if (php) {
    r.php_child = std::move(*php);
    php_failures_ = 0;
    append_server_log(root_, "PHP recovered");
  } else {
    append_server_log(root_, "PHP recovery FAILED: " + php.error());
  }
}

void HealthMonitor::run() {
  platform::sleep_for(t_.initial_delay);
  for (;;) {
    platform::sleep_for(t_.cycle);
    if (run_cycle() == CycleAction::recover_database) platform::sleep_for(t_.after_db_recovery);
  }
}

void start_health_monitor(const Path& install_root, ServerStateHolder state, std::uint16_t php_port,
                          std::uint16_t db_port, ServiceLaunchers launchers, HealthTimings timings) {
  std::thread([m = HealthMonitor(install_root, std::move(state), php_port, db_port, std::move(launchers), timings)]() mutable {
    m.run();
  }).detach();
}

}  // namespace kv
