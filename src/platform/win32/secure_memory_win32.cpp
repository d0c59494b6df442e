/*
 * Clears memory with a call the compiler may not drop.
 */
#include <windows.h>

#include "platform/secure_memory.h"

namespace kv::platform {

void secure_wipe(void* p, std::size_t n) {
  if (p != nullptr && n > 0) ::SecureZeroMemory(p, n);
}

}  // namespace kv::platform
