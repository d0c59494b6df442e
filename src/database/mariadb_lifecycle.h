// Provisioning and start of the installation's MariaDB server: first-run data
// directory and root password, production start, authenticated check,
// stale-password reset, five attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "database/client_check.h"
#include "database/mariadb_commands.h"
#include "database/process_cleanup.h"
#include "foundation/child_process.h"
#include "foundation/install_layout.h"

namespace kv {

struct RunningDatabase {
  ChildProcess child;
  std::uint16_t port = 0;
};

struct StartOptions {
  std::chrono::milliseconds attempt_pause{3000};     // after a failed attempt
  std::chrono::milliseconds temp_port_open{30000};   // for the temporary server's port to open
  std::chrono::milliseconds temp_port_close{10000};  // for it to close after the shutdown request
  std::chrono::milliseconds killed_port_close{5000}; // after a temporary or verification server was killed
  std::chrono::milliseconds stop_exit_wait{2000};    // for a server asked to shut down to end by itself
  std::chrono::milliseconds verify_ping{30000};
  std::chrono::milliseconds production_ping{25000};
  PingTimings ping;
  CleanupOptions cleanup;
};

// The server's platform facts for this data directory: the socket in a folder
// only this user can enter, and whether it runs as root.
ServerPlatform mariadb_server_platform(const Path& data_dir);
// The installation's private temporary folder for MariaDB, created when
// missing; nullopt when it cannot be had (the server's default applies).
std::optional<Path> installation_tmp_dir(const Path& data_dir);

// Starts the installation's MariaDB (up to five attempts) and returns the
// running server and its port, or "MariaDB failed to start after 5 attempts".
// Must never run on two threads at once for the same installation.
std::expected<RunningDatabase, std::string> start_mariadb(const Path& install_root,
                                                          const StartOptions& options = {});

}  // namespace kv
