// How this program stops a MariaDB server it runs: the admin tool asks it to
// shut down (the password in that one child's environment), the server gets
// a bounded wait to end by itself, and what still runs is killed and
// collected (foundation/child_process.h). Every stop of a server child goes
// through here: the first run's servers, a cancelled start and the exit-time
// stop alike.
#pragma once

#include <chrono>
#include <cstdint>

#include "foundation/child_process.h"
#include "foundation/installation.h"

namespace kv {

// Asks the server listening on 127.0.0.1:`port` to shut down and waits for
// the admin tool's end. False when the installation has no admin tool (then
// nothing was asked).
bool ask_mariadb_to_stop(const Installation& inst, std::uint16_t port);

struct MariadbStop {
  bool asked = false;  // the admin tool was run
  ChildEnd end;
};
// Asks, then gives the server `grace` to end by itself (none when nothing
// could be asked), then kills what still runs and collects it.
MariadbStop stop_mariadb(const Installation& inst, std::uint16_t port, platform::Process& server,
                         std::chrono::milliseconds grace);

}  // namespace kv
