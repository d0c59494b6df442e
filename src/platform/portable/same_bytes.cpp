#include "platform/hmac.h"

namespace kv::platform {

bool same_bytes_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, whatever the first difference; volatile keeps
  // the compiler from ending the loop early.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace kv::platform
