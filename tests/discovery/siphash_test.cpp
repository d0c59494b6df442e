// Reference values come from tests/discovery/gen_siphash_vectors.py, an
// independent model checked against the SipHash paper's vectors.
#include <gtest/gtest.h>

#include <string>

#include "discovery/identity.h"
#include "discovery/siphash.h"
#include "support/case_names.h"

namespace kv {
namespace {

// Checks the SipHash functions and the discovery id built on them against fixed reference values.
// The keyed tests hash counting bytes under one fixed 16-byte key, given as two 64-bit halves with
// the lowest byte first. The id tests then go from a name straight to its expected hex text.
constexpr std::uint64_t kKey0 = 0x0706050403020100ull;  // key bytes 00..07
constexpr std::uint64_t kKey1 = 0x0f0e0d0c0b0a0908ull;  // key bytes 08..0f

// Gives the bytes 00, 01, 02 and so on, n of them; values would repeat after 256, far above the
// lengths used here.
std::string counting_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The last two arguments are the round counts. 15 bytes make one full block and 7 left over.
TEST(SipHash, MatchesThePaperForTwoFour) {
  EXPECT_EQ(siphash(counting_bytes(0), kKey0, kKey1, 2, 4), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(siphash(counting_bytes(15), kKey0, kKey1, 2, 4), 0xa129ca6149be45e5ull);
}

// The last block holds up to 7 bytes plus the length byte, so 7 bytes take one block and 8 take
// two.
struct LengthVector {
  std::size_t length;
  std::uint64_t hash;
};
void PrintTo(const LengthVector& c, std::ostream* out) {
  auto& os = *out;
  os << "length " << c.length;
}

class SipHash13Keyed : public ::testing::TestWithParam<LengthVector> {};

TEST_P(SipHash13Keyed, MatchesReference) {
  EXPECT_EQ(siphash13(counting_bytes(GetParam().length), kKey0, kKey1), GetParam().hash);
}

// Lengths around the 8-byte block edges.
INSTANTIATE_TEST_SUITE_P(Vectors, SipHash13Keyed,
                         ::testing::Values(LengthVector{0, 0xabac0158050fc4dcull}, LengthVector{1, 0xc9f49bf37d57ca93ull},
                                           LengthVector{7, 0xd3927d989bb11140ull}, LengthVector{8, 0x369095118d299a8eull},
                                           LengthVector{9, 0x25a48eb36c063de4ull}, LengthVector{15, 0xd320d86d2a519956ull},
                                           LengthVector{16, 0xcc4fdd1a7d908b66ull},
                                           LengthVector{63, 0x9d199062b7bbb3a8ull}));

TEST(SipHash13, ZeroKeyMatchesPublishedValues) {
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cull);
  EXPECT_EQ(siphash13("siphash"), 0x8264ceeccb16bcbeull);
}

// The id is 16 lower-case hex digits, with a leading zero kept, as in 08bc6ea6e7f2fb02.
struct IdCase {
  std::string name;
  std::string id;
};
void PrintTo(const IdCase& c, std::ostream* out) {
  auto& os = *out;
  os << test::shown_text(c.name);
}

class DiscoveryId : public ::testing::TestWithParam<IdCase> {};

TEST_P(DiscoveryId, IsHashOfNameAndTerminator) { EXPECT_EQ(discovery_id_for(GetParam().name), GetParam().id); }

// Without a name function the cases are numbered, as these names hold characters GoogleTest does
// not accept.
INSTANTIATE_TEST_SUITE_P(Names, DiscoveryId,
                         ::testing::Values(IdCase{"kestavion", "c767e5ba10693bf7"}, IdCase{"POS-01", "81635cc462c23422"},
                                           IdCase{"Kasse \"1\" \\ front", "5e0984cde04ba589"},
                                           IdCase{"Caf\xc3\xa9", "08bc6ea6e7f2fb02"}, IdCase{"", "30406ea523c53def"}));

}  // namespace
}  // namespace kv
