// The one-shot commands of the command line (--version, --help,
// --backup-now, --restore, --diagnose, --status, --stop).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/install_layout.h"
#include "shell/command_line.h"

namespace kv {

// Restore progress as shown on a terminal: "[#####.....]  50%  1.0 MB of 2.0 MB".
std::string progress_bar(std::uint64_t done, std::uint64_t total, std::size_t width = 30);
// Whole percent (0 when the total is unknown).
int progress_percent(std::uint64_t done, std::uint64_t total);
// The plain line for a log or a pipe: "restore: 50% (1.0 MB of 2.0 MB)".
std::string progress_line(std::uint64_t done, std::uint64_t total);

// "a termination request (SIGINT)" for a POSIX signal number (SIGHUP,
// SIGINT, SIGTERM named; others plain).
std::string termination_request_text(int signal_number);

// "Kestavion Server 1.1.0"
std::string version_text();

// Runs one command other than Run; returns the exit status.
int run_command(const Command& command, const Path& install_root);

}  // namespace kv
