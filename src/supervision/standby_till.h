// A standby till at work: it serves nothing of its own (its database is a
// read-only replica, so every sale on it would fail). Its window shows the
// main till's application at the main's LAN address, found by the pair
// watch (discovery/pair_watch.h): a beacon of its pairing, tagged with the
// pairing's key, from a main of at least the generation it knows. It follows
// the main when its beacon names a new address or port: the window goes
// there (and nowhere else), and the replica fetches from the new database
// address.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "database/pair_state.h"
#include "discovery/pair_beacon.h"
#include "foundation/install_layout.h"
#include "supervision/fencing.h"

namespace kv {

// "http://{host}:{php_port}/": where the main till serves its application.
std::string main_application_address(const PairBeacon& main);

// What a standby's pair watch has learnt of its main; shared between the
// watch's thread and the start-up.
class StandbyGuard {
 public:
  // Called on the watch's thread with the main followed, when it is first
  // heard and whenever its database's address or port changes.
  using DatabaseFollow = std::function<void(const PairBeacon& main)>;
  // `own_host`: this till's address in its beacon; empty: it only listens.
  StandbyGuard(PairState state, std::string own_host, DatabaseFollow follow_database);
  ~StandbyGuard();
  StandbyGuard(const StandbyGuard&) = delete;
  StandbyGuard& operator=(const StandbyGuard&) = delete;

  // The watch's report (on its thread).
  void seen(const std::vector<PairBeacon>& beacons);
  // This till's beacon: a standby of its main's generation.
  std::optional<PairBeacon> own_beacon() const;
  void set_db_port(std::uint16_t db_port);
  // Waits without a time limit for the first main heard; nullopt when a stop
  // was requested first.
  std::optional<PairBeacon> wait_for_main(const std::stop_token& stop);
  // The main window shows `address` from now on: each later move of the
  // main calls `follow` with its new address (on the watch's thread; at once
  // when it moved since the address was taken).
  void window_shows(std::string address, std::function<void(const std::string&)> follow);
  // The main followed now, if any.
  std::optional<PairBeacon> main() const;

 private:
  PairState state_;  // the key is wiped on destruction
  const std::string own_host_;
  const DatabaseFollow follow_database_;
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::uint16_t db_port_ = 0;
  std::optional<PairBeacon> main_;
  std::string shown_;
  std::function<void(const std::string&)> follow_window_;
};

struct StandbyWatchRunning {
  std::shared_ptr<StandbyGuard> guard;
  std::jthread thread;
};
// Starts a standby's pair watch with this pair state (lan_off: LAN exposure
// is off and no send address was given; not_paired: the key is not of its
// form; unavailable: the socket could not be set up). Without a LAN address
// yet it listens and sends nothing.
std::expected<StandbyWatchRunning, PairWatchAbsent> start_standby_pair_watch(const Path& root, const PairState& state,
                                                                             const PairWatchSetup& setup,
                                                                             StandbyGuard::DatabaseFollow follow_database);

}  // namespace kv
