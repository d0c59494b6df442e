/*
 * Restarts the local MariaDB or PHP server when it has died or stopped answering. One thread
 * alternates between waits, cut into short slices that look for recorded children that have
 * exited, and cycles that probe both ports and pick one action. Both ways end in the same two
 * recovery routines, which replace the child in the shared server record while they hold its lock.
 * A database that comes back on another port makes a running PHP stale, so PHP is then restarted
 * too. Stop requests are tested again after the slow steps, so that a shutdown does not meet a
 * newly started server.
 */
#include "supervision/health_monitor.h"

#include <algorithm>
#include <thread>

#include "foundation/child_process.h"
#include "foundation/ports.h"
#include "foundation/server_log.h"
#include "foundation/stop_wait.h"
#include "platform/system.h"

namespace kv {

// The database is judged first, and while it is down the PHP count stays as it is. A PHP that
// accepts connections but gives no good HTTP answer counts as failed too. Starting from 0, three
// failed cycles give warn, warn, recover (counts 1, 2, 3); after that each failed cycle asks for
// recovery until the count is set back to 0.
CycleAction decide_cycle(const CycleFindings& f, std::uint8_t& php_failures) {
  if (!f.db_connects) return CycleAction::recover_database;
  if (f.php_connects && f.php_answers) {
    php_failures = 0;
    return CycleAction::healthy;
  }
  // Stopping at 255 keeps the 8-bit count from wrapping to 0, which would turn recovery back into
  // warnings.
  if (php_failures < 255) ++php_failures;
  return php_failures < 3 ? CycleAction::warn_php : CycleAction::recover_php;
}

HealthMonitor::HealthMonitor(std::shared_ptr<const Installation> installation, ServerStateHolder state,
                             Services& services, std::uint16_t php_port, std::uint16_t db_port, HealthTimings timings,
                             std::optional<SpaceWatch> disks)
    : inst_(std::move(installation)),
      root_(inst_->root),
      state_(std::move(state)),
      services_(services),
      php_port_(php_port),
      db_port_(db_port),
      t_(timings),
      disks_(std::move(disks)) {}

std::vector<std::string> HealthMonitor::check_disks() { return disks_ ? disks_->check() : std::vector<std::string>{}; }

CycleAction HealthMonitor::run_cycle(const std::stop_token& stop) {
  if (stop.stop_requested()) return CycleAction::stopped;
  CycleFindings f = services_.probe(php_port_, db_port_, {t_.connect, t_.http_budget, t_.http}, stop);
  // A stop can cut the HTTP probe short, which then looks like a PHP failure, so the findings are
  // dropped before they are counted or acted on.
  if (stop.stop_requested()) return CycleAction::stopped;
  // A standby runs no PHP of its own: there is none to look after.
  if (php_port_ == 0) f.php_connects = f.php_answers = true;
  const CycleAction action = decide_cycle(f, php_failures_);
  // Comes before the action and only when the database answered, so a database about to be
  // restarted is not asked about replication.
  if (f.db_connects) watch_replication(stop);
  switch (action) {
    case CycleAction::recover_database:
      recover_database(stop);
      break;
    case CycleAction::healthy:
    case CycleAction::stopped:
      break;
    case CycleAction::warn_php:
      append_server_log(root_, "PHP health check failed (" + std::to_string(php_failures_) +
                                   "/3) - waiting before restart");
      break;
    case CycleAction::recover_php:
      recover_php(stop);
      break;
  }
  return action;
}

// The lock is held only while the children are asked, because the recovery routines take it
// themselves. An ended child whose restart gap has not passed also gives healthy; it stays in the
// record and is found again on a later look.
CycleAction HealthMonitor::check_exited(const std::stop_token& stop) {
  bool db_gone = false, php_gone = false;
  {
    auto g = state_->lock();
    if (g.broken()) return CycleAction::healthy;
    auto ended = [](std::optional<platform::Process>& c) {
      if (!c) return false;
      auto st = c->try_wait();
      return st && st->has_value();
    };
    db_gone = ended(g->db_child);
    php_gone = ended(g->php_child);
  }
  if (stop.stop_requested()) return CycleAction::stopped;
  const auto now = platform::mono_now();
  // The time is noted before the attempt, so a failed restart uses up the gap too. With a gap of 5
  // s, a child restarted at 0 s that dies at 2 s is left alone here until a look at 5 s or later.
  auto may_restart = [&](std::optional<std::chrono::steady_clock::time_point>& last) {
    if (last && now - *last < t_.exit_restart_gap) return false;
    last = now;
    return true;
  };
  if (db_gone && may_restart(last_db_exit_restart_)) {
    recover_database(stop);
    return CycleAction::recover_database;
  }
  // PHP waits while the database is gone, even if only the gap holds the database back, since PHP
  // is started with a database port that the recovery may change.
  if (php_gone && !db_gone && may_restart(last_php_exit_restart_)) {
    recover_php(stop);
    return CycleAction::recover_php;
  }
  return CycleAction::healthy;
}

// Holds the record's lock to the end, a restart of PHP included. When the start fails, the record
// is left without a database child, so check_exited has nothing to find and the retry comes from
// the next cycle's probe.
void HealthMonitor::recover_database(const std::stop_token& stop) {
  if (stop.stop_requested()) return;
  log_and_echo_err(root_, "MariaDB down — attempting restart...");
  auto g = state_->lock();
  // A stop that began while this waited for the record: nothing starts.
  if (g.broken() || stop.stop_requested()) return;
  ServerRecord& r = g.record();
  if (r.db_child) {
    (void)end_child(*r.db_child);
    r.db_child.reset();
  }
  auto started = services_.start_database(*inst_, stop);
  if (!started) {
    if (!stop.stop_requested()) append_server_log(root_, "MariaDB recovery FAILED: " + started.error().message());
    return;
  }
  // Kept before the record is overwritten: started again on 3307 after 3307, PHP can stay; on 3308
  // it must be restarted, as it was given the old port.
  const std::uint16_t old_port = r.db_port;
  const std::uint16_t new_port = started->port;
  r.db_child = std::move(started->child);
  r.db_port = new_port;
  db_port_ = new_port;
  save_port_memo(root_, "db", new_port);
  append_server_log(root_, "MariaDB recovered on port " + std::to_string(new_port));
  if (new_port == old_port || php_port_ == 0 || stop.stop_requested()) return;
  append_server_log(root_, "DB port changed — restarting PHP...");
  if (r.php_child) {
    (void)end_child(*r.php_child);
    r.php_child.reset();
  }
  auto php = services_.start_php(*inst_, php_port_, new_port, stop);
  if (php) {
    r.php_child = std::move(*php);
    append_server_log(root_, "PHP restarted with new DB port");
  } else if (!stop.stop_requested()) {
    append_server_log(root_, "PHP restart FAILED: " + php.error().text);
  }
}

void HealthMonitor::watch_replication(const std::stop_token& stop) {
  const ReplicationLook look = services_.probe_replication(*inst_, db_port_);
  if (stop.stop_requested()) return;
  const ReplicationStep step = decide_replication(look, replication_, platform::mono_now(), t_.replica_restart_gap);
  if (step.log_line) append_server_log(root_, *step.log_line);
  if (!step.restart_replica || stop.stop_requested()) return;
  auto started = services_.restart_replica(*inst_, db_port_);
  if (started) {
    replication_.restart_failure.clear();
  } else if (started.error() != replication_.restart_failure) {
    replication_.restart_failure = started.error();
    append_server_log(root_, "Standby: replication could not be started again (" + started.error() + ")");
  }
}

// Only a successful start sets the failure count back to 0. After a failed one at count 3, the
// next cycle without an answer counts 4 and tries again without new warnings.
void HealthMonitor::recover_php(const std::stop_token& stop) {
  if (stop.stop_requested()) return;
  log_and_echo_err(root_, "PHP down — attempting restart...");
  auto g = state_->lock();
  if (g.broken() || stop.stop_requested()) return;
  ServerRecord& r = g.record();
  if (r.php_child) (void)end_child(*r.php_child);
  auto php = services_.start_php(*inst_, php_port_, r.db_port, stop);
  if (php) {
    r.php_child = std::move(*php);
    php_failures_ = 0;
    append_server_log(root_, "PHP recovered");
  } else if (!stop.stop_requested()) {
    r.php_child.reset();
    append_server_log(root_, "PHP recovery FAILED: " + php.error().text);
  }
}

// The end is fixed at the start, so time spent on a recovery counts as waiting. With a 250 ms exit
// watch, a wait of 600 ms is cut into about 250, 250 and 100.
bool HealthMonitor::watch_for(std::chrono::milliseconds d, const std::stop_token& stop) {
  const auto end = platform::mono_now() + d;
  for (;;) {
    const auto now = platform::mono_now();
    if (now >= end) return !stop.stop_requested();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    if (!pause_unless_stopped(stop, std::min(left, t_.exit_watch))) return false;
    if (check_exited(stop) == CycleAction::stopped) return false;
  }
}

void HealthMonitor::run(const std::stop_token& stop) {
  (void)check_disks();
  if (!watch_for(t_.initial_delay, stop)) return;
  for (;;) {
    // The first cycle follows both waits, so with the default timings it comes about 40 s after
    // the start (10 s and then 30 s).
    if (!watch_for(t_.cycle, stop)) return;
    const CycleAction a = run_cycle(stop);
    if (a == CycleAction::stopped) return;
    (void)check_disks();
    if (a == CycleAction::recover_database && !pause_unless_stopped(stop, t_.after_db_recovery)) return;
  }
}

std::jthread start_health_monitor(std::shared_ptr<const Installation> installation, ServerStateHolder state,
                                  Services& services, std::uint16_t php_port, std::uint16_t db_port,
                                  HealthTimings timings, std::optional<SpaceWatch> disks) {
  return std::jthread([m = HealthMonitor(std::move(installation), std::move(state), services, php_port, db_port,
                                         timings, std::move(disks))](std::stop_token stop) mutable { m.run(stop); });
}

}  // namespace kv
