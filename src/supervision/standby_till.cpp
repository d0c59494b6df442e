/*
 * Keeps what a standby knows of its main till and passes each change on. The pair watch calls
 * seen() on its thread; that picks the main, stores it under m_, wakes wait_for_main(), and runs
 * the database and window callbacks once the lock is released. window_shows() registers the
 * window's callback and catches up with a main that moved before then. The watch's two callbacks
 * share ownership of the guard with the returned struct.
 */
#include "supervision/standby_till.h"

#include <chrono>

#include "database/pairing_file.h"
#include "discovery/lan_address.h"
#include "discovery/pair_watch.h"
#include "foundation/runtime_env.h"
#include "foundation/server_log.h"
#include "platform/secure_memory.h"
#include "platform/system.h"

namespace kv {

std::string main_application_address(const PairBeacon& main) {
  return "http://" + main.host + ":" + std::to_string(main.php_port) + "/";
}

StandbyGuard::StandbyGuard(PairState state, std::string own_host, DatabaseFollow follow_database)
    : state_(std::move(state)), own_host_(std::move(own_host)), follow_database_(std::move(follow_database)) {}

StandbyGuard::~StandbyGuard() { platform::secure_wipe(state_.pair_key); }

void StandbyGuard::seen(const std::vector<PairBeacon>& beacons) {
  // A main no longer heard is still the one followed: it may be restarting.
  const auto next = main_for_standby(beacons, state_.generation);
  if (!next) return;
  std::unique_lock lk(m_);
  // The first main heard counts as news; after that only its host or db_port does. A php_port
  // going from 8080 to 8081 moves the window but leaves the replica alone.
  const bool database_news = !main_ || main_->host != next->host || main_->db_port != next->db_port;
  main_ = next;
  std::function<void(const std::string&)> follow;
  const std::string address = main_application_address(*next);
  if (follow_window_ && address != shown_) {
    shown_ = address;
    follow = follow_window_;
  }
  // Released before the callbacks run, so that one which calls back into this guard, say main(),
  // does not deadlock on m_.
  lk.unlock();
  cv_.notify_all();
  if (database_news && follow_database_) follow_database_(*next);
  if (follow) follow(address);
}

std::optional<PairBeacon> StandbyGuard::own_beacon() const {
  if (own_host_.empty()) return std::nullopt;
  std::lock_guard lk(m_);
  PairBeacon b;
  b.pairing = state_.pairing;
  b.role = TillRole::standby;
  b.generation = state_.generation;
  b.host = own_host_;
  b.db_port = db_port_;
  b.php_port = 0;
  // Milliseconds of wall time, so the number goes on rising after a restart as long as the clock
  // is not set back.
  b.seq = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::wall_now().time_since_epoch()).count());
  return b;
}

void StandbyGuard::set_db_port(std::uint16_t db_port) {
  std::lock_guard lk(m_);
  db_port_ = db_port;
}

std::optional<PairBeacon> StandbyGuard::wait_for_main(const std::stop_token& stop) {
  std::unique_lock lk(m_);
  cv_.wait(lk, stop, [&] { return main_.has_value(); });
  return main_;
}

void StandbyGuard::window_shows(std::string address, std::function<void(const std::string&)> follow) {
  std::unique_lock lk(m_);
  shown_ = std::move(address);
  follow_window_ = std::move(follow);
  if (!main_ || !follow_window_) return;
  const std::string now = main_application_address(*main_);
  if (now == shown_) return;
  // Set under the lock before f runs, so a beacon with the same address does not make seen() call
  // it again.
  shown_ = now;
  auto f = follow_window_;
  lk.unlock();
  f(now);
}

std::optional<PairBeacon> StandbyGuard::main() const {
  std::lock_guard lk(m_);
  return main_;
}

std::expected<StandbyWatchRunning, PairWatchAbsent> start_standby_pair_watch(const Path& root, const PairState& state,
                                                                             const PairWatchSetup& setup,
                                                                             StandbyGuard::DatabaseFollow follow_database) {
  if (!setup.send_to && !lan_enabled(root)) return std::unexpected(PairWatchAbsent::lan_off);
  std::optional<std::string> host = setup.own_host ? setup.own_host : lan_ipv4_address();
  // An address that is not plain IPv4 counts as none: own_beacon() then returns nullopt and the
  // guard only listens.
  if (host && !is_plain_ipv4(*host)) host.reset();
  auto guard = std::make_shared<StandbyGuard>(state, host.value_or(std::string()), std::move(follow_database));
  auto thread = start_pairing_watch(
      root, state, setup,
      {[guard] { return guard->own_beacon(); }, [guard](const std::vector<PairBeacon>& seen) { guard->seen(seen); }},
      "this standby till cannot find its main till");
  if (!thread) return std::unexpected(thread.error());
  return StandbyWatchRunning{std::move(guard), std::move(*thread)};
}

}  // namespace kv
