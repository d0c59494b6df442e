// AES-256-GCM on Windows' own cipher library (BCrypt, "Cryptography API:
// Next Generation").
//
// Encryption is BCrypt's GCM mode. Decryption in pieces is GCM itself over
// BCrypt's AES block cipher (ECB mode): the counter-mode key stream made in
// batches of counter blocks, and the GHASH authenticator computed here. (BCrypt
// can chain GCM calls, BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG, but implementations
// differ on what a chained call checks, and Wine's checks the tag on every
// call; this way the same code runs, and is tested, everywhere.)
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/aes_gcm.h"

namespace kv::platform {

namespace {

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

// A 128-bit value of GCM's field, bytes 0-7 in `hi` (big-endian), 8-15 in `lo`.
// Bit 0 of the field element is the top bit of byte 0.
struct Block128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
};

std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void store_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

Block128 load_block(const std::uint8_t* p) { return {load_be64(p), load_be64(p + 8)}; }

// Multiplication by x in GCM's field: a shift towards the high-order end,
// reduced by x^128 + x^7 + x^2 + x + 1.
Block128 times_x(Block128 v) {
  const bool carry = (v.lo & 1) != 0;
  v.lo = (v.lo >> 1) | (v.hi << 63);
  v.hi >>= 1;
  if (carry) v.hi ^= 0xE100000000000000ull;
  return v;
}

// GHASH with the key H, a byte of the input at a time (tables of the 256
// multiples of H, and of the reductions after an 8-bit shift).
class Ghash {
 public:
  void init(const std::uint8_t (&h)[16]) {
    // table_[b] = b * H, where the top bit of the byte b is the coefficient of x^0.
    table_[0] = {};
    table_[128] = load_block(h);
    for (unsigned i = 64; i > 0; i >>= 1) table_[i] = times_x(table_[i * 2]);
    for (unsigned i = 2; i < 256; i <<= 1)
      for (unsigned j = 1; j < i; ++j) table_[i + j] = {table_[i].hi ^ table_[j].hi, table_[i].lo ^ table_[j].lo};
    for (unsigned r = 0; r < 256; ++r) {
      Block128 v{0, r};
      for (int k = 0; k < 8; ++k) v = times_x(v);
      reduce_[r] = v.hi;
    }
    acc_ = {};
  }

  void wipe() {
    secure_wipe(table_.data(), sizeof table_);
    secure_wipe(&acc_, sizeof acc_);
  }

  // Adds one 16-byte block.
  void block(const std::uint8_t* p) {
    acc_.hi ^= load_be64(p);
    acc_.lo ^= load_be64(p + 8);
    multiply();
  }

  const Block128& value() const { return acc_; }

 private:
  // acc = acc * H, by Horner's rule over the 16 bytes from the highest-order
  // one (byte 15) down.
  void multiply() {
    Block128 z{};
    for (int i = 15; i >= 0; --i) {
      const unsigned byte =
          static_cast<unsigned>((i < 8 ? acc_.hi >> (8 * (7 - i)) : acc_.lo >> (8 * (15 - i))) & 0xFF);
      // z = z * x^8 + byte * H
      const unsigned out = static_cast<unsigned>(z.lo & 0xFF);
      z.lo = (z.lo >> 8) | (z.hi << 56);
      z.hi = (z.hi >> 8) ^ reduce_[out];
      z.hi ^= table_[byte].hi;
      z.lo ^= table_[byte].lo;
    }
    acc_ = z;
  }

  std::array<Block128, 256> table_{};
  std::array<std::uint64_t, 256> reduce_{};
  Block128 acc_{};
};

// Counter blocks encrypted at once for the key stream.
constexpr std::size_t kStreamBlocks = 4096;

}  // namespace

struct AesGcmDecryptor::Impl {
  Key ecb;
  std::array<std::uint8_t, kAesGcmNonceSize> nonce{};
  std::uint8_t tag_mask[kAesGcmBlockSize] = {};  // E(K, nonce || 1)
  Ghash ghash;
  std::uint64_t blocks_seen = 0;  // data blocks before the next byte of input
  std::uint64_t bytes_seen = 0;
  std::array<std::uint8_t, kStreamBlocks * kAesGcmBlockSize> stream{};
  bool ready = false;  // init() succeeded and finish() has not run yet
  bool ended = false;  // the last update() was not a whole number of blocks

  ~Impl() { wipe(); }

  void wipe() {
    ghash.wipe();
    secure_wipe(tag_mask, sizeof tag_mask);
    secure_wipe(stream.data(), stream.size());
  }

  // AES of `n` whole blocks from `in` into `out`.
  bool aes(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    ULONG written = 0;
    const auto size = static_cast<ULONG>(n * kAesGcmBlockSize);
    return ::BCryptEncrypt(ecb.get(), const_cast<PUCHAR>(in), size, nullptr, nullptr, 0, out, size, &written, 0) >= 0 &&
           written == size;
  }

  // XORs `size` bytes in place with the key stream, from data block
  // `blocks_seen` on: the counter of data block i is nonce || (i + 2), a
  // big-endian 32-bit number.
  bool apply_stream(std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const std::size_t blocks = std::min(kStreamBlocks, (size - done + kAesGcmBlockSize - 1) / kAesGcmBlockSize);
      for (std::size_t b = 0; b < blocks; ++b) {
        std::uint8_t* counter = stream.data() + b * kAesGcmBlockSize;
        std::memcpy(counter, nonce.data(), nonce.size());
        const auto c = static_cast<std::uint32_t>(blocks_seen + b + 2);
        counter[12] = static_cast<std::uint8_t>(c >> 24);
        counter[13] = static_cast<std::uint8_t>(c >> 16);
        counter[14] = static_cast<std::uint8_t>(c >> 8);
        counter[15] = static_cast<std::uint8_t>(c);
      }
      if (!aes(stream.data(), stream.data(), blocks)) return false;
      const std::size_t n = std::min(size - done, blocks * kAesGcmBlockSize);
      for (std::size_t i = 0; i < n; ++i) data[done + i] ^= stream[i];
      done += n;
      blocks_seen += blocks;
    }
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
  d.blocks_seen = 0;
  d.bytes_seen = 0;
  d.wipe();
  d.ecb = Key(ecb_provider(), key);
  if (d.ecb.get() == nullptr) return std::unexpected(AesGcmError::internal);
  std::memcpy(d.nonce.data(), nonce.data(), nonce.size());
  // H = E(K, 0), the hash key; E(K, nonce || 1) masks the tag.
  std::uint8_t blocks[2 * kAesGcmBlockSize] = {};
  std::memcpy(blocks + kAesGcmBlockSize, nonce.data(), nonce.size());
  blocks[2 * kAesGcmBlockSize - 1] = 1;
  if (!d.aes(blocks, blocks, 2)) return std::unexpected(AesGcmError::internal);
  std::uint8_t h[kAesGcmBlockSize];
  std::memcpy(h, blocks, sizeof h);
  std::memcpy(d.tag_mask, blocks + kAesGcmBlockSize, sizeof d.tag_mask);
  d.ghash.init(h);
  secure_wipe(h, sizeof h);
  secure_wipe(blocks, sizeof blocks);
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
  // GCM's 32-bit block counter must not wrap: at most 2^32 - 2 blocks.
  const std::uint64_t blocks = (chunk.size() + kAesGcmBlockSize - 1) / kAesGcmBlockSize;
  if (d.blocks_seen + blocks > 0xFFFFFFFEull) {
    d.ready = false;
    return std::unexpected(AesGcmError::internal);
  }
  // The hash covers the ciphertext, so it comes before the data is decrypted
  // where it lies; a short last block counts padded with zeros.
  const std::size_t whole = chunk.size() - chunk.size() % kAesGcmBlockSize;
  for (std::size_t at = 0; at < whole; at += kAesGcmBlockSize) d.ghash.block(chunk.data() + at);
  if (whole < chunk.size()) {
    std::uint8_t last[kAesGcmBlockSize] = {};
    std::memcpy(last, chunk.data() + whole, chunk.size() - whole);
    d.ghash.block(last);
  }
  if (!d.apply_stream(chunk.data(), chunk.size())) {
    d.ready = false;
    return std::unexpected(AesGcmError::internal);
  }
  d.bytes_seen += chunk.size();
  return {};
}

std::expected<void, AesGcmError> AesGcmDecryptor::finish(AesGcmTagView tag) {
  if (!impl_ || !impl_->ready) return std::unexpected(AesGcmError::internal);
  Impl& d = *impl_;
  d.ready = false;
  // The lengths block: no associated data, then the ciphertext's length in bits.
  std::uint8_t lengths[kAesGcmBlockSize] = {};
  store_be64(lengths + 8, d.bytes_seen * 8);
  d.ghash.block(lengths);
  std::uint8_t expected[kAesGcmTagSize];
  store_be64(expected, d.ghash.value().hi);
  store_be64(expected + 8, d.ghash.value().lo);
  unsigned char diff = 0;
  for (std::size_t i = 0; i < kAesGcmTagSize; ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ d.tag_mask[i] ^ tag[i]);
  secure_wipe(expected, sizeof expected);
  d.wipe();
  if (diff != 0) return std::unexpected(AesGcmError::authentication);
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
