// HMAC-SHA-256 on Windows' own cipher library (BCrypt).
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <bcrypt.h>

#include "platform/hmac.h"

namespace kv::platform {

namespace {

// Opened once and shared: a provider handle may be used from any thread.
BCRYPT_ALG_HANDLE hmac_provider() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0)
      return BCRYPT_ALG_HANDLE{nullptr};
    return h;
  }();
  return alg;
}

}  // namespace

std::optional<HmacSha256> hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  const BCRYPT_ALG_HANDLE alg = hmac_provider();
  // BCrypt takes 32-bit lengths; nothing of ours comes near them.
  if (alg == nullptr || key.size() > 0xffffffffu || data.size() > 0xffffffffu) return std::nullopt;
  static UCHAR empty = 0;
  BCRYPT_HASH_HANDLE hash = nullptr;
  PUCHAR k = key.empty() ? &empty : const_cast<PUCHAR>(key.data());
  if (::BCryptCreateHash(alg, &hash, nullptr, 0, k, static_cast<ULONG>(key.size()), 0) < 0) return std::nullopt;
  HmacSha256 tag{};
  const bool ok =
      ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()),
                       0) >= 0 &&
      ::BCryptFinishHash(hash, tag.data(), static_cast<ULONG>(tag.size()), 0) >= 0;
  ::BCryptDestroyHash(hash);
  if (!ok) return std::nullopt;
  return tag;
}

}  // namespace kv::platform
