/*
 * Folds each byte in by XOR, then multiplies modulo 2^64; empty input returns the starting value.
 */
#include "platform/hash.h"

namespace kv::platform {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace kv::platform
