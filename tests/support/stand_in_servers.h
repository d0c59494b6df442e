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
#include "support/loopback_pair.h"
#include "support/scripted_services.h"
#include "support/temp_dir.h"
#include "supervision/fencing.h"
#include "supervision/supervisor.h"

namespace kv::test {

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

}  // namespace kv::test
