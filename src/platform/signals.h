// Termination requests from outside (Ctrl-C, a service manager, session end).
#pragma once

#include <chrono>

namespace kv::platform {

// Keeps termination requests from ending the process: they are queued for
// wait_termination_request() instead. Call on the main thread before any
// other thread starts, so every thread inherits it.
void hold_termination_requests();
// Waits at most `timeout` for a termination request; true when one came.
bool wait_termination_request(std::chrono::milliseconds timeout);

}  // namespace kv::platform
