#include "discovery/broadcaster.h"

#include <array>
#include <string_view>
#include <thread>
#include <utility>

#include "discovery/lan_address.h"

namespace kv {

std::expected<platform::UdpSocket, DiscoverySetupFailure> open_broadcast_socket(platform::Ipv4 bind_address,
                                                                               std::uint16_t port,
                                                                               std::chrono::milliseconds recv_timeout) {
  auto bound = platform::UdpSocket::bind({bind_address, port});
  if (!bound)
    return std::unexpected(DiscoverySetupFailure{DiscoveryEnd::bind_failed, port, platform::net_error_text(bound.error())});
  platform::UdpSocket sock = std::move(*bound);
  if (!sock.set_broadcast(true)) return std::unexpected(DiscoverySetupFailure{DiscoveryEnd::broadcast_refused, port, {}});
  (void)sock.set_recv_timeout(recv_timeout);
  return sock;
}

std::expected<platform::UdpSocket, DiscoverySetupFailure> open_discovery_socket(const DiscoveryOptions& options) {
  return open_broadcast_socket(options.bind_address, options.port, options.recv_timeout);
}

std::string discovery_unavailable_message(const DiscoverySetupFailure& f) {
  std::string s = "[discovery] not broadcasting: UDP " + std::to_string(f.port);
  s += f.kind == DiscoveryEnd::broadcast_refused ? " refuses broadcasts" : " cannot be bound";
  if (!f.detail.empty()) s += " (" + f.detail + ")";
  return s + "; going on without discovery";
}

DiscoveryEnd run_discovery(const Announcement& announcement, DiscoveryOptions options) {
  auto sock = open_discovery_socket(options);
  if (!sock) return sock.error().kind;
  return run_discovery_on(std::move(*sock), announcement, std::move(options));
}

DiscoveryEnd run_discovery_on(platform::UdpSocket sock, const Announcement& announcement, DiscoveryOptions options) {
  std::function<std::optional<std::string>()> lookup = lan_address_lookup();
  if (options.lookup_address) lookup = options.lookup_address;
  std::function<std::vector<platform::Ipv4Interface>()> interfaces = platform::list_ipv4_interfaces;
  if (options.list_interfaces) interfaces = options.list_interfaces;
  std::function<platform::MonoClock::time_point()> now = platform::mono_now;
  if (options.now) now = options.now;
  auto stopped = [&] { return options.stop.stop_requested(); };

  if (options.on_ready) {
    if (auto local = sock.local_endpoint()) options.on_ready(*local);
  }

  auto last_broadcast = now() - options.broadcast_interval;  // the first pass broadcasts at once
  std::string host = lookup().value_or(std::string(kUnknownHost));
  auto local_net = interfaces();
  auto last_lookup = now();
  ReplyLimiter limiter(options.reply_limits);
  std::array<char, 256> buf{};

  while (!stopped()) {
    if (now() - last_lookup >= options.lookup_interval) {
      // A failed lookup keeps the last known host, whereas the interface list is replaced each
      // time, even by an empty one, and then no sender counts as on-link.
      if (auto found = lookup()) host = std::move(*found);
      local_net = interfaces();
      last_lookup = now();
    }
    const std::string datagram = discovery_datagram(announcement, host);
    if (const auto t = now(); t - last_broadcast >= options.broadcast_interval) {
      (void)sock.send_to(options.broadcast_to, datagram);
      // Moves on even when the send failed, so a failing network is tried once per interval and
      // not on every pass.
      last_broadcast = t;
    }
    // This wait paces the loop: with 250 ms and 3000 ms, about twelve quiet receives pass between
    // broadcasts.
    auto got = sock.recv_from(buf.data(), buf.size());
    if (!got || !is_discovery_query(std::string_view(buf.data(), got->size))) continue;
    if (!is_on_link_sender(got->from.addr, local_net)) continue;
    // The limiter comes last because allow() records what it grants: a datagram that is no query
    // or comes from off-link must not use up the quota.
    if (!limiter.allow(got->from.addr, now())) continue;
    (void)sock.send_to(got->from, datagram);
  }
  return DiscoveryEnd::stopped;
}

std::expected<std::jthread, DiscoverySetupFailure> start_discovery(std::string name, std::string id,
                                                                   std::string build, std::uint16_t php_port,
                                                                   DiscoveryOptions options) {
  auto sock = open_discovery_socket(options);
  if (!sock) return std::unexpected(sock.error());
  Announcement a{std::move(name), std::move(id), std::move(build), php_port};
  // The closure owns the announcement, socket and options, so they last as long as the thread;
  // mutable lets it move them on.
  return std::jthread([a = std::move(a), s = std::move(*sock), options = std::move(options)](std::stop_token stop) mutable {
    options.stop = std::move(stop);
    (void)run_discovery_on(std::move(s), a, std::move(options));
  });
}

}  // namespace kv
