// The one owner of a running installation.
//
// A Supervisor holds the installation lock for as long as it lives, owns the
// Services (services.h) that the start-up, the monitor and the backups work
// through, runs the start-up on a thread of its own and owns every
// background thread it leads to (health monitor, warm-up, discovery,
// backups), each a std::jthread with a stop token. stop() is the one ordered
// way down:
//   1. a stop is requested everywhere: the start-up ends between steps (its
//      waits are cut short, and what it launched is already recorded), the
//      monitor begins no recovery (one in flight ends with what it launched
//      recorded or stopped), warm-up, discovery and the pair watch end;
//      a backup under way ends (its unfinished file removed);
//   2. every thread is joined;
//   3. the services are stopped on the shared record (Services::stop: MariaDB
//      asked first, then both children ended, the Ports file and runtime
//      folder removed);
//   4. last, whatever server of this installation still runs is ended
//      (Services::end_leftovers).
// A paired main that hears, while it serves, that a main of a higher
// generation took over stands down (stand_down): PHP is stopped through the
// same record, the window shows the fenced screen, and the start-up's end
// becomes `fenced`.
// A start-up that ended without a usable application may be run again
// (retry()): the same ordered stop winds down what that attempt started, then
// a new attempt runs on the same installation, under the same lock.
// The shells are views over it: they show its stages and decide when to stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "database/process_cleanup.h"
#include "foundation/disk_space.h"
#include "foundation/installation.h"
#include "foundation/server_state.h"
#include "platform/instance_lock.h"
#include "supervision/backup_schedule.h"
#include "supervision/fencing.h"
#include "supervision/health_monitor.h"
#include "supervision/services.h"
#include "supervision/standby_till.h"
#include "supervision/startup_sequence.h"

namespace kv {

struct SupervisorOptions {
  StartupTimings timings;
  HealthTimings health;
  ShutdownOptions shutdown;
  CleanupOptions cleanup;
  BackupTimings backup;
  // When the monitor calls a disk's free space low.
  SpaceThresholds disk_space;
  // A paired main's pair watch (see fencing.h), and a standby's
  // (standby_till.h).
  PairWatchSetup pair_watch;
  // The installation's settings as the caller has read them already: the
  // first attempt starts from them instead of reading the file again (a
  // retry reads it anew: it may have been mended meanwhile).
  std::optional<InstallSettings> settings;
};

// Another process owns this installation.
struct AlreadyRunning {
  std::optional<std::string> address;  // from its Ports file, when readable
  bool standby = false;                // its Ports file names no PHP of its own
};
// "Kestavion already runs for this installation (at {address})." ("(as a
// standby till)" for a standby, which serves no application of its own).
std::string already_running_message(const AlreadyRunning& r);
// The name under which the owner of an installation takes stop requests from
// other processes (see platform/signals.h).
std::string stop_request_name(const Path& install_root);

class Supervisor final : private StartupHost {
 public:
  // Takes the installation lock. A lock that cannot be had for another reason
  // than another owner (an unwritable folder) does not stop the start: the
  // preflight then reports what is wrong.
  static std::expected<std::unique_ptr<Supervisor>, AlreadyRunning> open(
      const Path& install_root, std::unique_ptr<Services> services = real_services(), SupervisorOptions options = {});
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs the start-up on a thread of its own, reporting to `view` (which must
  // outlive the supervisor's stop). False when the thread could not be
  // created (logged).
  bool start(StartupView& view);
  // How the start-up ended; nullopt while it runs (or before start()).
  std::optional<StartupEnd> startup_end() const;
  // Waits at most `limit` for the start-up's end.
  std::optional<StartupEnd> wait_startup_end(std::chrono::milliseconds limit) const;

  // Any thread, never blocks for long: after a start-up that ended failed or
  // not ready, winds down what it started (the ordered stop, the lock kept)
  // and runs the start-up again, reporting to the same view. False when
  // there is nothing to retry: it still runs, it ended ready or cancelled,
  // or a stop was asked for.
  bool retry();
  // How many attempts have begun (1 after start(), 2 after one retry...).
  int attempts() const;

  // Cheap, any thread: asks everything to wind down; stop() does the rest.
  void request_stop();
  // The ordered stop (see above). Idempotent; never from a thread the
  // supervisor owns.
  void stop();

  const ServerStateHolder& state() const { return state_; }
  // The installation's secrets as far as they are known (the root password
  // once the settings were read): texts never to show or copy.
  std::vector<std::string> secrets() const;
  const Path& install_root() const { return root_; }

 private:
  Supervisor(Path root, platform::InstanceLock lock, std::unique_ptr<Services> services, SupervisorOptions options);
  // What the start-up asks of its owner (startup_sequence.h).
  void keep_installation(std::shared_ptr<const Installation> inst) override;
  DiscoveryStart start_discovery(const Installation& inst, std::uint16_t php_port) override;
  bool start_warmup(const Installation& inst, std::uint16_t php_port) override;
  bool start_health_monitor(std::shared_ptr<const Installation> inst, std::uint16_t php_port,
                            std::uint16_t db_port) override;
  PairCheck check_pairing(const Installation& inst, std::uint16_t db_port) override;
  MainFound find_main(std::shared_ptr<const Installation> inst, std::uint16_t db_port,
                      const std::stop_token& stop) override;
  void main_window_shows(const std::string& address) override;
  // Keeps the thread `make` returns; false when it could not be created
  // (logged). Nothing new starts once a stop was asked for.
  template <typename Make>
  bool keep_thread(Make&& make, const char* what);
  // Starts one attempt's thread; the caller holds m_. `wind_down_first`: the
  // previous attempt's threads and services are stopped on that thread first.
  bool launch_attempt(bool wind_down_first);
  // Steps 2 (background threads) to 4 of the ordered stop.
  void wind_down();
  // After a ready start, on the start-up's thread: waits until the pair
  // watch hears a main that took over (then stands down) or a stop is asked for.
  void watch_for_fencing(const std::stop_token& stop);
  // A serving main that was fenced stops taking sales: every background
  // thread ends (the monitor would start PHP again), PHP is stopped, the
  // database stays up until the ordered stop; the view shows the fenced
  // screen and the start counts as failed.
  void stand_down(const Fencing& fencing);

  const Path root_;
  platform::InstanceLock lock_;
  const std::unique_ptr<Services> services_;
  SupervisorOptions options_;
  ServerStateHolder state_;

  mutable std::mutex m_;
  mutable std::condition_variable_any ended_cv_;
  std::optional<StartupEnd> end_;
  std::shared_ptr<const Installation> installation_;
  std::vector<std::jthread> threads_;  // monitor, warm-up, discovery, backups, pair watch
  std::shared_ptr<PairGuard> pair_guard_;  // the current attempt's, while a pair watch runs
  std::shared_ptr<StandbyGuard> standby_guard_;  // the same on a standby
  StartupView* view_ = nullptr;
  std::stop_source attempt_stop_;  // the current attempt's
  int attempts_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  std::jthread startup_;
};

}  // namespace kv
