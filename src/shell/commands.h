// The one-shot commands of the command line (--version, --backup-now,
// --restore, --diagnose, --status) and what they share: whether an instance
// runs for this Install root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/install_layout.h"
#include "platform/instance_lock.h"
#include "shell/command_line.h"

namespace kv {

// The Ports file's numbers.
struct PortsFileFacts {
  std::uint16_t php_port = 0;
  std::uint16_t db_port = 0;
  std::uint32_t pid = 0;
};
// Reads the Ports file's text ("php_port", "db_port", "pid" members); nullopt
// when a member is missing or out of range.
std::optional<PortsFileFacts> parse_ports_file(std::string_view text);

struct InstanceProbe {
  bool running = false;
  std::optional<PortsFileFacts> ports;    // from the Ports file, when it is there
  platform::InstanceLock lock;            // held when nothing runs and the caller asked to keep it
  std::string lock_problem;               // when the lock could not be had for another reason
};
// Whether an instance runs for `install_root`: its installation lock is held
// elsewhere, or the Ports file names a live process. With keep_lock the lock
// stays held (nothing may start meanwhile); otherwise it is released at once.
InstanceProbe probe_instance(const Path& install_root, bool keep_lock);

// Restore progress as shown on a terminal: "[#####.....]  50%  1.0 MB of 2.0 MB".
std::string progress_bar(std::uint64_t done, std::uint64_t total, std::size_t width = 30);
// Whole percent (0 when the total is unknown).
int progress_percent(std::uint64_t done, std::uint64_t total);
// The plain line for a log or a pipe: "restore: 50% (1.0 MB of 2.0 MB)".
std::string progress_line(std::uint64_t done, std::uint64_t total);

// "a termination request (SIGINT)" for a POSIX signal number (SIGHUP,
// SIGINT, SIGTERM named; others plain).
std::string termination_request_text(int signal_number);

// One line on standard output (say) or standard error (complain), flushed at
// once: what a one-shot command tells the person who typed it.
void say(const std::string& text);
void complain(const std::string& text);

// "Kestavion Server 1.1.0"
std::string version_text();

// Runs one command other than Run; returns the exit status.
int run_command(const Command& command, const Path& install_root);

}  // namespace kv
