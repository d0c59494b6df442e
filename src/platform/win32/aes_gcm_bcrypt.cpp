// AES-256-GCM on Windows' own cipher library (BCrypt, "Cryptography API:
// Next Generation").
//
// Decryption in pieces uses BCrypt's chained GCM calls
// (BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG), which take whole 16-byte blocks only
// and check the tag in the final, unchained call; that call must see the
// last ciphertext bytes. So every update() keeps its last bytes (the last
// whole block, or the shorter end of the data) back from the chain: they are
// decrypted at once with the key stream of their own counter blocks (AES in
// ECB mode, as GCM's counter mode defines it), and their ciphertext is
// handed to the chain later, to the final call in finish().
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/aes_gcm.h"

namespace kv::platform {

namespace {

// STATUS_AUTH_TAG_MISMATCH (ntstatus.h): the tag does not match.
constexpr NTSTATUS kAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);
// BCrypt takes 32-bit lengths: longer inputs go through in slices (a whole
// number of blocks).
constexpr std::size_t kSlice = std::size_t{1} << 30;

// An AES provider in the given mode, opened once and shared (its handle may
// be used from any thread).
BCRYPT_ALG_HANDLE open_provider(const wchar_t* mode, std::size_t mode_size) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (::BCryptOpenAlgorithmProvider(&h, BCRYPT_AES_ALGORITHM, nullptr, 0) < 0) return nullptr;
  if (::BCryptSetProperty(h, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode)),
                          static_cast<ULONG>(mode_size), 0) < 0) {
    ::BCryptCloseAlgorithmProvider(h, 0);
    return nullptr;
  }
  return h;
}

BCRYPT_ALG_HANDLE gcm_provider() {
  static const BCRYPT_ALG_HANDLE alg = open_provider(BCRYPT_CHAIN_MODE_GCM, sizeof(BCRYPT_CHAIN_MODE_GCM));
  return alg;
}

BCRYPT_ALG_HANDLE ecb_provider() {
  static const BCRYPT_ALG_HANDLE alg = open_provider(BCRYPT_CHAIN_MODE_ECB, sizeof(BCRYPT_CHAIN_MODE_ECB));
  return alg;
}

class Key {
 public:
  Key() = default;
  Key(BCRYPT_ALG_HANDLE alg, AesGcmKey key) {
    if (alg == nullptr) return;
    if (::BCryptGenerateSymmetricKey(alg, &h_, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                     static_cast<ULONG>(key.size()), 0) < 0)
      h_ = nullptr;
  }
  ~Key() { reset(); }
  Key(Key&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Key& operator=(Key&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  BCRYPT_KEY_HANDLE get() const { return h_; }
  void reset() {
    if (h_ != nullptr) ::BCryptDestroyKey(h_);
    h_ = nullptr;
  }

 private:
  BCRYPT_KEY_HANDLE h_ = nullptr;
};

}  // namespace

struct AesGcmDecryptor::Impl {
  Key gcm;
  Key ecb;
  std::array<std::uint8_t, kAesGcmNonceSize> nonce{};
  std::array<std::uint8_t, kAesGcmTagSize> mac_context{};
  std::array<std::uint8_t, kAesGcmBlockSize> chain_iv{};
  std::array<std::uint8_t, kAesGcmTagSize> tag{};
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info{};
  // Ciphertext not yet given to the chain (its plaintext is out already).
  std::array<std::uint8_t, kAesGcmBlockSize> held{};
  std::size_t held_size = 0;
  std::uint64_t blocks_seen = 0;  // data blocks before the next byte of input
  bool chained = false;           // a chained call has been made
  bool ready = false;             // init() succeeded and finish() has not run yet
  bool ended = false;             // the last update() was not a whole number of blocks

  ~Impl() {
    secure_wipe(held.data(), held.size());
    secure_wipe(mac_context.data(), mac_context.size());
  }

  void reset_info() {
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = nonce.data();
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbTag = tag.data();
    info.cbTag = static_cast<ULONG>(tag.size());
    info.pbMacContext = mac_context.data();
    info.cbMacContext = static_cast<ULONG>(mac_context.size());
    info.dwFlags = BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG;
    mac_context.fill(0);
    chain_iv.fill(0);
  }

  // Gives whole blocks of ciphertext to the chain; their plaintext goes to
  // `out` (which may be `in`).
  bool chain(const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const std::size_t n = std::min(kSlice, size - done);
      ULONG written = 0;
      const NTSTATUS st = ::BCryptDecrypt(gcm.get(), const_cast<PUCHAR>(in + done), static_cast<ULONG>(n), &info,
                                          chain_iv.data(), static_cast<ULONG>(chain_iv.size()), out + done,
                                          static_cast<ULONG>(n), &written, 0);
      if (st < 0 || written != n) return false;
      chained = true;
      done += n;
    }
    return true;
  }

  // Decrypts up to one block in place with the key stream of data block
  // `index` (counter block: the nonce, then the big-endian 32-bit value
  // index + 2).
  bool key_stream(std::uint8_t* data, std::size_t size, std::uint64_t index) {
    std::array<std::uint8_t, kAesGcmBlockSize> counter{};
    std::memcpy(counter.data(), nonce.data(), nonce.size());
    const auto c = static_cast<std::uint32_t>(index + 2);
    counter[12] = static_cast<std::uint8_t>(c >> 24);
    counter[13] = static_cast<std::uint8_t>(c >> 16);
    counter[14] = static_cast<std::uint8_t>(c >> 8);
    counter[15] = static_cast<std::uint8_t>(c);
    std::array<std::uint8_t, kAesGcmBlockSize> stream{};
    ULONG written = 0;
    if (::BCryptEncrypt(ecb.get(), counter.data(), static_cast<ULONG>(counter.size()), nullptr, nullptr, 0,
                        stream.data(), static_cast<ULONG>(stream.size()), &written, 0) < 0 ||
        written != stream.size())
      return false;
    for (std::size_t i = 0; i < size; ++i) data[i] ^= stream[i];
    secure_wipe(stream.data(), stream.size());
    return true;
  }
};

AesGcmDecryptor::AesGcmDecryptor() : impl_(std::make_unique<Impl>()) {}
AesGcmDecryptor::~AesGcmDecryptor() = default;
AesGcmDecryptor::AesGcmDecryptor(AesGcmDecryptor&&) noexcept = default;
AesGcmDecryptor& AesGcmDecryptor::operator=(AesGcmDecryptor&&) noexcept = default;

std::expected<void, AesGcmError> AesGcmDecryptor::init(AesGcmKey key, AesGcmNonce nonce) {
  if (!impl_) impl_ = std::make_unique<Impl>();  // a moved-from object starts over
  Impl& d = *impl_;
  d.ready = false;
  d.ended = false;
  d.chained = false;
  d.held_size = 0;
  d.blocks_seen = 0;
  d.gcm = Key(gcm_provider(), key);
  d.ecb = Key(ecb_provider(), key);
  if (d.gcm.get() == nullptr || d.ecb.get() == nullptr) return std::unexpected(AesGcmError::internal);
  std::memcpy(d.nonce.data(), nonce.data(), nonce.size());
  d.reset_info();
  d.ready = true;
  return {};
}

std::expected<void, AesGcmError> AesGcmDecryptor::update(std::span<std::uint8_t> chunk) {
  if (!impl_ || !impl_->ready) return std::unexpected(AesGcmError::internal);
  Impl& d = *impl_;
  if (d.ended) {
    d.ready = false;  // the rules were broken: no tag check can succeed any more
    return std::unexpected(AesGcmError::internal);
  }
  if (chunk.empty()) return {};
  if (chunk.size() % kAesGcmBlockSize != 0) d.ended = true;
  // The block held back last time (always a whole one here) joins the chain.
  std::array<std::uint8_t, kAesGcmBlockSize> scratch{};
  if (d.held_size > 0 && !d.chain(d.held.data(), scratch.data(), d.held_size)) {
    d.ready = false;
    return std::unexpected(AesGcmError::internal);
  }
  secure_wipe(scratch.data(), scratch.size());
  d.held_size = 0;
  // This chunk's end is held back; the rest goes through the chain in place.
  const std::size_t tail = chunk.size() % kAesGcmBlockSize != 0 ? chunk.size() % kAesGcmBlockSize : kAesGcmBlockSize;
  const std::size_t body = chunk.size() - tail;
  if (body > 0 && !d.chain(chunk.data(), chunk.data(), body)) {
    d.ready = false;
    return std::unexpected(AesGcmError::internal);
  }
  d.blocks_seen += body / kAesGcmBlockSize;
  std::memcpy(d.held.data(), chunk.data() + body, tail);
  d.held_size = tail;
  if (!d.key_stream(chunk.data() + body, tail, d.blocks_seen)) {
    d.ready = false;
    return std::unexpected(AesGcmError::internal);
  }
  d.blocks_seen += 1;
  return {};
}

std::expected<void, AesGcmError> AesGcmDecryptor::finish(AesGcmTagView tag) {
  if (!impl_ || !impl_->ready) return std::unexpected(AesGcmError::internal);
  Impl& d = *impl_;
  d.ready = false;
  std::memcpy(d.tag.data(), tag.data(), tag.size());
  std::array<std::uint8_t, kAesGcmBlockSize> scratch{};
  ULONG written = 0;
  NTSTATUS st;
  if (d.held_size == 0 && !d.chained) {
    // No data at all: the tag of nothing, made by encrypting nothing, is
    // compared here (not every BCrypt checks a tag over empty input).
    std::array<std::uint8_t, kAesGcmTagSize> expected{};
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO once;
    BCRYPT_INIT_AUTH_MODE_INFO(once);
    once.pbNonce = d.nonce.data();
    once.cbNonce = static_cast<ULONG>(d.nonce.size());
    once.pbTag = expected.data();
    once.cbTag = static_cast<ULONG>(expected.size());
    if (::BCryptEncrypt(d.gcm.get(), nullptr, 0, &once, nullptr, 0, nullptr, 0, &written, 0) < 0)
      return std::unexpected(AesGcmError::internal);
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>(expected[i] ^ d.tag[i]);
    if (diff != 0) return std::unexpected(AesGcmError::authentication);
    return {};
  }
  if (!d.chained) {
    // All the data (one block at most) is still here: one unchained call
    // decrypts it and checks the tag.
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO once;
    BCRYPT_INIT_AUTH_MODE_INFO(once);
    once.pbNonce = d.nonce.data();
    once.cbNonce = static_cast<ULONG>(d.nonce.size());
    once.pbTag = d.tag.data();
    once.cbTag = static_cast<ULONG>(d.tag.size());
    st = ::BCryptDecrypt(d.gcm.get(), d.held.data(), static_cast<ULONG>(d.held_size), &once, nullptr, 0,
                         scratch.data(), static_cast<ULONG>(d.held_size), &written, 0);
  } else {
    // The final, unchained call: the held-back ciphertext, then the tag check.
    d.info.dwFlags &= ~static_cast<ULONG>(BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG);
    st = ::BCryptDecrypt(d.gcm.get(), d.held.data(), static_cast<ULONG>(d.held_size), &d.info, d.chain_iv.data(),
                         static_cast<ULONG>(d.chain_iv.size()), scratch.data(), static_cast<ULONG>(d.held_size),
                         &written, 0);
  }
  secure_wipe(scratch.data(), scratch.size());
  d.held_size = 0;
  if (st == kAuthTagMismatch) return std::unexpected(AesGcmError::authentication);
  if (st < 0) return std::unexpected(AesGcmError::internal);
  return {};
}

std::expected<AesGcmSealed, std::string> aes256_gcm_encrypt(AesGcmKey key, AesGcmNonce nonce,
                                                            std::span<const std::uint8_t> plaintext) {
  Key k(gcm_provider(), key);
  if (k.get() == nullptr) return std::unexpected(std::string("cannot initialise AES-256-GCM"));
  AesGcmSealed sealed;
  sealed.ciphertext.resize(plaintext.size());
  std::array<std::uint8_t, kAesGcmTagSize> mac_context{};
  std::array<std::uint8_t, kAesGcmBlockSize> chain_iv{};
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = sealed.tag.data();
  info.cbTag = static_cast<ULONG>(sealed.tag.size());
  const bool chained = plaintext.size() > kSlice;
  if (chained) {
    info.pbMacContext = mac_context.data();
    info.cbMacContext = static_cast<ULONG>(mac_context.size());
    info.dwFlags = BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG;
  }
  std::size_t done = 0;
  do {
    const std::size_t n = std::min(kSlice, plaintext.size() - done);
    if (chained && done + n == plaintext.size()) info.dwFlags &= ~static_cast<ULONG>(BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG);
    ULONG written = 0;
    const NTSTATUS st = ::BCryptEncrypt(
        k.get(), n > 0 ? const_cast<PUCHAR>(plaintext.data() + done) : nullptr, static_cast<ULONG>(n), &info,
        chained ? chain_iv.data() : nullptr, chained ? static_cast<ULONG>(chain_iv.size()) : 0,
        n > 0 ? sealed.ciphertext.data() + done : nullptr, static_cast<ULONG>(n), &written, 0);
    if (st < 0 || written != n) return std::unexpected(std::string("AES-256-GCM encryption failed"));
    done += n;
  } while (done < plaintext.size());
  return sealed;
}

}  // namespace kv::platform
