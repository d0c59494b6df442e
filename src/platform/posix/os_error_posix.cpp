/*
 * Words a recorded error through errno_text, reading its code as an errno.
 */
#include "platform/os_error.h"

#include "platform/posix/posix_util.h"

namespace kv::platform {

std::string os_error_text(const OsError& error) {
  return posix::errno_text(error.operation.c_str(), static_cast<int>(error.code));
}

}  // namespace kv::platform
