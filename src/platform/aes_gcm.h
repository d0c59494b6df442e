// AES-256 in Galois/Counter Mode (NIST SP 800-38D), 96-bit nonce, 128-bit
// tag, no associated data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/secure_memory.h"

namespace kv::platform {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

using AesGcmKey = std::span<const std::uint8_t, kAesGcmKeySize>;
using AesGcmNonce = std::span<const std::uint8_t, kAesGcmNonceSize>;
using AesGcmTag = std::array<std::uint8_t, kAesGcmTagSize>;

enum class AesGcmError {
  authentication,  // the tag does not match: wrong key or altered data
  internal,        // the cipher library refused the operation
};

// Decrypts and verifies. The plaintext is handed out only after the tag has
// been checked; on a mismatch whatever was decrypted is wiped and nothing is
// returned.
std::expected<SecureBytes, AesGcmError> aes256_gcm_decrypt(AesGcmKey key, AesGcmNonce nonce,
                                                           std::span<const std::uint8_t> ciphertext,
                                                           std::span<const std::uint8_t, kAesGcmTagSize> tag);

// The same in place: `data` holds the ciphertext and, on success, the
// plaintext. On a mismatch `data` is wiped.
std::expected<void, AesGcmError> aes256_gcm_decrypt_in_place(AesGcmKey key, AesGcmNonce nonce,
                                                             std::span<std::uint8_t> data,
                                                             std::span<const std::uint8_t, kAesGcmTagSize> tag);

struct AesGcmSealed {
  std::vector<std::uint8_t> ciphertext;
  AesGcmTag tag{};
};

// Encrypts `plaintext`; the nonce must never be used twice with one key.
std::expected<AesGcmSealed, std::string> aes256_gcm_encrypt(AesGcmKey key, AesGcmNonce nonce,
                                                            std::span<const std::uint8_t> plaintext);

}  // namespace kv::platform
