#include "database/mariadb_messages.h"

namespace kv::dbmsg {

namespace {
// The views may point at temporaries such as a std::to_string result: they live until the full
// call expression ends, and the bytes are copied before that.
std::string cat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return s;
}
}  // namespace

std::string temp_start_failed(std::string_view error) { return cat("MariaDB temp start failed: ", error); }
std::string verify_start_failed(std::string_view error) { return cat("MariaDB verify start failed: ", error); }
std::string start_failed(std::string_view error) { return cat("Failed to start MariaDB: ", error); }
std::string ended_while_starting(std::uint16_t port) {
  return "the server ended before it answered on port " + std::to_string(port) +
         " (its own log: mariadb/data/mariadb.err)";
}
std::string port_held_by_other_server(std::uint16_t port, std::string_view data_dir) {
  return "port " + std::to_string(port) + " is held by another MariaDB server (data directory " + std::string(data_dir) +
         ")";
}

std::string stale_password(std::uint16_t port) {
  return cat("STALE_PASSWORD: auth failed on port ", std::to_string(port), " — reset required");
}

// An empty tail drops the colon too, as when the installer could not be run at all; with "exit
// code 1" and "a | b" the text ends in "(exit code 1): a | b".
std::string installer_failed(std::string_view status, std::string_view output_tail) {
  std::string s = cat("MariaDB data directory setup failed (", status, ")");
  if (!output_tail.empty()) s.append(": ").append(output_tail);
  return s;
}

std::string attempt_failed(int attempt, int total, std::string_view error) {
  return "MariaDB start attempt " + std::to_string(attempt) + "/" + std::to_string(total) + " failed: " +
         std::string(error);
}

std::string all_attempts_failed(int total) {
  return cat("MariaDB failed to start after ", std::to_string(total), " attempts");
}

std::string authenticated(std::uint16_t port) { return cat("MariaDB authenticated on port ", std::to_string(port)); }

std::string echo_starting(std::uint16_t port) { return cat("Starting MariaDB on port ", std::to_string(port), "..."); }
std::string echo_ready(std::uint16_t port) {
  return cat("MariaDB ready (authenticated) on port ", std::to_string(port));
}
// The total is written into the text here and in importing(), so a change of kImportAttempts has
// to be made in both by hand.
std::string echo_importing(int attempt) { return cat("Importing schema (attempt ", std::to_string(attempt), "/3)..."); }

std::string importing(int attempt) {
  return cat("init_database: importing schema attempt ", std::to_string(attempt), "/3...");
}
std::string schema_exec_error(std::string_view error) { return cat("init_database: schema exec error: ", error); }

}  // namespace kv::dbmsg
