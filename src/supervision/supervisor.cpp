/*
 * Runs one installation from taking its lock to the ordered stop. The start-up sequence runs on
 * its own thread and calls back through the StartupHost methods, and the background threads it
 * asks for are collected in one list. m_ guards that list, the attempt's end, the installation,
 * the pair guards and the stop source; the record of the servers has a separate lock inside
 * state_. Background threads are joined with m_ released. A ready attempt stays on its thread to
 * listen for a fencing, while a failed one can be retried, which winds everything down before
 * starting again under the same installation lock.
 */
#include "supervision/supervisor.h"

#include <system_error>

#include "database/backup.h"
#include "database/pair_state.h"
#include "discovery/broadcaster.h"
#include "discovery/identity.h"
#include "foundation/ports_file.h"
#include "foundation/runtime_env.h"
#include "foundation/standby_settings.h"
#include "foundation/server_log.h"
#include "foundation/version.h"
#include "platform/secure_memory.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "supervision/warmup.h"

namespace kv {


std::string stop_request_name(const Path& install_root) { return "Kestavion-stop-" + installation_key(install_root); }

// An address takes precedence over the standby note, so at most one bracket appears. With neither
// known, the text is just "Kestavion already runs for this installation."
std::string already_running_message(const AlreadyRunning& r) {
  std::string s = "Kestavion already runs for this installation";
  if (r.address)
    s += " (at " + *r.address + ")";
  else if (r.standby)
    s += " (as a standby till)";
  return s + ".";
}

// Only a lock held by another owner refuses. Any other lock error is logged and the supervisor is
// built with an empty lock, so the start can go on to its preflight. The named stop request is
// registered after the refusal, so a second process that is turned away never listens under the
// owner's name.
std::expected<std::unique_ptr<Supervisor>, AlreadyRunning> Supervisor::open(const Path& install_root,
                                                                             std::unique_ptr<Services> services,
                                                                             SupervisorOptions options) {
  auto lock = take_installation_lock(install_root);
  if (!lock) {
    if (lock.error().kind == platform::InstanceLockError::held_elsewhere) {
      AlreadyRunning r;
      // An unreadable Ports file still gives a refusal, only without details. A PHP port of 0
      // marks a standby, which runs no PHP of its own.
      if (auto text = read_ports_file(install_root)) {
        r.address = address_from_ports_file(*text);
        const auto facts = parse_ports_file(*text);
        r.standby = facts && facts->php_port == 0;
      }
      return std::unexpected(r);
    }
    append_server_warning(install_root, "WARNING: installation lock unavailable: " + lock.error().detail);
  }
  // `--stop` from another process reaches the ordered stop as a termination
  // request.
  platform::accept_named_stop_requests(stop_request_name(install_root));
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Supervisor>(new Supervisor(install_root, lock ? std::move(*lock) : platform::InstanceLock{},
                                                    std::move(services), std::move(options)));
}

// The parameter root has been moved from by the time state_ is built, so state_ reads the member
// root_. That works because root_ is declared first in the class, and members are initialised in
// declaration order.
Supervisor::Supervisor(Path root, platform::InstanceLock lock, std::unique_ptr<Services> services,
                       SupervisorOptions options)
    : root_(std::move(root)),
      lock_(std::move(lock)),
      services_(services ? std::move(services) : real_services()),
      options_(std::move(options)),
      state_(make_server_state(root_)) {}

Supervisor::~Supervisor() { stop(); }

// make runs at once, on the calling thread and with m_ held: its lambda may capture locals by
// reference but must not lock m_. It may return an empty std::jthread when there is nothing to
// run; that is stored too, which is why joins elsewhere test joinable(). A true result therefore
// does not prove that a thread runs: callers look at what their lambda set.
template <typename Make>
bool Supervisor::keep_thread(Make&& make, const char* what) {
  std::lock_guard lk(m_);
  if (stopping_) return true;  // winding down: nothing new starts, and that is no failure
  try {
    threads_.push_back(make());
    return true;
  } catch (const std::system_error& e) {
    append_server_log(root_, std::string("FATAL: cannot create the ") + what + " thread: " + e.what());
    return false;
  }
}

void Supervisor::keep_installation(std::shared_ptr<const Installation> inst) {
  std::lock_guard g(m_);
  installation_ = std::move(inst);
}

// Runs on the start-up thread before PHP. Fencing already stored answers at once; otherwise the
// pair watch starts and the start waits up to first_listen for word of a takeover. Hearing nothing
// means the till serves, and watch_for_fencing goes on listening after a ready start. A missing
// pair state is the normal unpaired case and stays silent; another load error is logged and the
// till serves all the same.
PairCheck Supervisor::check_pairing(const Installation& inst, std::uint16_t db_port) {
  if (standby_settings_from(inst.settings.values, 1).role != TillRole::main) return {};
  auto state = load_pair_state(root_);
  if (!state) {
    if (state.error() != PairStateProblem::missing)
      append_server_warning(root_, "[pairing] WARNING: " + replication_files::pair_state(root_).string() +
                                       " cannot be read or is damaged; this main till cannot learn whether its "
                                       "standby took over");
    return {};
  }
  platform::WipeOnExit wipe{&state->pair_key};
  if (state->fenced) return {PairCheck::Kind::fenced, fenced_message(*state->fenced)};
  std::shared_ptr<PairGuard> guard;
  std::optional<PairWatchAbsent> absent;
  const bool created = keep_thread(
      [&] {
        auto running = start_main_pair_watch(root_, *state, options_.pair_watch);
        if (!running) {
          absent = running.error();
          return std::jthread();
        }
        guard = running->guard;
        return std::move(running->thread);
      },
      "pair watch");
  if (!created) return {PairCheck::Kind::thread_failed, {}};
  // An empty optional equals no enumerator, so a running watch passes both tests.
  if (absent == PairWatchAbsent::lan_off)
    append_server_log(root_, "[pairing] LAN exposure is off: this main till does not watch for a standby that "
                             "took over");
  else if (absent == PairWatchAbsent::no_address)
    append_server_warning(root_, "[pairing] WARNING: this till has no LAN address yet: it cannot learn whether its "
                                 "standby took over");
  // Also reached when a stop made keep_thread skip the lambda, leaving both guard and absent
  // empty.
  if (!guard) return {};
  // Only the database port is known here; start_discovery hands over the PHP port once there is
  // one.
  guard->set_ports(db_port, 0);
  std::stop_token stop;
  {
    // The token is fetched under m_ because retry() replaces attempt_stop_ under the same lock.
    std::lock_guard lk(m_);
    pair_guard_ = guard;
    stop = attempt_stop_.get_token();
  }
  if (auto fenced = guard->wait_fenced(options_.pair_watch.first_listen, stop))
    return {PairCheck::Kind::fenced, fenced_message(*fenced)};
  return {};
}

// Starts the beacon watch, then blocks without a time limit until the main till is heard or stop
// is requested. Each other way out has its own kind, with a message where the user has to act.
MainFound Supervisor::find_main(std::shared_ptr<const Installation> inst, std::uint16_t db_port,
                                const std::stop_token& stop) {
  auto state = load_pair_state(root_);
  if (!state)
    return {MainFound::Kind::no_pairing, {},
            "This till is a standby (role = standby) but " + replication_files::pair_state(root_).string() +
                " is missing or damaged, so it cannot recognise its main till. Join the main till again: make a new "
                "pairing file there with --pair-standby, then run --join FILE here."};
  platform::WipeOnExit wipe{&state->pair_key};
  // The replica fetches from wherever the main's beacon says its database
  // is; each move is logged once, a failure once per distinct reason.
  auto last_failure = std::make_shared<std::string>();
  // This callback outlives find_main, so it shares ownership of inst and last_failure. It also
  // uses this, which stays valid because the watch's thread is joined before the supervisor goes.
  StandbyGuard::DatabaseFollow follow_database = [this, inst, last_failure](const PairBeacon& main) {
    std::uint16_t local_port = 0;
    {
      // The state lock covers only the copying of the port, so it is not held during the database
      // call that follows.
      auto g = state_->lock();
      if (g.broken()) return;
      local_port = g->db_port;
    }
    // Port 0 means no local database is recorded, so there is no replica to redirect.
    if (local_port == 0) return;
    auto moved = services_->follow_main_database(*inst, local_port, main.host, main.db_port);
    if (!moved) {
      // Two failures in a row with the same text give one warning. A success clears the text, so
      // the same failure after it is logged again.
      if (moved.error() != *last_failure) {
        *last_failure = moved.error();
        append_server_warning(root_, "[standby] WARNING: the main till's database is now at " + main.host + ":" +
                                         std::to_string(main.db_port) + ", but the replica could not follow it (" +
                                         moved.error() + ")");
      }
      return;
    }
    last_failure->clear();
    if (*moved == MoveOutcome::moved)
      append_server_log(root_, "[standby] the main till's database is now at " + main.host + ":" +
                                   std::to_string(main.db_port) + ": replication follows it");
  };
  std::shared_ptr<StandbyGuard> guard;
  std::optional<PairWatchAbsent> absent;
  const bool created = keep_thread(
      [&] {
        auto running = start_standby_pair_watch(root_, *state, options_.pair_watch, follow_database);
        if (!running) {
          absent = running.error();
          return std::jthread();
        }
        guard = running->guard;
        return std::move(running->thread);
      },
      "pair watch");
  if (!created) return {MainFound::Kind::thread_failed, {}, {}};
  // Winding down: no watch was started, and that is no failure.
  if (!guard && !absent && stop.stop_requested()) return {MainFound::Kind::cancelled, {}, {}};
  if (absent == PairWatchAbsent::lan_off) return {MainFound::Kind::lan_off, {}, {}};
  if (absent == PairWatchAbsent::not_paired)
    return {MainFound::Kind::no_pairing, {},
            "This till is a standby but the pairing's key in " + replication_files::pair_state(root_).string() +
                " is not of its form. Join the main till again (--pair-standby there, then --join FILE here)."};
  if (!guard)
    return {MainFound::Kind::unavailable, {},
            "This standby till cannot listen for its main till's beacon on UDP " + std::to_string(kPairBeaconPort) +
                " (see the Server log)."};
  // The guard learns the local database port before the wait begins, and is published so that
  // main_window_shows can find it.
  guard->set_db_port(db_port);
  {
    std::lock_guard lk(m_);
    standby_guard_ = guard;
  }
  const auto main = guard->wait_for_main(stop);
  if (!main) return {MainFound::Kind::cancelled, {}, {}};
  append_server_log(root_, "[standby] the main till (generation " + std::to_string(main->generation) + ") is at " +
                               main->host + ": showing its application");
  return {MainFound::Kind::found, main_application_address(*main), {}};
}

// Does nothing unless a standby watch is running. The callback holds the raw view pointer, which
// relies on the view outliving the supervisor's stop; it copies the root and does not capture
// this. m_ is released before the guard is called.
void Supervisor::main_window_shows(const std::string& address) {
  std::shared_ptr<StandbyGuard> guard;
  StartupView* view = nullptr;
  {
    std::lock_guard lk(m_);
    guard = standby_guard_;
    view = view_;
  }
  if (!guard || !view) return;
  guard->window_shows(address, [root = root_, view](const std::string& moved) {
    append_server_log(root, "[standby] the main till moved: the window follows it to " + moved);
    view->main_moved(moved);
  });
}

// A socket that cannot be set up is no failure: the lambda returns an empty thread, thread_created
// stays true and the reason goes into not_broadcasting.
DiscoveryStart Supervisor::start_discovery(const Installation&, std::uint16_t php_port) {
  {
    std::lock_guard lk(m_);
    if (pair_guard_) pair_guard_->set_ports(0, php_port);
  }
  DiscoveryStart result;
  result.thread_created = keep_thread(
      [&] {
        // The kv:: is needed because the member of the same name hides the free function.
        auto running = kv::start_discovery(discovery_name(), discovery_id(), kProductVersion, php_port);
        if (running) return std::move(*running);
        result.not_broadcasting = discovery_unavailable_message(running.error());
        return std::jthread();
      },
      "discovery");
  return result;
}

bool Supervisor::start_warmup(const Installation& inst, std::uint16_t php_port) {
  return keep_thread([&] { return start_opcache_warmup(inst.root, php_port); }, "warm-up");
}

bool Supervisor::start_health_monitor(std::shared_ptr<const Installation> inst, std::uint16_t php_port,
                                      std::uint16_t db_port) {
  // Built before the lambda moves inst away, since the backup folder comes from its settings.
  SpaceWatch disks(root_,
                   {{"the Install root", root_},
                    {"the backup folder",
                     backup_folder(root_, backup_settings_from(inst->settings.values), local_data_home())}},
                   options_.disk_space);
  return keep_thread(
      [&] {
        return kv::start_health_monitor(std::move(inst), state_, *services_, php_port, db_port, options_.health,
                                        std::move(disks));
      },
      "health monitor");
}

// Settings passed in by the caller serve one attempt only: the exchange empties them, so a retry
// reads the file again. The thread keeps its own copy of the stop source, which shares its state
// with attempt_stop_, so replacing that member later does not cut this attempt off from its token.
bool Supervisor::launch_attempt(bool wind_down_first) {
  StartupView& view = *view_;
  std::stop_source attempt = attempt_stop_;
  std::optional<InstallSettings> given = std::exchange(options_.settings, std::nullopt);
  try {
    startup_ = std::jthread([this, &view, attempt, wind_down_first, given = std::move(given)](std::stop_token own) mutable {
      // One token for the whole attempt: the supervisor's stop, or this thread's.
      std::stop_callback forward(own, [attempt]() mutable { attempt.request_stop(); });
      if (wind_down_first) wind_down();
      const StartupEnd end =
          run_startup_sequence(view, root_, state_, *services_, *this, options_.timings, attempt.get_token(),
                               std::move(given));
      if (end == StartupEnd::ready) {
        std::shared_ptr<const Installation> inst;
        {
          std::lock_guard g(m_);
          inst = installation_;
        }
        // Failing to create the backup thread is logged by keep_thread but does not change the
        // end: the till still counts as ready.
        if (inst)
          (void)keep_thread(
              [&] { return start_backup_schedule(inst, state_, *services_, options_.backup); }, "backup");
      }
      {
        // For an end other than ready, the thread must not lock m_ after this block: retry() joins
        // it while holding m_, and would deadlock. A ready end may go on to use m_, because
        // retry() refuses it.
        std::lock_guard g(m_);
        end_ = end;
      }
      ended_cv_.notify_all();
      // Only a ready start is ever fenced afterwards: one that is not ready
      // serves nothing, and its next attempt finds the stored fencing.
      if (end == StartupEnd::ready) watch_for_fencing(attempt.get_token());
    });
  } catch (const std::system_error& e) {
    append_server_log(root_, std::string("FATAL: cannot create the start-up thread: ") + e.what());
    // The caller already holds m_, so end_ is set directly. The attempt is not counted.
    end_ = StartupEnd::thread_failed;
    ended_cv_.notify_all();
    return false;
  }
  ++attempts_;
  return true;
}

// A start-up thread that has finished but was not joined is still joinable, so a second start() is
// refused even then; another attempt goes through retry().
bool Supervisor::start(StartupView& view) {
  std::lock_guard lk(m_);
  if (stopping_ || startup_.joinable()) return false;
  view_ = &view;
  return launch_attempt(false);
}

// A fenced end may be retried as well; the new attempt then meets the stored fencing in
// check_pairing. The slow winding down is left to the new thread, so the caller waits only for the
// short join.
bool Supervisor::retry() {
  std::lock_guard lk(m_);
  if (stopping_ || view_ == nullptr || !end_) return false;
  if (*end_ == StartupEnd::ready || *end_ == StartupEnd::cancelled) return false;
  // The ended attempt's thread has set end_ as its last step under m_: it is
  // about to return, so joining here is short.
  if (startup_.joinable()) startup_.join();
  // A stop source cannot be reset once stopped, so the old one is stopped for whoever still holds
  // its token and a fresh one takes its place.
  attempt_stop_.request_stop();
  attempt_stop_ = std::stop_source{};
  end_.reset();
  append_server_log(root_, "Retry requested — stopping what the last attempt started and starting again");
  return launch_attempt(true);
}

// Each wait lasts at most an hour and is simply repeated; fencing or a stop ends it sooner. When
// both come together the stop wins, since the ordered stop ends PHP anyway.
void Supervisor::watch_for_fencing(const std::stop_token& stop) {
  std::shared_ptr<PairGuard> guard;
  {
    std::lock_guard lk(m_);
    guard = pair_guard_;
  }
  if (!guard) return;
  std::optional<Fencing> fenced;
  while (!stop.stop_requested() && !fenced) fenced = guard->wait_fenced(std::chrono::hours(1), stop);
  if (fenced && !stop.stop_requested()) stand_down(*fenced);
}

// Runs on the start-up thread, which is not in threads_, so the joins cannot wait for themselves.
// They come before PHP is stopped, because a live health monitor could start it again. The
// database is left running for wind_down.
void Supervisor::stand_down(const Fencing& fencing) {
  std::vector<std::jthread> threads;
  std::shared_ptr<const Installation> inst;
  StartupView* view = nullptr;
  {
    std::lock_guard lk(m_);
    if (stopping_) return;
    threads.swap(threads_);
    inst = installation_;
    view = view_;
  }
  // Nothing that uses PHP or would start it again runs on: the monitor, the
  // discovery broadcaster, warm-up, a backup (its unfinished file removed),
  // and the pair watch, whose fencing is stored.
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  {
    auto g = state_->lock();
    if (!g.broken() && inst) services_->stop_php(g.record(), *inst);
  }
  append_server_log(root_, "[pairing] this till stopped serving: PHP was stopped, so that no sale goes to it any "
                           "more (the till at " + fencing.host + " is the main till now)");
  if (view) view->report_stood_down({FailureKind::fenced, fenced_message(fencing)});
  {
    // Set last, after the view was told: until then the end still reads ready and retry() refuses,
    // so no new attempt overlaps the standing down.
    std::lock_guard lk(m_);
    end_ = StartupEnd::fenced;
  }
  ended_cv_.notify_all();
}

// Empty until the settings have been read, and also when the password is empty.
std::vector<std::string> Supervisor::secrets() const {
  std::lock_guard lk(m_);
  std::vector<std::string> out;
  if (installation_ && !installation_->root_password().empty()) out.push_back(installation_->root_password());
  return out;
}

int Supervisor::attempts() const {
  std::lock_guard lk(m_);
  return attempts_;
}

std::optional<StartupEnd> Supervisor::startup_end() const {
  std::lock_guard lk(m_);
  return end_;
}

// The predicate covers an end that came before the call as well as spurious wake-ups. Running out
// of time returns nullopt and leaves the attempt running.
std::optional<StartupEnd> Supervisor::wait_startup_end(std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  ended_cv_.wait_for(lk, limit, [this] { return end_.has_value(); });
  return end_;
}

// The flag and the source change under one lock. A concurrent retry() therefore either sees
// stopping_ and refuses, or has already installed its new source, which is then the one stopped.
void Supervisor::request_stop() {
  std::lock_guard lk(m_);
  stopping_ = true;
  attempt_stop_.request_stop();
}

// Called by stop() and, on a retry, by the new attempt's own thread. In that second case stopping_
// is false, so keep_thread accepts threads again afterwards. The guards are dropped so that the
// next attempt does not pass its ports to an old watch.
void Supervisor::wind_down() {
  std::vector<std::jthread> threads;
  std::shared_ptr<const Installation> inst;
  {
    std::lock_guard lk(m_);
    threads.swap(threads_);
    inst = installation_;
    pair_guard_.reset();
    standby_guard_.reset();
  }
  // All are asked before the first join, so they wind down side by side. The joins come before the
  // state lock is taken: the standby's follow_database needs that lock, and waiting for it while
  // holding the lock could deadlock.
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // 3. The services, on the shared record.
  {
    auto g = state_->lock();
    if (!g.broken()) {
      // Without an installation nothing was launched; an empty one still
      // clears the runtime files.
      const Installation none{root_, {}, {}};
      (void)services_->stop(g.record(), inst ? *inst : none, options_.shutdown);
    }
  }
  // 4. Whatever of this installation still runs (a server the record never
  //    held, a broken record).
  if (inst) services_->end_leftovers(*inst, options_.cleanup);
}

// A later call returns at once when stopped_ is set, as when the destructor follows an explicit
// stop. Without any start() it still winds down, which clears the runtime files.
void Supervisor::stop() {
  {
    std::lock_guard lk(m_);
    if (stopped_) return;
    // 1. Everyone is asked to wind down; no retry begins from now on.
    stopping_ = true;
    attempt_stop_.request_stop();
  }
  // 2. The start-up first (it is the one that starts threads), then the rest.
  if (startup_.joinable()) startup_.join();
  wind_down();
  std::lock_guard lk(m_);
  stopped_ = true;
}

}  // namespace kv
