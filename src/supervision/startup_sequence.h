// The one-shot backend start: preflight, settings, MariaDB, schema, PHP,
// readiness, the Ports file and markers, the background threads and the main
// window. Each child is recorded in ServerState the moment it is launched, so
// a stop at any point finds it; a stop request ends the sequence between
// steps and cuts its waits short.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/child_processes.h"
#include "foundation/installation.h"
#include "foundation/server_state.h"
#include "supervision/health_monitor.h"
#include "supervision/http_ready.h"
#include "supervision/startup_view.h"

namespace kv {

inline constexpr const char* kProductVersion = "1.1.0";

// What starting the Discovery broadcaster came to: its thread could not be
// created (the start fails), or it runs, or its socket could not be set up
// (the one Server log line that says why; the start goes on without it).
struct DiscoveryStart {
  bool thread_created = true;
  std::optional<std::string> not_broadcasting;
};

// What the sequence starts; the supervisor wires the real services and its
// own threads, tests script them.
struct StartupServices {
  std::function<std::expected<StartedDatabase, std::string>(const Installation&, std::stop_token)> start_database;
  std::function<std::expected<ChildProcess, std::string>(const Installation&, std::uint16_t php_port,
                                                         std::uint16_t db_port, std::stop_token)>
      start_php;
  std::function<bool(const Installation&, std::uint16_t db_port)> init_database;
  // The background threads: false when the thread could not be created.
  std::function<DiscoveryStart(const Installation&, std::uint16_t php_port)> start_discovery;
  std::function<bool(const Installation&, std::uint16_t php_port)> start_warmup;
  std::function<bool(const Installation&, std::uint16_t php_port, std::uint16_t db_port)> start_health_monitor;
};

struct StartupTimings {
  std::chrono::milliseconds php_listen{8000};
  std::chrono::milliseconds restart_listen{10000};
  std::chrono::milliseconds readiness{20000};
  HttpProbeTimings http;
  ProbeTimings probe;  // the PHP port waits
};

enum class StartupEnd {
  preflight_failed,
  database_failed,
  php_failed,
  not_ready,
  ready,
  cancelled,      // a stop was requested before the start ended
  thread_failed,  // a background thread could not be created
};
// Whether the program gives up after such an end (status 1); "not ready"
// keeps running with its error shown, "ready" runs on.
bool startup_failed(StartupEnd end);

// The installation checks; the first failing one gives the failure.
std::expected<void, StartupFailure> preflight(const Path& install_root);
// The same, as the message text only.
std::expected<void, std::string> preflight_check(const Path& install_root);

// "exit code: N", or "exit code: 0x..." (lower-case hexadecimal) for a code
// that is negative as a signed 32-bit number.
std::string describe_exit_status(std::uint32_t code);

// The start. `installation` receives the installation once its settings are
// read (before any server runs), so that whoever stops the services can.
StartupEnd run_startup_sequence(StartupView& view, const Path& install_root, const ServerStateHolder& state,
                                const StartupServices& services, const StartupTimings& timings,
                                const std::stop_token& stop,
                                const std::function<void(std::shared_ptr<const Installation>)>& installation = {});

}  // namespace kv
