// Telling a service manager how the program is doing.
//
// When the program runs under a service manager that asked for it (the
// variable NOTIFY_SOCKET names a Unix datagram socket: systemd's readiness
// protocol, `Type=notify`), each call sends one datagram holding `message`
// ("READY=1", "STOPPING=1", "STATUS=...", newline-separated assignments).
// A name starting with '@' is in the abstract namespace. Without the
// variable, and on systems without such a manager, nothing happens; a
// manager that has gone away is no error either (the program goes on).
#pragma once

#include <string_view>

namespace kv::platform {

// Takes the manager's address out of the environment, for this process's own
// notifications: children inherit the environment, and a server that speaks
// the same protocol (Debian's MariaDB does) would otherwise tell the manager
// that the service is ready before this program is. Call once at start,
// before any thread or child process exists.
void claim_service_manager_socket();
void notify_service_manager(std::string_view message);

}  // namespace kv::platform
