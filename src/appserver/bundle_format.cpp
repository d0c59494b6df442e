/*
 * Holds the bundle's byte layout for both directions: one side seals a payload into header,
 * ciphertext and tag, the other judges a file from its leading bytes and size. The checks need no
 * key and read no file themselves; the caller passes in what it has read. Both directions share
 * one ciphertext limit, so a payload accepted for sealing also passes the length check on opening.
 */
#include "appserver/bundle_format.h"

#include <algorithm>

#include "platform/aes_gcm.h"

namespace kv {

std::string bundle_error_text(const BundleError& e) {
  switch (e.kind) {
    case BundleErrorKind::io:
      return "io: " + e.detail;
    case BundleErrorKind::magic:
      return "bundle magic mismatch";
    case BundleErrorKind::version:
      return "unsupported bundle version: " + std::to_string(e.version);
    case BundleErrorKind::truncated:
      return "bundle truncated";
    case BundleErrorKind::decryption:
      return "decryption failed (bad key or tampered bundle)";
    case BundleErrorKind::tar:
      return "tar: " + e.detail;
    case BundleErrorKind::no_key:
      return "no bundle key configured (bundle_key in kestavion.conf)";
  }
  return "unknown bundle error";
}

namespace {
bool magic_matches(std::span<const std::uint8_t> bytes) {
  // Compares four bytes without looking at the span's length, so callers must first make sure
  // there are that many.
  return std::equal(kBundleMagic.begin(), kBundleMagic.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}
}  // namespace

bool bundle_header_plausible(std::span<const std::uint8_t> first_bytes) {
  return first_bytes.size() >= 8 && magic_matches(first_bytes) && first_bytes[4] == kBundleVersion;
}

std::expected<void, BundleError> check_bundle_envelope(std::span<const std::uint8_t> head,
                                                       std::uint64_t file_size) {
  if (file_size < kBundleHeaderSize || head.size() < kBundleHeaderSize) {
    return std::unexpected(BundleError{BundleErrorKind::truncated, {}, 0});
  }
  if (!magic_matches(head)) return std::unexpected(BundleError{BundleErrorKind::magic, {}, 0});
  if (head[4] != kBundleVersion) return std::unexpected(BundleError{BundleErrorKind::version, {}, head[4]});
  // The first test keeps the unsigned subtraction in the second from wrapping. A 36-byte file has
  // an empty ciphertext and passes; one of 20 to 35 bytes has no room for the tag.
  if (file_size < kBundleHeaderSize + kBundleTagSize ||
      file_size - kBundleHeaderSize - kBundleTagSize > kBundleMaxCiphertext) {
    return std::unexpected(BundleError{BundleErrorKind::decryption, {}, 0});
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> seal_bundle(const BundleKey& key,
                                                                  std::span<const std::uint8_t, kBundleNonceSize> nonce,
                                                                  std::span<const std::uint8_t> payload) {
  if (payload.size() > kBundleMaxCiphertext) return std::unexpected(std::string("payload too large for a bundle"));
  auto sealed = platform::aes256_gcm_encrypt(platform::AesGcmKey(key), nonce, payload);
  if (!sealed) return std::unexpected(sealed.error());
  std::vector<std::uint8_t> out;
  out.reserve(kBundleHeaderSize + sealed->ciphertext.size() + kBundleTagSize);
  out.insert(out.end(), kBundleMagic.begin(), kBundleMagic.end());
  out.push_back(kBundleVersion);
  // Zeros for the reserved bytes: 4 + 1 + 3 puts the nonce at offset 8, where BundleStream::open
  // takes it from.
  out.insert(out.end(), 3, 0);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  out.insert(out.end(), sealed->tag.begin(), sealed->tag.end());
  return out;
}

}  // namespace kv
