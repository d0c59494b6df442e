// The Discovery broadcaster: announces this server on the LAN every few
// seconds and answers Discovery queries from the local network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "discovery/datagram.h"
#include "discovery/reply_policy.h"
#include "platform/net.h"
#include "platform/system.h"

namespace kv {

inline constexpr std::uint16_t kDiscoveryPort = 53210;

struct DiscoveryOptions {
  platform::Ipv4 bind_address = platform::Ipv4::any();
  std::uint16_t port = kDiscoveryPort;  // local port; 0 lets the system choose
  platform::Endpoint broadcast_to{platform::Ipv4::broadcast(), kDiscoveryPort};
  std::chrono::milliseconds broadcast_interval{3000};
  std::chrono::milliseconds lookup_interval{30000};
  std::chrono::milliseconds recv_timeout{250};
  ReplyLimits reply_limits;
  // The LAN address lookup (lan_ipv4_address when empty).
  std::function<std::optional<std::string>()> lookup_address;
  // This machine's interfaces, for the on-link rule (list_ipv4_interfaces
  // when empty). Read at start and with every address lookup.
  std::function<std::vector<platform::Ipv4Interface>()> list_interfaces;
  // The monotonic clock (platform::mono_now when empty).
  std::function<platform::MonoClock::time_point()> now;
  // Told the socket's local endpoint once it is set up.
  std::function<void(platform::Endpoint)> on_ready;
  // The loop ends when a stop is requested (within one receive timeout).
  std::stop_token stop;
};

enum class DiscoveryEnd { bind_failed, broadcast_refused, stopped };

// Why the socket could not be set up (the system's words in `detail`).
struct DiscoverySetupFailure {
  DiscoveryEnd kind = DiscoveryEnd::bind_failed;
  std::uint16_t port = kDiscoveryPort;
  std::string detail;
};
// A UDP socket bound to `bind_address`:`port`, broadcast permission on,
// receive timeout set (a failure of that last one ignored).
std::expected<platform::UdpSocket, DiscoverySetupFailure> open_broadcast_socket(platform::Ipv4 bind_address,
                                                                               std::uint16_t port,
                                                                               std::chrono::milliseconds recv_timeout);
// That socket for the broadcaster (options.bind_address, port, recv_timeout).
std::expected<platform::UdpSocket, DiscoverySetupFailure> open_discovery_socket(const DiscoveryOptions& options);
// The one Server log line when discovery cannot run: "[discovery] not
// broadcasting: UDP {port} cannot be bound ({detail}); going on without
// discovery" (or "... refuses broadcasts ...").
std::string discovery_unavailable_message(const DiscoverySetupFailure& failure);

// Runs the broadcaster on the calling thread until `options.stop` is set.
// Returns at once, silently, when the socket cannot be bound or refuses the
// broadcast permission. Nothing is logged.
DiscoveryEnd run_discovery(const Announcement& announcement, DiscoveryOptions options);
// The same on a socket already set up.
DiscoveryEnd run_discovery_on(platform::UdpSocket socket, const Announcement& announcement, DiscoveryOptions options);

// Sets the socket up on the calling thread, so that the caller learns why
// discovery cannot run, then runs the broadcaster on a thread of its own and
// returns at once; the thread's stop token replaces options.stop, and
// destroying the thread stops and joins it. Throws std::system_error when no
// thread can be created.
std::expected<std::jthread, DiscoverySetupFailure> start_discovery(std::string name, std::string id,
                                                                   std::string build, std::uint16_t php_port,
                                                                   DiscoveryOptions options = {});

}  // namespace kv
