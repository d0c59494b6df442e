// What each backend provides for sockets, so that their ownership and the
// rules above single calls (portable/sockets.cpp) are written once. Not a
// face of the platform.
#pragma once

namespace kv::platform::sys {

// Closes socket `fd` (never -1).
void close_socket(int fd);

}  // namespace kv::platform::sys
