/*
 * Checks AES-256-GCM through its one-call functions, its in-place form and its chunked decryptor.
 * Fixed vectors tie encryption and decryption to known answers, and the last of them also supplies
 * the key and nonce for the other cipher tests. Those tests alter one input at a time, cut a
 * generated plaintext's ciphertext into chunks, and break the init, update, finish order to see
 * which error comes back. A last test covers wiping a string in memory.
 */
#include "platform/aes_gcm.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kv::platform {
namespace {

// Reads two digits per byte, so "cafe" becomes 0xca, 0xfe and an empty string an empty vector. An
// odd last digit is dropped, because the loop needs a full pair.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// All values are hex text. The key must have 64 digits, the nonce 24 and the tag 32, because the
// tests build views of 32, 12 and 16 bytes from the decoded data without looking at its size.
struct Vector {
  const char* name;
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
  const char* tag;
};
// Makes GoogleTest print the case's name in a failure instead of the raw bytes of the struct.
void PrintTo(const Vector& c, std::ostream* os) { *os << c.name; }

// Test cases 13-15 of the GCM specification's AES-256 set (no associated data).
const Vector kVectors[] = {
    {"empty", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"one_block", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"four_blocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

class AesGcmVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(AesGcmVectors, EncryptsAndDecryptsTheKnownAnswer) {
  const Vector& v = GetParam();
  const auto key = from_hex(v.key), iv = from_hex(v.iv), plain = from_hex(v.plain), cipher = from_hex(v.cipher),
             tag = from_hex(v.tag);

  // The view is made from a pointer and a fixed count, so the vector behind it has to outlive the
  // call and hold that many bytes.
  auto sealed = aes256_gcm_encrypt(AesGcmKey(key.data(), 32), AesGcmNonce(iv.data(), 12), plain);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_EQ(sealed->ciphertext, cipher);
  EXPECT_EQ(std::vector<std::uint8_t>(sealed->tag.begin(), sealed->tag.end()), tag);

  auto opened = aes256_gcm_decrypt(AesGcmKey(key.data(), 32), AesGcmNonce(iv.data(), 12), cipher,
                                   std::span<const std::uint8_t, 16>(tag.data(), 16));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), plain);

  // The in-place form overwrites its argument, so it works on a copy and the expected ciphertext
  // stays intact.
  auto in_place = cipher;
  ASSERT_TRUE(aes256_gcm_decrypt_in_place(AesGcmKey(key.data(), 32), AesGcmNonce(iv.data(), 12), in_place,
                                          std::span<const std::uint8_t, 16>(tag.data(), 16)));
  EXPECT_EQ(in_place, plain);
}

INSTANTIATE_TEST_SUITE_P(Gcm, AesGcmVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& p) { return std::string(p.param.name); });

// Any single flipped bit in key, nonce, ciphertext or tag is an authentication failure.
TEST(AesGcm, EveryAlteredInputFailsAuthentication) {
  // The four-block case is used because its ciphertext has 64 bytes. With the "empty" case there
  // would be no ciphertext byte to flip.
  const Vector& v = kVectors[2];
  const auto key = from_hex(v.key), iv = from_hex(v.iv), cipher = from_hex(v.cipher), tag = from_hex(v.tag);
  enum Field { kKey, kIv, kCipher, kTag };
  for (Field f : {kKey, kIv, kCipher, kTag}) {
    // Fresh copies in each round keep the alteration to one field; the other three stay correct,
    // so the refusal can only come from that field.
    auto k = key, n = iv, c = cipher, t = tag;
    std::vector<std::uint8_t>& target = f == kKey ? k : f == kIv ? n : f == kCipher ? c : t;
    // Flips the lowest bit of the middle byte: index 16 of the key, 6 of the nonce, 32 of the
    // ciphertext, 8 of the tag.
    target[target.size() / 2] ^= 0x01;
    auto r = aes256_gcm_decrypt(AesGcmKey(k.data(), 32), AesGcmNonce(n.data(), 12), c,
                                std::span<const std::uint8_t, 16>(t.data(), 16));
    ASSERT_FALSE(r.has_value()) << "field " << f;
    EXPECT_EQ(r.error(), AesGcmError::authentication);

    // In place, a refused buffer holds no decrypted byte afterwards.
    auto buf = c;
    auto ip = aes256_gcm_decrypt_in_place(AesGcmKey(k.data(), 32), AesGcmNonce(n.data(), 12), buf,
                                          std::span<const std::uint8_t, 16>(t.data(), 16));
    ASSERT_FALSE(ip.has_value());
    EXPECT_EQ(ip.error(), AesGcmError::authentication);
    EXPECT_EQ(buf, std::vector<std::uint8_t>(c.size(), 0));
  }
}

// Gives 7, 38, 69 and so on, modulo 256. As 31 is odd, the values repeat only after 256 bytes, so
// neighbouring 16-byte blocks differ and a swapped or repeated block shows up in the comparison.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return v;
}

// Decrypting in chunks (whole blocks, the last one of any length) gives the
// one-call result, whatever the chunk size.
TEST(AesGcmDecryptor, ChunksGiveTheSamePlaintextAndCheckTheTag) {
  const auto key = from_hex(kVectors[2].key), iv = from_hex(kVectors[2].iv);
  // The sizes cover no data at all, less than a block, exactly one block, and lengths with a
  // partial last block: 1000 is 62 blocks and 8 bytes, 70001 is 4375 blocks and 1 byte.
  for (std::size_t size : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{1000}, std::size_t{70001}}) {
    const auto plain = pattern(size);
    auto sealed = aes256_gcm_encrypt(AesGcmKey(key.data(), 32), AesGcmNonce(iv.data(), 12), plain);
    ASSERT_TRUE(sealed.has_value());
    // Each chunk size is a multiple of 16, so only the last chunk can be partial. The largest
    // exceeds every size above and gives a single update.
    for (std::size_t chunk : {std::size_t{16}, std::size_t{48}, std::size_t{4096}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in chunks of " + std::to_string(chunk));
      AesGcmDecryptor d;
      ASSERT_TRUE(d.init(AesGcmKey(key.data(), 32), AesGcmNonce(iv.data(), 12)));
      // update decrypts in place, so each chunk size starts from its own copy of the ciphertext.
      // With size 0 the loop makes no update call and finish must still accept the tag.
      auto data = sealed->ciphertext;
      for (std::size_t at = 0; at < data.size(); at += chunk) {
        ASSERT_TRUE(d.update(std::span(data).subspan(at, std::min(chunk, data.size() - at))));
      }
      ASSERT_TRUE(d.finish(sealed->tag));
      EXPECT_EQ(data, plain);

      // The same object starts over; a wrong tag is an authentication error.
      ASSERT_TRUE(d.init(AesGcmKey(key.data(), 32), AesGcmNonce(iv.data(), 12)));
      data = sealed->ciphertext;
      ASSERT_TRUE(d.update(data));
      AesGcmTag wrong = sealed->tag;
      wrong[0] ^= 0x80;
      auto r = d.finish(wrong);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), AesGcmError::authentication);
    }
  }
}

// What BCrypt's chained calls cannot do is refused here too: a chunk after
// one that was not a whole number of blocks, calls out of order.
TEST(AesGcmDecryptor, RefusesCallsThatBreakTheChunkRules) {
  const auto key = from_hex(kVectors[2].key), iv = from_hex(kVectors[2].iv);
  auto sealed = aes256_gcm_encrypt(AesGcmKey(key.data(), 32), AesGcmNonce(iv.data(), 12), pattern(64));
  ASSERT_TRUE(sealed.has_value());

  AesGcmDecryptor d;
  std::vector<std::uint8_t> data = sealed->ciphertext;
  EXPECT_EQ(d.update(data), std::unexpected(AesGcmError::internal));  // before init
  EXPECT_EQ(d.finish(sealed->tag), std::unexpected(AesGcmError::internal));

  ASSERT_TRUE(d.init(AesGcmKey(key.data(), 32), AesGcmNonce(iv.data(), 12)));
  // 17 bytes are one block and one more byte. That is allowed as a last chunk, so this call
  // succeeds and the next one is refused; finish then fails too, although the tag is the right
  // one.
  ASSERT_TRUE(d.update(std::span(data).first(17)));
  EXPECT_EQ(d.update(std::span(data).subspan(17)), std::unexpected(AesGcmError::internal));
  EXPECT_EQ(d.finish(sealed->tag), std::unexpected(AesGcmError::internal));

  // init after the refused sequence must give a clean start. The ciphertext is copied again
  // because the first update has already changed data.
  ASSERT_TRUE(d.init(AesGcmKey(key.data(), 32), AesGcmNonce(iv.data(), 12)));
  data = sealed->ciphertext;
  ASSERT_TRUE(d.update(std::span(data).first(32)));
  ASSERT_TRUE(d.update(std::span(data).subspan(32)));
  ASSERT_TRUE(d.finish(sealed->tag));
  EXPECT_EQ(d.finish(sealed->tag), std::unexpected(AesGcmError::internal));  // finished already
  EXPECT_EQ(data, pattern(64));
}

TEST(SecureMemory, WipeClearsAString) {
  std::string secret = "correct horse";
  secure_wipe(secret);
  // The wiped string keeps its length: 13 characters, each now zero, and not an empty string.
  EXPECT_EQ(secret, std::string(13, '\0'));
}

}  // namespace
}  // namespace kv::platform
