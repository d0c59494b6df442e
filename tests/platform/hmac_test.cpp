// HMAC-SHA-256 against the published test vectors (RFC 4231), on every
// system's cipher library, and the tag comparison.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hmac.h"

namespace kv::platform {
namespace {

// Writes two lower-case digits per byte, the high four bits first, so 0x0b becomes "0b" and the
// 32-byte tag becomes 64 characters. The published tags are compared as text, so case and order
// must match theirs.
std::string hex(const HmacSha256& tag) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : tag) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> repeated(std::uint8_t byte, std::size_t n) { return std::vector<std::uint8_t>(n, byte); }

// The key is kept as bytes because some rows use values that are no text. The data is a
// std::string, which also carries raw bytes such as fifty times 0xdd, and the tag is its
// lower-case hex form.
struct Vector {
  const char* name;
  std::vector<std::uint8_t> key;
  std::string data;
  const char* tag;
};
void PrintTo(const Vector& c, std::ostream* os) { *os << c.name; }

std::vector<Vector> vectors() {
  std::vector<std::uint8_t> counting;
  // Gives the 25 bytes 0x01 to 0x19.
  for (std::uint8_t b = 1; b <= 25; ++b) counting.push_back(b);
  return {
      {"short_key", repeated(0x0b, 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"text_key", {'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"binary_data", repeated(0xaa, 20), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"odd_key_length", counting, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Keys longer than SHA-256's block are hashed first.
      {"key_longer_than_a_block", repeated(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"key_and_data_longer_than_a_block", repeated(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty_key_and_data", {}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
}

class HmacVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(HmacVectors, TagIsThePublishedOne) {
  const Vector& v = GetParam();
  // An empty result means the tag could not be computed, so it is asserted before the tag is read.
  const auto tag = hmac_sha256(v.key, v.data);
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(hex(*tag), v.tag);
}

INSTANTIATE_TEST_SUITE_P(Rfc4231, HmacVectors, ::testing::ValuesIn(vectors()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SameBytesConstantTime, EqualOnlyForTheSameBytesOfTheSameLength) {
  const std::vector<std::uint8_t> a{1, 2, 3, 4};
  const std::vector<std::uint8_t> first_differs{9, 2, 3, 4};
  const std::vector<std::uint8_t> last_differs{1, 2, 3, 9};
  // A true prefix of a: a comparison that looked only at the bytes both sides have would wrongly
  // call them equal.
  const std::vector<std::uint8_t> shorter{1, 2, 3};
  EXPECT_TRUE(same_bytes_constant_time(a, a));
  EXPECT_FALSE(same_bytes_constant_time(a, first_differs));
  // Three equal bytes come first here, so the comparison has to take the last byte into account
  // too.
  EXPECT_FALSE(same_bytes_constant_time(a, last_differs));
  EXPECT_FALSE(same_bytes_constant_time(a, shorter));
  // Two empty inputs have the same length and no differing byte, so they count as equal.
  EXPECT_TRUE(same_bytes_constant_time({}, {}));
}

}  // namespace
}  // namespace kv::platform
