// The pair watch: a thread of a paired till that sends its pair beacon
// every few seconds and tells what the beacons of its pairing it hears say
// (see pair_beacon.h for the beacon and the rules drawn from it).
//
// Guarantees:
// - Only beacons of this pairing whose tag holds are ever reported; the
//   till's own beacons, coming back on the same network, are not.
// - A till heard for the first time gets this one's beacon straight back, so
//   a till that starts learns where the other one stands within one round
//   trip, not one interval.
// - A sender not heard for `forget_after` is dropped from what is reported;
//   what follows from that (a main that stood down stays down) is the
//   caller's to keep.
// - Nothing is logged; the loop ends within one receive time-out of a stop
//   request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "discovery/broadcaster.h"
#include "discovery/pair_beacon.h"
#include "platform/net.h"
#include "platform/system.h"

namespace kv {

struct PairWatchOptions {
  platform::Ipv4 bind_address = platform::Ipv4::any();
  std::uint16_t port = kPairBeaconPort;  // local port; 0 lets the system choose
  platform::Endpoint send_to{platform::Ipv4::broadcast(), kPairBeaconPort};
  std::chrono::milliseconds interval{3000};
  std::chrono::milliseconds forget_after{10000};
  std::chrono::milliseconds recv_timeout{250};
  // This till's beacon as it stands now (its address and ports may change);
  // nullopt: nothing to send this time (no LAN address yet).
  std::function<std::optional<PairBeacon>()> own_beacon;
  // The newest beacon of every other till heard, each time that changes: a
  // till heard for the first time, a beacon that says something new (not
  // only a newer seq), a till no longer heard. On the watch's thread.
  std::function<void(const std::vector<PairBeacon>&)> on_seen;
  // The monotonic clock (platform::mono_now when empty).
  std::function<platform::MonoClock::time_point()> now;
  std::stop_token stop;
};

using PairKeyBytes = std::array<std::uint8_t, kPairKeySize>;

// The socket: bound to options.bind_address and options.port, broadcast
// permission on, the receive time-out set.
std::expected<platform::UdpSocket, DiscoverySetupFailure> open_pair_watch_socket(const PairWatchOptions& options);

// Runs the watch on the calling thread until options.stop is set.
void run_pair_watch_on(platform::UdpSocket socket, std::string pairing, PairKeyBytes key, PairWatchOptions options);

// Sets the socket up on the calling thread (so the caller learns why the
// watch cannot run), then runs it on a thread of its own; the thread's stop
// token replaces options.stop, and destroying the thread stops and joins it.
std::expected<std::jthread, DiscoverySetupFailure> start_pair_watch(std::string pairing, PairKeyBytes key,
                                                                     PairWatchOptions options);

}  // namespace kv
