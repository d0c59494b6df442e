// Stand-ins for the installation's servers where a test judges what a start
// launches, not what the servers do: MariaDB is a listener and PHP an HTTP
// answerer of the helper child program, each recorded by its pid; a
// standby's replica moves are recorded as "host:port".
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/child_processes.h"
#include "platform/net.h"
#include "support/scripted_services.h"
#include "support/temp_dir.h"
#include "supervision/fencing.h"
#include "supervision/supervisor.h"

namespace kv::test {

inline std::uint16_t free_udp_port() {
  auto s = platform::UdpSocket::bind({platform::Ipv4::loopback(), 0});
  EXPECT_TRUE(s);
  if (!s) return 0;
  auto e = s->local_endpoint();
  return e ? e->port : 0;
}
inline std::uint16_t free_tcp_port() { return *platform::probe_listen_loopback(0); }

struct Launched {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint32_t> db, php;
  std::vector<std::string> follows;

  std::size_t php_starts() {
    std::lock_guard g(m);
    return php.size();
  }
  // Waits (bounded generously) until the replica was sent to `place`.
  bool followed(const std::string& place) {
    std::unique_lock g(m);
    return cv.wait_for(g, std::chrono::seconds(60),
                       [&] { return std::find(follows.begin(), follows.end(), place) != follows.end(); });
  }
};

inline std::unique_ptr<Services> stand_in_services(std::shared_ptr<Launched> l) {
  auto services = std::make_unique<ScriptedServices>();
  services->database = [l](const Installation&, std::stop_token) -> std::expected<RunningDatabase, DatabaseStartError> {
    const std::uint16_t port = free_tcp_port();
    auto c = spawn_hidden(KV_TEST_CHILD, {"listen:" + std::to_string(port) + ":0"});
    if (!c) return std::unexpected(DatabaseStartError{});
    std::lock_guard g(l->m);
    l->db.push_back(c->pid());
    return RunningDatabase{std::move(*c), port};
  };
  services->php = [l](const Installation&, std::uint16_t php, std::uint16_t, std::stop_token)
      -> std::expected<platform::Process, PhpStartError> {
    auto c = spawn_hidden(KV_TEST_CHILD, {"http:" + std::to_string(php) + ":200"});
    if (!c) return std::unexpected(php_failure(c.error()));
    std::lock_guard g(l->m);
    l->php.push_back(c->pid());
    return std::move(*c);
  };
  services->follow_database = [l](std::uint16_t, const std::string& host,
                                  std::uint16_t port) -> std::expected<MoveOutcome, std::string> {
    std::lock_guard g(l->m);
    l->follows.push_back(host + ":" + std::to_string(port));
    l->cv.notify_all();
    return MoveOutcome::moved;
  };
  return services;
}

// An Install root with empty stand-ins of the programs and the application
// that the preflight looks for.
inline void write_bare_install(const Path& root) {
  write_text(layout::mariadb_bin(root) / mariadb_tool_names(ToolKind::server).first, "");
  write_text(layout::php_program(root), "");
  write_text(root / "app/public/index.php", "<?php\n");
}

// Two tills' pair watches on loopback: this till's (in the supervisor's
// options) and the other till's send to each other's port, nothing to a LAN.
struct LoopbackPair {
  std::uint16_t own_port = free_udp_port();
  std::uint16_t other_port = free_udp_port();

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
  // The other till, a main at 127.0.0.3 with its database at 3307 and its
  // PHP at 8080, as its own start runs its watch.
  std::optional<PairWatchRunning> start_other_main(const Path& other_root, const PairState& state,
                                                   std::chrono::milliseconds interval) const {
    PairWatchSetup s;
    s.bind = platform::Endpoint{platform::Ipv4::loopback(), other_port};
    s.send_to = platform::Endpoint{platform::Ipv4::loopback(), own_port};
    s.own_host = "127.0.0.3";
    s.interval = interval;
    auto running = start_main_pair_watch(other_root, state, s);
    EXPECT_TRUE(running);
    if (!running) return std::nullopt;
    running->guard->set_ports(3307, 8080);
    return std::move(*running);
  }
};

}  // namespace kv::test
