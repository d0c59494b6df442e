// The Server log (tmp/kestavion_server.log) and the Console echo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/install_layout.h"

namespace kv {

// "[{seconds}] {message}\n"
std::string format_log_entry(std::int64_t unix_seconds, std::string_view message);
// Whole seconds since the epoch, 0 for a clock set before 1970.
std::int64_t unix_seconds_now();

// Appends one entry. Never fails its caller, never creates folders.
void append_server_log(const Path& install_root, std::string_view message);

// Console echo: "[Kestavion] {text}\n" on standard output / standard error.
// Write failures are ignored.
void console_out(std::string_view text);
void console_err(std::string_view text);
// Both: log `message` and echo it on standard error.
void log_and_echo_err(const Path& install_root, std::string_view message);

}  // namespace kv
