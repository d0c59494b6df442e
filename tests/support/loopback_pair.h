// A main till's pair watch and the other till's on loopback: each sends its
// beacons to the other's loopback port instead of the LAN's broadcast, so a
// test can make a running main hear the main that took over from it without
// any packet leaving the machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "database/pair_state.h"
#include "platform/net.h"
#include "supervision/fencing.h"
#include "supervision/supervisor.h"

namespace kv::test {

// A pairing of the tests, and its key (a test value, not a secret).
inline constexpr const char* kTestPairing = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kTestPairKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

inline std::uint16_t free_loopback_udp_port() {
  auto s = platform::UdpSocket::bind({platform::Ipv4::loopback(), 0});
  EXPECT_TRUE(s);
  if (!s) return 0;
  auto e = s->local_endpoint();
  return e ? e->port : 0;
}

struct LoopbackPair {
  std::uint16_t own_port = free_loopback_udp_port();
  std::uint16_t other_port = free_loopback_udp_port();

  // The program's own watch (this till at 127.0.0.2): it listens briefly
  // before PHP starts, then serves.
  PairWatchSetup own_setup() const {
    using namespace std::chrono_literals;
    PairWatchSetup s = setup(own_port, other_port, "127.0.0.2");
    s.first_listen = 500ms;
    return s;
  }
  // For a start judged on what it launches: short waits, no backups, no
  // health cycles; this till's watch says it is at 127.0.0.2.
  SupervisorOptions options(std::chrono::milliseconds interval) const {
    using namespace std::chrono_literals;
    SupervisorOptions o;
    o.timings.php_listen = 2s;
    o.timings.readiness = 5s;
    o.timings.http.pause = 20ms;
    o.health.initial_delay = 1h;
    o.cleanup.gone_wait = 200ms;
    o.backup.interval = 0s;
    o.pair_watch.bind = platform::Endpoint{platform::Ipv4::loopback(), own_port};
    o.pair_watch.send_to = platform::Endpoint{platform::Ipv4::loopback(), other_port};
    o.pair_watch.own_host = "127.0.0.2";
    o.pair_watch.interval = interval;
    return o;
  }
  // The main that took over (at 127.0.0.3), with the pairing's key and
  // `generation`, logging into `root`'s Server log.
  std::optional<PairWatchRunning> start_other(const Path& root, std::uint64_t generation) const {
    auto running = start_main_pair_watch(root, PairState{kTestPairing, kTestPairKey, generation, std::nullopt},
                                         setup(other_port, own_port, "127.0.0.3"));
    EXPECT_TRUE(running);
    if (!running) return std::nullopt;
    return std::move(*running);
  }
  // The other till, a main at 127.0.0.3 with its database at 3307 and its
  // PHP at 8080, as its own start runs its watch.
  std::optional<PairWatchRunning> start_other_main(const Path& other_root, const PairState& state,
                                                   std::chrono::milliseconds interval) const {
    PairWatchSetup s = setup(other_port, own_port, "127.0.0.3");
    s.interval = interval;
    auto running = start_main_pair_watch(other_root, state, s);
    EXPECT_TRUE(running);
    if (!running) return std::nullopt;
    running->guard->set_ports(3307, 8080);
    return std::move(*running);
  }

 private:
  static PairWatchSetup setup(std::uint16_t bind, std::uint16_t send, const char* host) {
    using namespace std::chrono_literals;
    PairWatchSetup s;
    s.bind = platform::Endpoint{platform::Ipv4::loopback(), bind};
    s.send_to = platform::Endpoint{platform::Ipv4::loopback(), send};
    s.own_host = host;
    s.interval = 300ms;
    return s;
  }
};

// How often `part` occurs in `text`.
inline std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace kv::test
