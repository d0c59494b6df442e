// SipHash, the keyed 64-bit hash of Aumasson and Bernstein.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv {

// SipHash-c-d over `data` with the key halves k0 (bytes 0-7) and k1 (bytes
// 8-15), both read little-endian.
std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

// SipHash-1-3, the variant used for machine identifiers.
inline std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return siphash(data, k0, k1, 1, 3);
}

}  // namespace kv
