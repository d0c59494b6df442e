#include "platform/aes_gcm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace kv::platform {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP takes int lengths; long inputs go through in slices of this size.
constexpr std::size_t kSlice = std::size_t{1} << 30;

}  // namespace

namespace {

// Decrypts `in` into `out` (which may be the same memory) and checks the tag.
std::expected<void, AesGcmError> decrypt_into(AesGcmKey key, AesGcmNonce nonce, const std::uint8_t* in,
                                              std::uint8_t* out, std::size_t size,
                                              std::span<const std::uint8_t, kAesGcmTagSize> tag) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(AesGcmError::internal);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::unexpected(AesGcmError::internal);
  }
  std::size_t done = 0;
  while (done < size) {
    const std::size_t n = std::min(kSlice, size - done);
    int out_len = 0;
    if (EVP_DecryptUpdate(ctx.get(), out + done, &out_len, in + done, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(out_len) != n) {
      return std::unexpected(AesGcmError::internal);
    }
    done += n;
  }
  // OpenSSL copies the expected tag; the cast only satisfies its signature.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return std::unexpected(AesGcmError::internal);
  }
  int final_len = 0;
  std::uint8_t scratch[16];
  if (EVP_DecryptFinal_ex(ctx.get(), scratch, &final_len) != 1) return std::unexpected(AesGcmError::authentication);
  return {};
}

}  // namespace

std::expected<SecureBytes, AesGcmError> aes256_gcm_decrypt(AesGcmKey key, AesGcmNonce nonce,
                                                           std::span<const std::uint8_t> ciphertext,
                                                           std::span<const std::uint8_t, kAesGcmTagSize> tag) {
  SecureBytes plain(ciphertext.size());
  if (auto r = decrypt_into(key, nonce, ciphertext.data(), plain.data(), ciphertext.size(), tag); !r) {
    return std::unexpected(r.error());  // `plain` wipes itself
  }
  return plain;
}

std::expected<void, AesGcmError> aes256_gcm_decrypt_in_place(AesGcmKey key, AesGcmNonce nonce,
                                                             std::span<std::uint8_t> data,
                                                             std::span<const std::uint8_t, kAesGcmTagSize> tag) {
  auto r = decrypt_into(key, nonce, data.data(), data.data(), data.size(), tag);
  if (!r) secure_wipe(data.data(), data.size());
  return r;
}

std::expected<AesGcmSealed, std::string> aes256_gcm_encrypt(AesGcmKey key, AesGcmNonce nonce,
                                                            std::span<const std::uint8_t> plaintext) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(std::string("cannot create cipher context"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::unexpected(std::string("cannot initialise AES-256-GCM"));
  }
  AesGcmSealed sealed;
  sealed.ciphertext.resize(plaintext.size());
  std::size_t done = 0;
  while (done < plaintext.size()) {
    const std::size_t n = std::min(kSlice, plaintext.size() - done);
    int out_len = 0;
    if (EVP_EncryptUpdate(ctx.get(), sealed.ciphertext.data() + done, &out_len, plaintext.data() + done,
                          static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(out_len) != n) {
      return std::unexpected(std::string("AES-256-GCM encryption failed"));
    }
    done += n;
  }
  int final_len = 0;
  std::uint8_t scratch[16];
  if (EVP_EncryptFinal_ex(ctx.get(), scratch, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(sealed.tag.size()),
                          sealed.tag.data()) != 1) {
    return std::unexpected(std::string("AES-256-GCM encryption failed"));
  }
  return sealed;
}

}  // namespace kv::platform
