// The App bundle file (app_bundle.kvpk): a 20-byte header, the AES-256-GCM
// ciphertext of a tar archive, and the 16-byte tag.
//
//   0  4  "KVPK"
//   4  1  format version (1)
//   5  3  reserved
//   8 12  nonce
//  20  n  ciphertext
//  20+n 16 tag (no associated data: the header is not authenticated)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings.h"
#include "platform/secure_memory.h"

namespace kv {

inline constexpr std::string_view kBundleMagic = "KVPK";
inline constexpr std::uint8_t kBundleVersion = 1;
inline constexpr std::size_t kBundleHeaderSize = 20;
inline constexpr std::size_t kBundleTagSize = 16;
inline constexpr std::size_t kBundleNonceSize = 12;
inline constexpr std::uint64_t kBundleMaxCiphertext = (std::uint64_t{1} << 36) + 16;

enum class BundleErrorKind { io, magic, version, truncated, decryption, tar, no_key };

struct BundleError {
  BundleErrorKind kind = BundleErrorKind::io;
  std::string detail;    // io / tar: the system's or reader's text
  unsigned version = 0;  // version: the byte found
};

// The text the Server log shows for an error.
std::string bundle_error_text(const BundleError& e);

// The quick check before anything else happens: at least 8 bytes, the magic
// and version 1.
bool bundle_header_plausible(std::span<const std::uint8_t> first_bytes);

// The envelope's checks in their order, from the file's first bytes (up to
// kBundleHeaderSize of them) and its size: size, magic, version, then the
// length limits (reported as a decryption failure).
std::expected<void, BundleError> check_bundle_envelope(std::span<const std::uint8_t> head, std::uint64_t file_size);

// Builds a bundle around `payload` (the producer's side).
std::expected<std::vector<std::uint8_t>, std::string> seal_bundle(const BundleKey& key,
                                                                  std::span<const std::uint8_t, kBundleNonceSize> nonce,
                                                                  std::span<const std::uint8_t> payload);

}  // namespace kv
