// A main till's pair watch and the other till's on loopback: each sends its
// beacons to the other's loopback port instead of the LAN's broadcast, so a
// test can make a running main hear the main that took over from it without
// any packet leaving the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "database/pair_state.h"
#include "platform/net.h"
#include "supervision/fencing.h"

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
  std::uint16_t own = free_loopback_udp_port();
  std::uint16_t other = free_loopback_udp_port();

  // The program's own watch (this till at 127.0.0.2): it listens briefly
  // before PHP starts, then serves.
  PairWatchSetup own_setup() const {
    using namespace std::chrono_literals;
    PairWatchSetup s = setup(own, other, "127.0.0.2");
    s.first_listen = 500ms;
    return s;
  }
  // The main that took over (at 127.0.0.3), with the pairing's key and
  // `generation`, logging into `root`'s Server log.
  std::optional<PairWatchRunning> start_other(const Path& root, std::uint64_t generation) const {
    auto running = start_main_pair_watch(root, PairState{kTestPairing, kTestPairKey, generation, std::nullopt},
                                         setup(other, own, "127.0.0.3"));
    EXPECT_TRUE(running);
    if (!running) return std::nullopt;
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
