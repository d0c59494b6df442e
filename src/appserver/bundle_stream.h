// Reading an App bundle as a stream: one open file, two passes in fixed-size
// chunks, so memory stays the same whatever the bundle's size.
//
//   open()          checks the envelope (size, magic, version, length limits)
//   authenticate()  pass 1: decrypts every chunk into one reused buffer only
//                   to check the tag; nothing decrypted leaves the buffer,
//                   which is wiped
//   decrypt()       pass 2: decrypts again from the same open file and hands
//                   each chunk's plaintext on; checks the tag again at the end
//
// The second tag check catches a file changed in place between the passes:
// whatever the consumer did with that pass's plaintext must then be undone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "appserver/bundle_format.h"
#include "foundation/install_layout.h"
#include "platform/aes_gcm.h"
#include "platform/read_only_file.h"
#include "platform/secure_memory.h"

namespace kv {

// Large enough that reading costs few calls, small enough to stay in the
// processor's cache between decrypting and writing.
inline constexpr std::size_t kBundleChunkSize = 256 * 1024;

class BundleStream {
 public:
  // `chunk_size` is rounded up to whole cipher blocks (16 bytes).
  static std::expected<BundleStream, BundleError> open(const Path& bundle_path,
                                                       std::size_t chunk_size = kBundleChunkSize);

  BundleStream(BundleStream&&) noexcept = default;
  BundleStream& operator=(BundleStream&&) noexcept = default;
  ~BundleStream();

  std::uint64_t ciphertext_size() const { return ciphertext_size_; }
  std::size_t chunk_size() const { return buffer_.size(); }

  // Pass 1. A mismatch, or a file shorter than when it was opened, is the
  // decryption error.
  std::expected<void, BundleError> authenticate(const BundleKey& key);

  // Pass 2. `consume` gets each chunk's plaintext in order; once it returns
  // false it gets nothing more, but the rest is still decrypted so that the
  // tag is checked all the same.
  using Consumer = std::function<bool(std::span<const std::uint8_t>)>;
  std::expected<void, BundleError> decrypt(const BundleKey& key, const Consumer& consume);

 private:
  BundleStream(platform::ReadOnlyFile file, std::size_t chunk_size);
  std::expected<void, BundleError> pass(const BundleKey& key, const Consumer* consume);

  platform::ReadOnlyFile file_;
  std::uint64_t ciphertext_size_ = 0;
  std::array<std::uint8_t, kBundleNonceSize> nonce_{};
  platform::AesGcmTag tag_{};
  bool tag_read_ = false;
  platform::SecureBytes buffer_;
  platform::AesGcmDecryptor decryptor_;
};

}  // namespace kv
