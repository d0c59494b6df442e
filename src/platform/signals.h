// Termination requests from outside (Ctrl-C, a service manager, session end).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kv::platform {

// Keeps termination requests from ending the process: they are queued for
// wait_termination_request() instead. Best called early on the thread that
// starts the others (threads started later inherit it); a request that
// reaches a thread already running is queued the same way.
void hold_termination_requests();
// For a program whose event loop takes termination requests itself later
// (GLib's signal sources): until release_deferred_termination_requests() on
// the same thread, requests neither end the process nor reach the threads
// it starts meanwhile (they inherit the deferral and keep it); a request
// that came meanwhile arrives at the release. Windows: nothing to do (its
// console requests are the process's, handled when asked for).
void defer_termination_requests();
void release_deferred_termination_requests();
// Waits at most `timeout` for a termination request; true when one came.
bool wait_termination_request(std::chrono::milliseconds timeout);

// The same, telling which request came, by its POSIX signal number
// (SIGINT 2, SIGTERM 15, SIGHUP 1; other systems map their own requests onto
// these); nullopt when none came in time.
std::optional<int> wait_termination_signal(std::chrono::milliseconds timeout);

// --- Stop requests from another process of this user, by name -------------
//
// Windows has no signal another program can send a console-less or windowed
// process; a named event stands in for SIGTERM there:
// - accept_named_stop_requests(name) makes an owner-only named event and
//   queues a termination request (SIGTERM's number) each time it is set. It
//   needs hold_termination_requests() to have run, and lasts as long as the
//   process. Calling it again with another name adds that name.
// - send_named_stop_request(name) sets the event: true when a process
//   accepts requests under that name, false when none does.
// On POSIX SIGTERM already is that request: the first does nothing and the
// second returns false (callers signal the process instead).
void accept_named_stop_requests(const std::string& name);
bool send_named_stop_request(const std::string& name);

}  // namespace kv::platform
