// The Server log (tmp/kestavion_server.log) and the Console echo.
//
// Each entry reaches the file in one append-mode write. Once the file holds
// `rotate_at` bytes it is renamed to kestavion_server.log.1 (the one previous
// file kept, replacing an older one) and the next entry starts a new file.
// Warnings about standing conditions go through append_server_warning, which
// writes each distinct text at most once per log and start of the program.
//
// A log that cannot be written (a read-only installation, a missing tmp
// folder) loses nothing: its entries go to standard error as they would have
// stood in the file, after one line saying why and where the file should be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/install_layout.h"

namespace kv {

struct ServerLogLimits {
  std::uint64_t rotate_at = 10 * 1024 * 1024;  // bytes
  std::size_t distinct_warnings = 256;          // remembered per log; later new ones are not written
};

// "[{seconds}] {message}\n"
std::string format_log_entry(std::int64_t unix_seconds, std::string_view message);
// Whole seconds since the epoch, 0 for a clock set before 1970.
std::int64_t unix_seconds_now();

// tmp/kestavion_server.log and its previous file, kestavion_server.log.1.
Path server_log_path(const Path& install_root);
Path previous_server_log_path(const Path& install_root);

// What becomes of an entry the file did not take, given what standard error
// has already had about this log since the start.
struct LogFallbackState {
  bool explained = false;       // the line saying why the file is not written
  bool entry_on_stderr = false;  // this entry is there already (log_and_echo_err)
};
struct LogFallbackAction {
  bool explain = false;     // say once why the file is not written, and where it is
  bool echo_entry = false;  // the entry itself, as the file would hold it
};
LogFallbackAction log_fallback(const LogFallbackState& state);
// "Server log cannot be written (<why>): <path>; its entries follow on standard error"
std::string log_unwritable_message(const Path& log, std::string_view why);

// Appends one entry. Never fails its caller, never creates folders; an entry
// that cannot be written goes to standard error instead (see above).
void append_server_log(const Path& install_root, std::string_view message);
void append_server_log(const Path& install_root, std::string_view message, const ServerLogLimits& limits);

// A warning about a condition that stays while the program runs (a setting,
// a file of the installation): written like append_server_log unless the
// same text was already written to this log since the program started.
// Memory is bounded: after `distinct_warnings` different texts one line says
// so, and further new warnings are not written. Returns whether it was written.
bool append_server_warning(const Path& install_root, std::string_view message);
bool append_server_warning(const Path& install_root, std::string_view message, const ServerLogLimits& limits);
// Forgets which warnings were written, and that standard error was told
// about a log that cannot be written (a new start within the same process).
void forget_server_warnings();
// The line written once when a log's warnings are no longer remembered.
std::string warnings_suppressed_message(std::size_t distinct_warnings);

// Console echo: "[Kestavion] {text}\n" on standard output / standard error.
// Write failures are ignored.
void console_out(std::string_view text);
void console_err(std::string_view text);
// Both: log `message` and echo it on standard error.
void log_and_echo_err(const Path& install_root, std::string_view message);

}  // namespace kv
