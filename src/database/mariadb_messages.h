// Texts of the database service: Server log entries, Console echo lines and
// the error texts of the MariaDB start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv::dbmsg {

inline constexpr int kStartAttempts = 5;
inline constexpr int kImportAttempts = 3;

// Error texts of one start attempt, and the final one.
inline constexpr std::string_view kBinariesNotFound = "MariaDB binaries not found in mariadb/bin/";
std::string temp_start_failed(std::string_view error);    // "MariaDB temp start failed: {}"
std::string verify_start_failed(std::string_view error);  // "MariaDB verify start failed: {}"
std::string start_failed(std::string_view error);         // "Failed to start MariaDB: {}"
// "port {} is held by another MariaDB server (data directory {})"
std::string port_held_by_other_server(std::uint16_t port, std::string_view data_dir);
// "the server ended before it answered on port {} (its own log: mariadb/data/mariadb.err)"
std::string ended_while_starting(std::uint16_t port);
std::string stale_password(std::uint16_t port);           // "STALE_PASSWORD: auth failed on port {} — reset required"
std::string installer_failed(std::string_view status, std::string_view output_tail);
                                                          // "MariaDB data directory setup failed ({}): {}"
std::string attempt_failed(int attempt, int total, std::string_view error);  // "MariaDB start attempt {}/{} failed: {}"
std::string all_attempts_failed(int total);               // "MariaDB failed to start after {} attempts"

// Server log entries of the start.
std::string authenticated(std::uint16_t port);            // "MariaDB authenticated on port {}"
inline constexpr std::string_view kProductionAuthFailed =
    "Production auth FAILED — stale password, will trigger reset";
inline constexpr std::string_view kRemovingMarker = "Removing password marker to force reset";
inline constexpr std::string_view kRemovingHalfMadeDataDir =
    "Removing the data directory left half made by an interrupted first start";
inline constexpr std::string_view kFirstRunLog = "First run: setting root password via --skip-grant-tables";
inline constexpr std::string_view kTempPortNotClosed = "WARN: skip-grant-tables port did not close in 10s";
inline constexpr std::string_view kVerifying = "Verifying password by starting MariaDB normally...";
inline constexpr std::string_view kPasswordVerified = "Password verified OK — marker written";
inline constexpr std::string_view kPasswordNotVerified =
    "WARNING: Password verification failed — marker NOT written";

// Console echo lines (the "[Kestavion] " word and the line end are added by
// the echo itself).
inline constexpr std::string_view kEchoInitializing = "Initializing MariaDB data...";
inline constexpr std::string_view kEchoFirstRun = "First run: setting root password...";
std::string echo_starting(std::uint16_t port);           // "Starting MariaDB on port {}..."
std::string echo_ready(std::uint16_t port);              // "MariaDB ready (authenticated) on port {}"
std::string echo_importing(int attempt);                 // "Importing schema (attempt {}/3)..."

// Schema initialisation.
inline constexpr std::string_view kNoClient = "init_database: mysql client not found — skipping";
inline constexpr std::string_view kRunningInit = "init_database: running m_init.dat...";
inline constexpr std::string_view kAlreadyInitialized =
    "init_database: database already initialized — skipping";
inline constexpr std::string_view kNoCoreScript = "init_database: m_core.dat not found — cannot import schema";
std::string importing(int attempt);                      // "init_database: importing schema attempt {}/3..."
std::string schema_exec_error(std::string_view error);   // "init_database: schema exec error: {}"
inline constexpr std::string_view kImportRetry = "init_database: import failed, retrying...";
inline constexpr std::string_view kImportVerified = "init_database: schema import verified OK";
inline constexpr std::string_view kAllImportsFailed = "init_database: ALL import attempts failed";

}  // namespace kv::dbmsg
