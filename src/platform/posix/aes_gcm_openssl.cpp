/*
 * Decrypts AES-256-GCM data in place, piece by piece, and encrypts whole buffers, both through
 * OpenSSL's EVP interface. A decryption runs init(), then update() for each chunk in order, then
 * finish() with the tag; two flags in the shared Impl refuse calls outside that order. The
 * plaintext update() leaves in the caller's buffer is unauthenticated until finish() succeeds, so
 * nothing may rely on it earlier. Encryption keeps its own context for one call and returns
 * ciphertext and tag together.
 */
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

struct AesGcmDecryptor::Impl {
  Ctx ctx;
  bool ready = false;  // init() succeeded and finish() has not run yet
  bool ended = false;  // the last update() was not a whole number of blocks
};

AesGcmDecryptor::AesGcmDecryptor() : impl_(std::make_unique<Impl>()) {}
AesGcmDecryptor::~AesGcmDecryptor() = default;
AesGcmDecryptor::AesGcmDecryptor(AesGcmDecryptor&&) noexcept = default;
AesGcmDecryptor& AesGcmDecryptor::operator=(AesGcmDecryptor&&) noexcept = default;

// Starts a new message, also after a failed or abandoned one, reusing the context. The order
// matters: the cipher is chosen first, then the nonce length, and only then are key and nonce
// given, because the length has to be known when the nonce is read. `ready` stays false if a step
// fails, so update() and finish() then refuse.
std::expected<void, AesGcmError> AesGcmDecryptor::init(AesGcmKey key, AesGcmNonce nonce) {
  if (!impl_) impl_ = std::make_unique<Impl>();  // a moved-from object starts over
  impl_->ready = false;
  impl_->ended = false;
  if (!impl_->ctx) impl_->ctx.reset(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* c = impl_->ctx.get();
  if (c == nullptr || EVP_CIPHER_CTX_reset(c) != 1 ||
      EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::unexpected(AesGcmError::internal);
  }
  impl_->ready = true;
  return {};
}

std::expected<void, AesGcmError> AesGcmDecryptor::update(std::span<std::uint8_t> chunk) {
  // The block rule is checked here as well, so that a caller breaking it
  // fails on Linux and not only on Windows.
  if (!impl_ || !impl_->ready) return std::unexpected(AesGcmError::internal);
  // Only the last chunk may have a partial block. With AES's 16-byte blocks, chunks of 32 and then
  // 20 bytes are accepted, but any call after the 20, even an empty one, fails and spoils the
  // message until the next init().
  if (impl_->ended) {
    impl_->ready = false;  // the rules were broken: no tag check can succeed any more
    return std::unexpected(AesGcmError::internal);
  }
  if (chunk.size() % kAesGcmBlockSize != 0) impl_->ended = true;
  std::size_t done = 0;
  while (done < chunk.size()) {
    // A chunk of 2.5 GiB goes through as 1 GiB, 1 GiB and 0.5 GiB, each of which fits an int.
    const std::size_t n = std::min(kSlice, chunk.size() - done);
    int out_len = 0;
    // Input and output are the same address, which EVP allows. GCM is a stream mode, so each call
    // must yield exactly as many bytes as it was given; another count is treated as failure.
    if (EVP_DecryptUpdate(impl_->ctx.get(), chunk.data() + done, &out_len, chunk.data() + done,
                          static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(out_len) != n) {
      impl_->ready = false;
      return std::unexpected(AesGcmError::internal);
    }
    done += n;
  }
  return {};
}

std::expected<void, AesGcmError> AesGcmDecryptor::finish(AesGcmTagView tag) {
  if (!impl_ || !impl_->ready) return std::unexpected(AesGcmError::internal);
  // Cleared before the check, so each init() allows one finish(), whatever its result.
  impl_->ready = false;
  // OpenSSL copies the expected tag; the cast only satisfies its signature.
  if (EVP_CIPHER_CTX_ctrl(impl_->ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return std::unexpected(AesGcmError::internal);
  }
  // GCM adds no padding, so the final call writes no plaintext and scratch only gives it a valid
  // place. Its work is comparing the tag; a mismatch is reported as `authentication`, apart from
  // the `internal` failures.
  int final_len = 0;
  std::uint8_t scratch[16];
  if (EVP_DecryptFinal_ex(impl_->ctx.get(), scratch, &final_len) != 1) {
    return std::unexpected(AesGcmError::authentication);
  }
  return {};
}

// The caller must never use a nonce twice with the same key, as GCM loses its protection then;
// nothing here checks that. Empty plaintext skips the loop and still yields a tag.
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
  // The tag exists only once the final call has run, so the order of these two conditions matters.
  if (EVP_EncryptFinal_ex(ctx.get(), scratch, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(sealed.tag.size()),
                          sealed.tag.data()) != 1) {
    return std::unexpected(std::string("AES-256-GCM encryption failed"));
  }
  return sealed;
}

}  // namespace kv::platform
