// `--stop`: asks the instance that runs for an Install root to make its
// ordered stop, and waits until it has.
//
// How the request travels:
// - Windows: a named event per installation (owner-only), which the running
//   program made when it took the installation; it counts as a termination
//   request there (platform/signals.h).
// - POSIX: SIGTERM to the running program, found through the Ports file (or,
//   while it starts, the installation lock's holder), and only after checking
//   that the process runs this very program file.
// The wait ends when the installation lock is free again: the program holds
// it until its stop has finished, servers included.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/install_layout.h"

namespace kv {

// Which process a POSIX stop request goes to: the Ports file's pid, else the
// lock holder's, never this process; nullopt when neither names another one.
std::optional<std::uint32_t> stop_target(std::optional<std::uint32_t> ports_pid,
                                         std::optional<std::uint32_t> lock_holder_pid, std::uint32_t own_pid);

struct StopOptions {
  std::chrono::milliseconds limit{60'000};  // how long the stop may take
  std::chrono::milliseconds poll{100};
};

// Exit status: 0 stopped, 3 none ran, 1 it could not be asked or did not
// stop within the limit. Says what happened on the standard streams.
int stop_running_instance(const Path& install_root, const StopOptions& options = {});

}  // namespace kv
