// HMAC-SHA-256 on OpenSSL.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/hmac.h"

namespace kv::platform {

std::optional<HmacSha256> hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  HmacSha256 tag{};
  unsigned int length = 0;
  // OpenSSL takes an int key length; a key that long is no key of ours.
  if (key.size() > 0x7fffffff) return std::nullopt;
  static const std::uint8_t empty = 0;
  const unsigned char* k = key.empty() ? &empty : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), tag.data(), &length) == nullptr ||
      length != tag.size())
    return std::nullopt;
  return tag;
}

}  // namespace kv::platform
