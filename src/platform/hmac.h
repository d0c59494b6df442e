// HMAC-SHA-256 (RFC 2104 with SHA-256): a keyed tag that proves a message
// comes from a holder of the key and was not changed on the way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kv::platform {

inline constexpr std::size_t kHmacSha256Size = 32;
using HmacSha256 = std::array<std::uint8_t, kHmacSha256Size>;

// The tag of `data` under `key` (a key of any length, as RFC 2104 allows).
// nullopt only when the system's cipher library refuses to work at all.
std::optional<HmacSha256> hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);

// Whether two byte strings are equal, in a time that depends on their
// lengths only (never on where they differ): for comparing tags.
bool same_bytes_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace kv::platform
