/*
 * Opens a bundle, checks its envelope and runs both the authenticating and the delivering pass
 * through one private loop; they differ only in whether a consumer is given. Nonce, ciphertext
 * size and tag are kept in the object, while the ciphertext is read from the file again for each
 * pass. Chunks are decrypted in place in one shared buffer, so a consumer must not keep the span
 * it is handed.
 */
#include "appserver/bundle_stream.h"

#include <algorithm>

namespace kv {

namespace {

BundleError decryption_error() { return BundleError{BundleErrorKind::decryption, {}, 0}; }
BundleError io_error(std::string text) { return BundleError{BundleErrorKind::io, std::move(text), 0}; }

}  // namespace

BundleStream::BundleStream(platform::ReadOnlyFile file, std::size_t chunk_size) : file_(std::move(file)) {
  const std::size_t block = platform::kAesGcmBlockSize;
  chunk_size = std::max(chunk_size, block);
  // Rounds up to whole blocks: a request for 100 bytes becomes (100 + 15) / 16 * 16 = 112. The
  // maximum above keeps a request of 0 from giving an empty buffer, with which the read loop would
  // never advance.
  buffer_.resize((chunk_size + block - 1) / block * block);
}

BundleStream::~BundleStream() = default;  // the buffer wipes itself

std::expected<BundleStream, BundleError> BundleStream::open(const Path& bundle_path, std::size_t chunk_size) {
  auto file = platform::ReadOnlyFile::open(bundle_path);
  if (!file) return std::unexpected(io_error(file.error()));
  std::array<std::uint8_t, kBundleHeaderSize> head{};
  auto got = file->read_at(0, head);
  if (!got) return std::unexpected(io_error(got.error()));
  if (auto ok = check_bundle_envelope(std::span(head).first(*got), file->size()); !ok) {
    return std::unexpected(ok.error());
  }
  BundleStream stream(std::move(*file), chunk_size);
  std::copy_n(head.begin() + 8, kBundleNonceSize, stream.nonce_.begin());
  // Cannot wrap: the envelope check has refused files below 36 bytes.
  stream.ciphertext_size_ = stream.file_.size() - kBundleHeaderSize - kBundleTagSize;
  return stream;
}

std::expected<void, BundleError> BundleStream::authenticate(const BundleKey& key) { return pass(key, nullptr); }

std::expected<void, BundleError> BundleStream::decrypt(const BundleKey& key, const Consumer& consume) {
  return pass(key, &consume);
}

std::expected<void, BundleError> BundleStream::pass(const BundleKey& key, const Consumer* consume) {
  // Wipes on every way out, so early error returns leave no plaintext in the buffer either.
  struct WipeBuffer {
    platform::SecureBytes& b;
    ~WipeBuffer() { platform::secure_wipe(b.data(), b.size()); }
  } wipe{buffer_};

  // The tag is read once: the second pass must match the very tag the first
  // one checked.
  if (!tag_read_) {
    auto got = file_.read_at(kBundleHeaderSize + ciphertext_size_, tag_);
    if (!got) return std::unexpected(io_error(got.error()));
    if (*got != tag_.size()) return std::unexpected(decryption_error());
    tag_read_ = true;
  }
  if (!decryptor_.init(platform::AesGcmKey(key), platform::AesGcmNonce(nonce_))) {
    return std::unexpected(decryption_error());
  }
  bool consuming = consume != nullptr;
  std::uint64_t offset = kBundleHeaderSize;
  std::uint64_t left = ciphertext_size_;
  while (left > 0) {
    const auto chunk =
        std::span<std::uint8_t>(buffer_).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size())));
    auto got = file_.read_at(offset, chunk);
    if (!got) return std::unexpected(io_error(got.error()));
    // A file that became shorter no longer holds what the tag covers.
    if (*got != chunk.size()) return std::unexpected(decryption_error());
    if (!decryptor_.update(chunk)) return std::unexpected(decryption_error());
    if (consuming) consuming = (*consume)(chunk);
    offset += chunk.size();
    left -= chunk.size();
  }
  // An empty ciphertext skips the loop and is decided here alone.
  if (!decryptor_.finish(tag_)) return std::unexpected(decryption_error());
  return {};
}

}  // namespace kv
