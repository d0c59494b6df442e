// Fencing: a main till that another main of its pairing has taken over from
// (a standby promoted while it was gone) must not take sales again. While a
// paired main runs, its pair watch (discovery/pair_watch.h) sends its beacon
// and hears the other till's; before PHP starts it listens for a while, and
// a main of a higher generation heard then (or at any time later) fences it:
// that is stored in its pair state, so that it stays fenced across starts
// until it re-joins as the new main's standby.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database/pair_state.h"
#include "discovery/pair_beacon.h"
#include "discovery/pair_watch.h"
#include "foundation/install_layout.h"
#include "platform/net.h"

namespace kv {

struct PairWatchSetup {
  // How long a paired main listens before it serves: the other till answers
  // a newcomer at once, so one round trip is enough; this leaves room for a
  // busy network.
  std::chrono::milliseconds first_listen{4000};
  std::chrono::milliseconds interval{3000};
  std::chrono::milliseconds forget_after{10000};
  // The watch's own socket (any address, the pair beacon port by default).
  std::optional<platform::Endpoint> bind;
  // Where its beacons go: the LAN's broadcast by default, and then only while
  // LAN exposure is on. Given (a loopback port in tests), the watch runs
  // even with LAN exposure off.
  std::optional<platform::Endpoint> send_to;
  // This till's address in its beacon (default: its LAN address).
  std::optional<std::string> own_host;
};

// What the user is told (the Server log, the splash page's details).
std::string fenced_message(const Fencing& fencing);

// The fencing a verdict means for a main, if any.
std::optional<Fencing> fencing_of(const PairVerdict& verdict);

// What a running main's pair watch has learnt; shared between the watch's
// thread and the start-up.
class PairGuard {
 public:
  PairGuard(Path root, PairState state, std::string own_host);
  // The watch's report (on its thread): judged, and a fencing stored and
  // logged once.
  void seen(const std::vector<PairBeacon>& beacons);
  // This till's beacon as it stands.
  std::optional<PairBeacon> own_beacon() const;
  void set_ports(std::uint16_t db_port, std::uint16_t php_port);
  // Waits at most `limit` for a fencing (a stop request ends the wait).
  std::optional<Fencing> wait_fenced(std::chrono::milliseconds limit, const std::stop_token& stop);
  std::optional<Fencing> fenced() const;

 private:
  const Path root_;
  PairState state_;  // the key is wiped on destruction
  const std::string own_host_;
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::uint16_t db_port_ = 0, php_port_ = 0;
  std::optional<Fencing> fenced_;
  bool conflict_logged_ = false;

 public:
  ~PairGuard();
  PairGuard(const PairGuard&) = delete;
  PairGuard& operator=(const PairGuard&) = delete;
};

struct PairWatchRunning {
  std::shared_ptr<PairGuard> guard;
  std::jthread thread;
};
enum class PairWatchAbsent {
  not_paired,   // not a paired main: nothing to watch
  lan_off,      // LAN exposure is off and no send address was given
  no_address,   // this till has no LAN address yet
  unavailable,  // the socket could not be set up (logged)
};
// The pairing's key as bytes; nullopt when the state's key is not 32 bytes
// of hex. The caller wipes it.
std::optional<PairKeyBytes> pair_key_bytes(const PairState& state);

// The pair watch of a till of this pairing with the setup's sockets and
// timings, reporting through `hooks` (see PairWatchOptions); a socket that
// cannot be set up is logged with `consequence` (what the till cannot do).
struct PairWatchHooks {
  std::function<std::optional<PairBeacon>()> own_beacon;
  std::function<void(const std::vector<PairBeacon>&)> on_seen;
};
std::expected<std::jthread, PairWatchAbsent> start_pairing_watch(const Path& root, const PairState& state,
                                                                  const PairWatchSetup& setup, PairWatchHooks hooks,
                                                                  std::string_view consequence);

// Starts the pair watch of a main with this pair state.
std::expected<PairWatchRunning, PairWatchAbsent> start_main_pair_watch(const Path& root, const PairState& state,
                                                                        const PairWatchSetup& setup);

}  // namespace kv
