// What each backend provides for sockets, so that their ownership and the
// rules above single calls (portable/sockets.cpp) are written once. Not a
// face of the platform.
#pragma once

#include <cstdint>
#include <expected>

#include "platform/net.h"

namespace kv::platform::sys {

// Closes socket `fd` (never -1).
void close_socket(int fd);

// The system refused `operation` for the reason `code`.
inline std::unexpected<NetError> system_failure(const char* operation, std::uint32_t code) {
  return std::unexpected(NetError{NetErrorKind::system, {operation, code}});
}
// A failure the system gives no code for (`operation` is "" where the text
// names none).
inline std::unexpected<NetError> failure(NetErrorKind kind, const char* operation = "") {
  return std::unexpected(NetError{kind, {operation, 0}});
}

}  // namespace kv::platform::sys
