// The other processes of this machine: listing them, asking them to end,
// ending them, and who listens on a port.
//
// Guarantees (every backend):
// - Process id 0 names no process: the calls below fail with "no process"
//   (pid_alive says false) and touch nothing.
// - A process that is already gone is not an error for kill_pid and
//   request_termination.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv::platform {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::filesystem::path exe;       // empty when it cannot be read
  std::vector<std::string> args;   // argv, empty when it cannot be read
};

// Processes of this user (all, when run as root) that can be inspected.
std::vector<ProcessInfo> list_processes();
// Forcibly ends a process by id. Not an error when it is already gone.
std::expected<void, std::string> kill_pid(std::uint32_t pid);
// Asks a process to end (it may clean up first). Not an error when it is gone.
std::expected<void, std::string> request_termination(std::uint32_t pid);
bool pid_alive(std::uint32_t pid);
// The process listening on TCP port `port` of the loopback or any address,
// when the system shows it to this user; nullopt when none is seen.
std::optional<std::uint32_t> tcp_listener_pid(std::uint16_t port);
std::uint32_t current_pid();

}  // namespace kv::platform
