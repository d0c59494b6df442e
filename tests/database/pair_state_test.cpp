/*
 * Checks how a pairing state is written as text, parsed back, advanced and kept on disk. Whole
 * states must survive the round trip, while a parameterised suite feeds the parser incomplete or
 * malformed texts and expects no state. Those texts share constant lines, which a control test
 * parses together. The disk test depends on its order: no file, a stored one, then a damaged one.
 */
#include "database/pair_state.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include "platform/system.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

constexpr const char* kPairing = "0123456789abcdef0123456789abcdef";
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(PairState, ReadsBackWithAndWithoutAFencing) {
  const PairState plain{kPairing, kKey, 3, std::nullopt};
  EXPECT_EQ(parse_pair_state(pair_state_text(plain)), plain);
  const PairState fenced{kPairing, kKey, 1, Fencing{4, "192.168.1.21"}};
  EXPECT_EQ(parse_pair_state(pair_state_text(fenced)), fenced);
  // A fencing is written as two adjacent lines, generation first. This pins their spelling, since
  // a round trip alone would not notice writer and parser changing together.
  EXPECT_NE(pair_state_text(fenced).find("fenced_generation = 4\nfenced_host = 192.168.1.21\n"), std::string::npos);
}

struct Damaged {
  const char* name;
  std::string text;
};
void PrintTo(const Damaged& c, std::ostream* os) { *os << c.name; }
class PairStateDamaged : public testing::TestWithParam<Damaged> {};

// A state that is not whole is none at all: a main that cannot tell its
// generation or key neither sends beacons nor judges others by them.
TEST_P(PairStateDamaged, IsNoState) { EXPECT_FALSE(parse_pair_state(GetParam().text)) << GetParam().name; }

// The text of these lines, each ended by "\n".
std::string lines(std::initializer_list<std::string_view> ls) {
  std::string t;
  for (std::string_view l : ls) {
    t.append(l);
    t += '\n';
  }
  return t;
}
constexpr const char* kPairingLine = "pairing = 0123456789abcdef0123456789abcdef";
constexpr const char* kKeyLine = "pair_key = 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A fencing needs both its lines, a number must fill its whole value (2x is refused), and
// generation 0 is refused because a first pairing starts at 1.
INSTANTIATE_TEST_SUITE_P(
    Texts, PairStateDamaged,
    testing::Values(Damaged{"Empty", ""}, Damaged{"NoKey", lines({kPairingLine, "generation = 2"})},
                    Damaged{"NoGeneration", lines({kPairingLine, kKeyLine})},
                    Damaged{"NoPairing", lines({kKeyLine, "generation = 2"})},
                    Damaged{"KeyShort", lines({kPairingLine, "pair_key = 0011", "generation = 2"})},
                    Damaged{"GenerationZero", lines({kPairingLine, kKeyLine, "generation = 0"})},
                    Damaged{"GenerationNotANumber", lines({kPairingLine, kKeyLine, "generation = 2x"})},
                    Damaged{"FencedWithoutHost", lines({kPairingLine, kKeyLine, "generation = 2", "fenced_generation = 3"})},
                    Damaged{"FencedHostNotIpv4", lines({kPairingLine, kKeyLine, "generation = 2", "fenced_generation = 3",
                                                        "fenced_host = main.local"})}),
    [](const auto& p) { return std::string(p.param.name); });

// Without this control, a typo in a shared line could let damaged cases pass for the wrong reason.
TEST(PairState, TheLinesOfTheseCasesMakeAWholeStateTogether) {
  EXPECT_TRUE(parse_pair_state(lines({kPairingLine, kKeyLine, "generation = 2"})));
}

// With no earlier state the generation starts at 1. With one, the offered pairing and key (here
// "ff") are ignored and the state comes back as it was. A promotion goes from 2 to 3 and drops the
// fencing.
TEST(PairState, APairingKeepsItsKeyAndGenerationAndAPromotionTakesTheNext) {
  const PairState made = pair_state_for_pairing(std::nullopt, kPairing, kKey);
  EXPECT_EQ(made, (PairState{kPairing, kKey, 1, std::nullopt}));
  const PairState later{"fedcba9876543210fedcba9876543210", kKey, 2, std::nullopt};
  EXPECT_EQ(pair_state_for_pairing(later, kPairing, "ff"), later);
  const PairState promoted = promoted_pair_state(PairState{kPairing, kKey, 2, Fencing{2, "10.0.0.1"}});
  EXPECT_EQ(promoted, (PairState{kPairing, kKey, 3, std::nullopt}));
}

TEST(PairState, IsStoredOwnerOnlyAndLoadedBack) {
  test::TempDir root;
  EXPECT_EQ(load_pair_state(root.path()).error(), PairStateProblem::missing);
  const PairState s{kPairing, kKey, 2, std::nullopt};
  ASSERT_TRUE(store_pair_state(root.path(), s));
#ifndef _WIN32
  // The file holds the pair key, so only its owner may read or write it.
  EXPECT_EQ(platform::file_mode(replication_files::pair_state(root.path())), 0600u);
#endif
  EXPECT_EQ(load_pair_state(root.path()), s);
  // Writing the file directly leaves a lone pairing line, which must load as damaged and not as
  // the missing seen before the first store.
  ASSERT_TRUE(platform::write_file(replication_files::pair_state(root.path()), "pairing = x\n"));
  EXPECT_EQ(load_pair_state(root.path()).error(), PairStateProblem::damaged);
}

}  // namespace
}  // namespace kv
