/*
 * Clears memory through OPENSSL_cleanse, which compilers do not optimise away.
 */
#include "platform/secure_memory.h"

#include <openssl/crypto.h>

namespace kv::platform {

void secure_wipe(void* p, std::size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

}  // namespace kv::platform
