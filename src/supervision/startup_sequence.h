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
#include "supervision/http_ready.h"
#include "supervision/services.h"
#include "supervision/startup_view.h"

namespace kv {

// What starting the Discovery broadcaster came to: its thread could not be
// created (the start fails), or it runs, or its socket could not be set up
// (the one Server log line that says why; the start goes on without it).
struct DiscoveryStart {
  bool thread_created = true;
  std::optional<std::string> not_broadcasting;
};

// Whether this till may serve, as its pairing says (see supervision/fencing.h).
struct PairCheck {
  enum class Kind { serve, fenced, thread_failed } kind = Kind::serve;
  std::string message;  // for fenced: which till took over, how to re-join
};

// What the start-up asks of whoever runs it (the supervisor): to keep the
// installation once it is read (before any server runs, so that a stop can
// end whatever follows), and to start the background threads the start leads
// to, which that owner keeps and stops. A start_* answers false when its
// thread could not be created.
class StartupHost {
 public:
  virtual void keep_installation(std::shared_ptr<const Installation> inst) = 0;
  virtual DiscoveryStart start_discovery(const Installation& inst, std::uint16_t php_port) = 0;
  virtual bool start_warmup(const Installation& inst, std::uint16_t php_port) = 0;
  virtual bool start_health_monitor(std::shared_ptr<const Installation> inst, std::uint16_t php_port,
                                    std::uint16_t db_port) = 0;
  // Before PHP starts (the database runs at db_port): a paired main's pair
  // watch starts and it learns whether a main took over from it. A host
  // without pairings always serves.
  virtual PairCheck check_pairing(const Installation&, std::uint16_t /*db_port*/) { return {}; }

 protected:
  ~StartupHost() = default;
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
  fenced,         // a main took over from this one: it does not serve
};
// Whether the program gives up after such an end (status 1); "not ready"
// keeps running with its error shown, "ready" runs on.
bool startup_failed(StartupEnd end);

// The installation checks; the first failing one gives the failure.
std::expected<void, StartupFailure> preflight(const Path& install_root);
// The folder whose access decides whether `dir` can be written: `dir`, or
// when it is not there yet, the nearest folder above it that is (where it
// has to be made). `present` says whether an entry exists.
Path folder_to_write(const Path& dir, const std::function<bool(const Path&)>& present);
// The same, as the message text only.
std::expected<void, std::string> preflight_check(const Path& install_root);

// "exit code: N", or "exit code: 0x..." (lower-case hexadecimal) for a code
// that is negative as a signed 32-bit number.
std::string describe_exit_status(std::uint32_t code);

// The start: the servers through `services`, the threads through `host`.
// `settings`: the installation's settings as already read (nullopt: read
// here); settings without a database password are read again to store a
// generated one.
StartupEnd run_startup_sequence(StartupView& view, const Path& install_root, const ServerStateHolder& state,
                                Services& services, StartupHost& host, const StartupTimings& timings,
                                const std::stop_token& stop, std::optional<InstallSettings> settings = std::nullopt);

}  // namespace kv
