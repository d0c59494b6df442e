// The one-shot backend start: preflight, MariaDB, schema, PHP, readiness,
// the Ports file and markers, the shared record, background threads and the
// main window.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "foundation/install_layout.h"
#include "foundation/server_state.h"
#include "shell/shell.h"
#include "supervision/health_monitor.h"
#include "supervision/http_ready.h"

namespace kv {

inline constexpr const char* kProductVersion = "1.1.0";

// The services the sequence starts; the program wires the real ones
// (default_startup_services), tests may script them.
struct StartupServices {
  ServiceLaunchers launchers;  // start_database, start_php
  std::function<bool(const Path& root, std::uint16_t db_port)> init_database;
  std::function<void(std::uint16_t php_port)> start_discovery;
  std::function<void(const Path& root, std::uint16_t php_port)> start_warmup;
  std::function<void(const Path& root, ServerStateHolder state, std::uint16_t php_port, std::uint16_t db_port)>
      start_health_monitor;
};

struct StartupTimings {
  std::chrono::milliseconds php_listen{8000};
  std::chrono::milliseconds restart_listen{10000};
  std::chrono::milliseconds readiness{20000};
  HttpProbeTimings http;
};

enum class StartupEnd { preflight_failed, database_failed, php_failed, not_ready, ready };

// The five installation checks; the first failing one gives the message.
std::expected<void, std::string> preflight_check(const Path& install_root);

// The Ports file: five LF-terminated lines of JSON.
std::string ports_file_text(std::uint16_t php_port, std::uint16_t db_port, std::uint32_t pid);
// "exit code: N", or "0x..." for a code that is negative as a signed 32-bit number.
std::string describe_exit_status(std::uint32_t code);

StartupEnd run_startup_sequence(Shell& shell, const Path& install_root, const ServerStateHolder& state,
                                const StartupServices& services, const StartupTimings& timings = {});

}  // namespace kv
