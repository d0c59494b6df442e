// AES-256 in Galois/Counter Mode (NIST SP 800-38D), 96-bit nonce, 128-bit
// tag, no associated data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/secure_memory.h"

namespace kv::platform {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;
inline constexpr std::size_t kAesGcmBlockSize = 16;

using AesGcmKey = std::span<const std::uint8_t, kAesGcmKeySize>;
using AesGcmNonce = std::span<const std::uint8_t, kAesGcmNonceSize>;
using AesGcmTag = std::array<std::uint8_t, kAesGcmTagSize>;
using AesGcmTagView = std::span<const std::uint8_t, kAesGcmTagSize>;

enum class AesGcmError {
  authentication,  // the tag does not match: wrong key or altered data
  internal,        // the cipher library refused the operation, or the calls broke the rules below
};

// Decryption in pieces, in place:
//
//   AesGcmDecryptor d;
//   d.init(key, nonce);
//   d.update(chunk) ...   // each chunk is decrypted where it lies
//   d.finish(tag);        // authentication error when the tag does not match
//
// Rules every backend relies on (and the POSIX one enforces, so that a caller
// that works here works on Windows too):
// - Every chunk but the last is a whole number of kAesGcmBlockSize (16-byte)
//   blocks. The last chunk may have any length, including none; after a
//   chunk that is not a multiple of 16 bytes no further update() may come.
//   (Windows' BCrypt chains GCM calls with BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG
//   only on whole blocks; its finish() is the final, unchained call that
//   checks the tag.)
// - Plaintext handed out by update() is unauthenticated until finish() has
//   succeeded: a caller that acts on it must be able to undo that.
// - init() may be called again to start over with the same object.
// Chunks of any size up to the span's limit are fine; backends slice them.
class AesGcmDecryptor {
 public:
  AesGcmDecryptor();
  ~AesGcmDecryptor();
  AesGcmDecryptor(AesGcmDecryptor&&) noexcept;
  AesGcmDecryptor& operator=(AesGcmDecryptor&&) noexcept;
  AesGcmDecryptor(const AesGcmDecryptor&) = delete;
  AesGcmDecryptor& operator=(const AesGcmDecryptor&) = delete;

  std::expected<void, AesGcmError> init(AesGcmKey key, AesGcmNonce nonce);
  std::expected<void, AesGcmError> update(std::span<std::uint8_t> chunk);
  // Checks the tag over everything given to update() since init().
  std::expected<void, AesGcmError> finish(AesGcmTagView tag);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same in place in one call: `data` holds the ciphertext and, on
// success, the plaintext. On a mismatch `data` is wiped.
inline std::expected<void, AesGcmError> aes256_gcm_decrypt_in_place(AesGcmKey key, AesGcmNonce nonce,
                                                                    std::span<std::uint8_t> data,
                                                                    AesGcmTagView tag) {
  AesGcmDecryptor d;
  auto r = d.init(key, nonce);
  if (r) r = d.update(data);
  if (r) r = d.finish(tag);
  if (!r) secure_wipe(data.data(), data.size());
  return r;
}

// Decrypts and verifies. The plaintext is handed out only after the tag has
// been checked; on a mismatch whatever was decrypted is wiped and nothing is
// returned.
inline std::expected<SecureBytes, AesGcmError> aes256_gcm_decrypt(AesGcmKey key, AesGcmNonce nonce,
                                                                  std::span<const std::uint8_t> ciphertext,
                                                                  AesGcmTagView tag) {
  SecureBytes plain(ciphertext.begin(), ciphertext.end());
  if (auto r = aes256_gcm_decrypt_in_place(key, nonce, plain, tag); !r) return std::unexpected(r.error());
  return plain;
}

struct AesGcmSealed {
  std::vector<std::uint8_t> ciphertext;
  AesGcmTag tag{};
};

// Encrypts `plaintext`; the nonce must never be used twice with one key.
std::expected<AesGcmSealed, std::string> aes256_gcm_encrypt(AesGcmKey key, AesGcmNonce nonce,
                                                            std::span<const std::uint8_t> plaintext);

}  // namespace kv::platform
