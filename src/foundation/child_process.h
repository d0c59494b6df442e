// The one way a child of this program is ended. Whoever owns the child asks
// it to end in its own way first (MariaDB's admin shutdown, see
// database/mariadb_stop.h; PHP and the tools are not asked); then the child
// gets a bounded wait for its own end, what still runs is killed, and its
// status is collected, so that no child is ever left running or unreaped.
#pragma once

#include <chrono>
#include <optional>

#include "platform/process.h"

namespace kv {

using ExitCode = platform::ExitCode;

struct ChildEnd {
  bool ended_on_its_own = false;       // it exited within the grace, before a kill
  std::optional<ExitCode> exit_code;   // its status, when it could be read
};

// Waits at most `grace` for the child to end by itself (no wait when it is
// zero), then kills it if it still runs and waits for its end. Every step
// ignores its failure.
ChildEnd end_child(platform::Process& child, std::chrono::milliseconds grace = std::chrono::milliseconds(0));

}  // namespace kv
