// AES-256-GCM on Windows' own cipher library (BCrypt, "Cryptography API:
// Next Generation").
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <bcrypt.h>

#include <algorithm>
#include <cstring>

#include "platform/aes_gcm.h"
#include "platform/win32/win32_util.h"

namespace kv::platform {

namespace {

// STATUS_AUTH_TAG_MISMATCH (ntstatus.h): the tag does not match.
constexpr NTSTATUS kAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);
// BCrypt takes 32-bit lengths: longer inputs go through in chained slices
// (a multiple of the 16-byte block).
constexpr std::size_t kSlice = std::size_t{1} << 30;

// The AES provider in GCM mode, opened once and shared (its handle may be
// used from any thread).
BCRYPT_ALG_HANDLE gcm_provider() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (::BCryptOpenAlgorithmProvider(&h, BCRYPT_AES_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE{};
    if (::BCryptSetProperty(h, BCRYPT_CHAINING_MODE,
                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                            sizeof(BCRYPT_CHAIN_MODE_GCM), 0) < 0) {
      ::BCryptCloseAlgorithmProvider(h, 0);
      return BCRYPT_ALG_HANDLE{};
    }
    return h;
  }();
  return alg;
}

class Key {
 public:
  explicit Key(AesGcmKey key) {
    BCRYPT_ALG_HANDLE alg = gcm_provider();
    if (alg == nullptr) return;
    if (::BCryptGenerateSymmetricKey(alg, &h_, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                     static_cast<ULONG>(key.size()), 0) < 0)
      h_ = nullptr;
  }
  ~Key() {
    if (h_ != nullptr) ::BCryptDestroyKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  BCRYPT_KEY_HANDLE get() const { return h_; }

 private:
  BCRYPT_KEY_HANDLE h_ = nullptr;
};

enum class Direction { encrypt, decrypt };

// Runs the whole input through the cipher, in slices chained together when
// it is longer than one call may take. `tag` is read (decrypt) or written
// (encrypt). Returns the status of the last call.
NTSTATUS run_gcm(Direction dir, AesGcmKey key, AesGcmNonce nonce, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t size, std::uint8_t* tag) {
  Key k(key);
  if (k.get() == nullptr) return static_cast<NTSTATUS>(0xC0000001L);  // STATUS_UNSUCCESSFUL
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kAesGcmTagSize);
  std::uint8_t mac_context[kAesGcmTagSize] = {};
  std::uint8_t chain_iv[16] = {};
  const bool chained = size > kSlice;
  if (chained) {
    info.pbMacContext = mac_context;
    info.cbMacContext = sizeof mac_context;
    info.dwFlags = BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG;
  }
  std::size_t done = 0;
  NTSTATUS st = 0;
  do {
    const std::size_t n = std::min(kSlice, size - done);
    const bool last = done + n == size;
    if (chained && last) info.dwFlags &= ~static_cast<ULONG>(BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG);
    ULONG written = 0;
    auto* src = const_cast<PUCHAR>(in + done);
    auto* dst = out + done;
    const ULONG len = static_cast<ULONG>(n);
    PUCHAR iv = chained ? chain_iv : nullptr;
    const ULONG iv_len = chained ? sizeof chain_iv : 0;
    st = dir == Direction::decrypt ? ::BCryptDecrypt(k.get(), src, len, &info, iv, iv_len, dst, len, &written, 0)
                                   : ::BCryptEncrypt(k.get(), src, len, &info, iv, iv_len, dst, len, &written, 0);
    if (st < 0) return st;
    if (written != len) return static_cast<NTSTATUS>(0xC0000001L);
    done += n;
  } while (done < size);
  return st;
}

}  // namespace

std::expected<SecureBytes, AesGcmError> aes256_gcm_decrypt(AesGcmKey key, AesGcmNonce nonce,
                                                           std::span<const std::uint8_t> ciphertext,
                                                           std::span<const std::uint8_t, kAesGcmTagSize> tag) {
  SecureBytes plain(ciphertext.size());
  std::uint8_t expected[kAesGcmTagSize];
  std::memcpy(expected, tag.data(), sizeof expected);
  const NTSTATUS st = run_gcm(Direction::decrypt, key, nonce, ciphertext.data(), plain.data(), ciphertext.size(), expected);
  if (st == kAuthTagMismatch) return std::unexpected(AesGcmError::authentication);  // `plain` wipes itself
  if (st < 0) return std::unexpected(AesGcmError::internal);
  return plain;
}

std::expected<void, AesGcmError> aes256_gcm_decrypt_in_place(AesGcmKey key, AesGcmNonce nonce,
                                                             std::span<std::uint8_t> data,
                                                             std::span<const std::uint8_t, kAesGcmTagSize> tag) {
  std::uint8_t expected[kAesGcmTagSize];
  std::memcpy(expected, tag.data(), sizeof expected);
  const NTSTATUS st = run_gcm(Direction::decrypt, key, nonce, data.data(), data.data(), data.size(), expected);
  if (st >= 0) return {};
  secure_wipe(data.data(), data.size());
  return std::unexpected(st == kAuthTagMismatch ? AesGcmError::authentication : AesGcmError::internal);
}

std::expected<AesGcmSealed, std::string> aes256_gcm_encrypt(AesGcmKey key, AesGcmNonce nonce,
                                                            std::span<const std::uint8_t> plaintext) {
  AesGcmSealed sealed;
  sealed.ciphertext.resize(plaintext.size());
  const NTSTATUS st = run_gcm(Direction::encrypt, key, nonce, plaintext.data(), sealed.ciphertext.data(),
                              plaintext.size(), sealed.tag.data());
  if (st < 0) return std::unexpected(std::string("AES-256-GCM encryption failed"));
  return sealed;
}

}  // namespace kv::platform
