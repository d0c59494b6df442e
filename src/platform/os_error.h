// A failed system call as a value: the operation that failed and the
// system's own code for why (errno, or GetLastError / WSAGetLastError). The
// backends return it; the text is made only where a message is wanted.
#pragma once

#include <cstdint>
#include <string>

namespace kv::platform {

struct OsError {
  std::string operation;  // what was attempted ("waitpid", "cannot start /usr/bin/x")
  std::uint32_t code = 0;
};

// "<operation>: <the system's text for code> (os error <code>)"
std::string os_error_text(const OsError& error);

}  // namespace kv::platform
