// Termination requests from outside (Ctrl-C, a service manager, session end).
#pragma once

#include <chrono>
#include <optional>

namespace kv::platform {

// Keeps termination requests from ending the process: they are queued for
// wait_termination_request() instead. Best called early on the thread that
// starts the others (threads started later inherit it); a request that
// reaches a thread already running is queued the same way.
void hold_termination_requests();
// Waits at most `timeout` for a termination request; true when one came.
bool wait_termination_request(std::chrono::milliseconds timeout);

// The same, telling which request came, by its POSIX signal number
// (SIGINT 2, SIGTERM 15, SIGHUP 1; other systems map their own requests onto
// these); nullopt when none came in time.
std::optional<int> wait_termination_signal(std::chrono::milliseconds timeout);

}  // namespace kv::platform
