/*
 * Tells callers at run time that this build runs on Windows.
 */
#include "platform/os.h"

namespace kv::platform {

OsFamily this_os() { return OsFamily::windows; }

}  // namespace kv::platform
