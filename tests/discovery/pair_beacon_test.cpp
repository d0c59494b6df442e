// The pair beacon: its exact form, which datagrams a till takes as a beacon
// of its own pairing, and what a main or a standby makes of the beacons seen.
#include "discovery/pair_beacon.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kv {
namespace {

// Checks three layers of the pair beacon: writing and reading its text, judging the beacons a main
// has seen, and choosing which main a standby follows. One fixed beacon and its known text feed
// the first layer: the text is compared byte for byte, read back, then altered piece by piece to
// see which rejection comes out. The other two layers work on beacon structs built by small
// helpers from that same beacon, so no text or tag is involved there. Case tables drive
// parameterised tests, and the case names become part of the test names.
constexpr const char* kPairing = "0123456789abcdef0123456789abcdef";

// Fills the key with consecutive bytes from `first`, wrapping at 256 through the cast. key_of(0)
// starts 00 01 02 and key_of(1) starts 01 02 03, so the two keys differ in every position.
std::array<std::uint8_t, kPairKeySize> key_of(std::uint8_t first) {
  std::array<std::uint8_t, kPairKeySize> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}
const auto kKey = key_of(0);
const auto kOtherKey = key_of(1);

// The base for the other beacons here. Its values must stay in step with kMainBeaconText: changing
// a field means changing that text and computing its tag again, since the tag covers the fields.
PairBeacon main_beacon() {
  PairBeacon b;
  b.pairing = kPairing;
  b.role = TillRole::main;
  b.generation = 2;
  b.host = "192.168.1.20";
  b.db_port = 3307;
  b.php_port = 8080;
  b.seq = 1735948800123;
  return b;
}

// Computed apart from this code (Python's hmac module) over the same bytes.
constexpr const char* kMainBeaconText =
    R"({"kvpair":1,"pairing":"0123456789abcdef0123456789abcdef","role":"main","generation":2,)"
    R"("host":"192.168.1.20","db_port":3307,"php_port":8080,"seq":1735948800123,)"
    R"("mac":"db89fe76448d2811cb93d4638c68d5165d3e0b9184f6bf59d98fc3bbcf1d7407"})";

// Compares the whole text, so member order, spacing and number format are pinned along with the
// tag.
TEST(PairBeacon, TextHasTheFixedFormAndATagUnderThePairingsKey) {
  const auto text = pair_beacon_text(main_beacon(), kKey);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kMainBeaconText);
}

// The standby carries edge values that must survive the round trip: the highest port 65535, port
// 0, and the largest 64-bit sequence number. One more than that number is refused as malformed in
// the received cases.
TEST(PairBeacon, WhatIsSentIsReadBackAsItWas) {
  PairBeacon standby = main_beacon();
  standby.role = TillRole::standby;
  standby.generation = 1;
  standby.host = "10.0.0.1";
  standby.db_port = 65535;
  standby.php_port = 0;
  standby.seq = 18446744073709551615ull;
  for (const PairBeacon& b : {main_beacon(), standby}) {
    const auto text = pair_beacon_text(b, kKey);
    ASSERT_TRUE(text.has_value());
    const auto read = read_pair_beacon(*text, kPairing, kKey);
    ASSERT_TRUE(read.has_value()) << *text;
    EXPECT_EQ(*read, b);
  }
}

// The writer holds values to their form before producing text, so a bad value yields no beacon at
// all. The quote case keeps the pairing at 32 characters, 31 hex digits and the quote, so length
// alone cannot catch it; written out, that quote would end the JSON string early.
TEST(PairBeacon, ValuesNotOfTheirFormAreNeverSent) {
  PairBeacon bad_host = main_beacon();
  bad_host.host = "192.168.01.20";
  PairBeacon no_host = main_beacon();
  no_host.host = "";
  PairBeacon bad_pairing = main_beacon();
  bad_pairing.pairing = "0123456789ABCDEF0123456789ABCDEF";
  PairBeacon quote_in_pairing = main_beacon();
  quote_in_pairing.pairing = "0123456789abcdef0123456789abcde\"";
  PairBeacon zero_generation = main_beacon();
  zero_generation.generation = 0;
  for (const PairBeacon& b : {bad_host, no_host, bad_pairing, quote_in_pairing, zero_generation})
    EXPECT_FALSE(pair_beacon_text(b, kKey).has_value()) << b.host << " " << b.pairing;
}

// One datagram and the reason it must be refused for.
struct Received {
  const char* name;
  std::string bytes;
  BeaconRejection rejection;
};
void PrintTo(const Received& c, std::ostream* os) { *os << c.name; }

// kMainBeaconText with `from` replaced by `to` (the tag left as it was).
std::string altered(std::string_view from, std::string_view to) {
  std::string s = kMainBeaconText;
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// The cases fix the order of the checks: form, then pairing, then tag. All but a few keep a tag
// that no longer fits, yet generation 0 is malformed rather than bad_tag, and a well-formed
// foreign pairing is other_pairing. The upper-case pairing also differs from the expected one but
// counts as malformed, so form comes first.
std::vector<Received> received_cases() {
  const std::string text = kMainBeaconText;
  return {
      {"a_value_changed_under_the_old_tag", altered(R"("generation":2)", R"("generation":3)"),
       BeaconRejection::bad_tag},
      {"a_host_changed_under_the_old_tag", altered("192.168.1.20", "192.168.1.66"), BeaconRejection::bad_tag},
      {"a_tag_made_with_another_key", *pair_beacon_text(main_beacon(), kOtherKey), BeaconRejection::bad_tag},
      {"another_pairing", altered(kPairing, "fedcba9876543210fedcba9876543210"), BeaconRejection::other_pairing},
      {"the_discovery_announcement",
       R"({"kvsrv":1,"name":"till-1","host":"192.168.1.20","port":8080,"build":"1.1.0","id":"0123456789abcdef"})",
       BeaconRejection::malformed},
      {"the_discovery_query", "KV_DISCOVER_1", BeaconRejection::malformed},
      {"empty", "", BeaconRejection::malformed},
      {"cut_short", text.substr(0, text.size() - 1), BeaconRejection::malformed},
      {"bytes_after_it", text + "\n", BeaconRejection::malformed},
      {"white_space", altered(R"("role":"main",)", R"("role": "main",)"), BeaconRejection::malformed},
      {"another_version", altered(R"("kvpair":1)", R"("kvpair":2)"), BeaconRejection::malformed},
      {"an_unknown_role", altered(R"("role":"main")", R"("role":"backup")"), BeaconRejection::malformed},
      {"generation_zero", altered(R"("generation":2)", R"("generation":0)"), BeaconRejection::malformed},
      {"a_leading_zero", altered(R"("db_port":3307)", R"("db_port":03307)"), BeaconRejection::malformed},
      {"a_port_out_of_range", altered(R"("php_port":8080)", R"("php_port":65536)"), BeaconRejection::malformed},
      {"a_number_past_64_bits", altered(R"("seq":1735948800123)", R"("seq":18446744073709551616)"),
       BeaconRejection::malformed},
      {"a_host_with_leading_zeros", altered("192.168.1.20", "192.168.1.020"), BeaconRejection::malformed},
      {"upper_case_pairing", altered(kPairing, "0123456789ABCDEF0123456789ABCDEF"), BeaconRejection::malformed},
      {"upper_case_tag", altered("db89fe76448d", "DB89FE76448D"), BeaconRejection::malformed},
      {"a_short_tag", altered("db89fe76448d", "db89fe"), BeaconRejection::malformed},
      {"members_reordered",
       altered(R"("db_port":3307,"php_port":8080)", R"("php_port":8080,"db_port":3307)"), BeaconRejection::malformed},
      {"only_the_tag_member", R"(,"mac":"})", BeaconRejection::malformed},
  };
}

class ReceivedDatagram : public ::testing::TestWithParam<Received> {};

// The assertion ends the test when a beacon was read, because error() may be asked for only when
// there is no value.
TEST_P(ReceivedDatagram, IsRefusedForItsReason) {
  const auto read = read_pair_beacon(GetParam().bytes, kPairing, kKey);
  ASSERT_FALSE(read.has_value()) << GetParam().bytes;
  EXPECT_EQ(read.error(), GetParam().rejection);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within the suite, which is why the cases are named this way.
INSTANTIATE_TEST_SUITE_P(PairBeacon, ReceivedDatagram, ::testing::ValuesIn(received_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Pairing and ports stay those of main_beacon(); only what the judging depends on is set.
PairBeacon seen(TillRole role, std::uint64_t generation, std::string host, std::uint64_t seq) {
  PairBeacon b = main_beacon();
  b.role = role;
  b.generation = generation;
  b.host = std::move(host);
  b.seq = seq;
  return b;
}

// What a till is itself, the beacons it has seen, and the verdict expected from both.
struct JudgeCase {
  const char* name;
  OwnPairing own;
  std::vector<PairBeacon> seen;
  PairVerdictKind verdict;
  std::string deciding_host;  // empty: no beacon decided it
};
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

std::vector<JudgeCase> judge_cases() {
  const OwnPairing main{TillRole::main, 2, "192.168.1.20"};
  const OwnPairing standby{TillRole::standby, 2, "192.168.1.30"};
  return {
      {"a_main_alone_serves", main, {}, PairVerdictKind::serve, ""},
      {"its_own_beacon_coming_back", main, {seen(TillRole::main, 2, "192.168.1.20", 5)}, PairVerdictKind::serve, ""},
      {"its_standby_beside_it", main, {seen(TillRole::standby, 2, "192.168.1.30", 5)}, PairVerdictKind::serve, ""},
      // A standby's generation is the main it follows: never a reason to stand down.
      {"a_standby_naming_a_higher_generation", main, {seen(TillRole::standby, 3, "192.168.1.30", 5)},
       PairVerdictKind::serve, ""},
      {"an_older_main_back_on_the_network", main, {seen(TillRole::main, 1, "192.168.1.40", 9)},
       PairVerdictKind::serve, ""},
      {"a_promoted_standby", main, {seen(TillRole::main, 3, "192.168.1.30", 5)}, PairVerdictKind::fenced,
       "192.168.1.30"},
      {"the_highest_of_several_higher_mains", main,
       {seen(TillRole::main, 3, "192.168.1.30", 9), seen(TillRole::main, 4, "192.168.1.50", 1),
        seen(TillRole::main, 2, "192.168.1.60", 9)},
       PairVerdictKind::fenced, "192.168.1.50"},
      {"another_main_of_the_same_generation", main, {seen(TillRole::main, 2, "192.168.1.60", 5)},
       PairVerdictKind::conflict, "192.168.1.60"},
      {"a_standby_is_never_fenced", standby,
       {seen(TillRole::main, 3, "192.168.1.20", 5), seen(TillRole::main, 2, "192.168.1.60", 5)},
       PairVerdictKind::serve, ""},
  };
}

class Judging : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(Judging, TheBeaconsSeenDecide) {
  const JudgeCase& c = GetParam();
  const PairVerdict v = judge_pairing(c.own, c.seen);
  EXPECT_EQ(v.kind, c.verdict);
  // A serve verdict must also name no other till, so a caller cannot mistake a harmless beacon for
  // the deciding one.
  if (c.deciding_host.empty()) {
    EXPECT_FALSE(v.other.has_value());
  } else {
    ASSERT_TRUE(v.other.has_value());
    EXPECT_EQ(v.other->host, c.deciding_host);
  }
}

INSTANTIATE_TEST_SUITE_P(PairBeacon, Judging, ::testing::ValuesIn(judge_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Role filters first, then generation, then seq. In the last case the standby's generation 4 and
// seq 100 count for nothing, and generation 3 with seq 5 beats generation 2 with seq 99.
TEST(PairBeacon, AStandbyFollowsTheHighestGenerationThenTheNewestBeacon) {
  EXPECT_FALSE(main_to_follow({}).has_value());
  EXPECT_FALSE(main_to_follow({seen(TillRole::standby, 5, "192.168.1.30", 9)}).has_value());
  // The main moved to another address: its newer beacon counts.
  const auto moved = main_to_follow({seen(TillRole::main, 2, "192.168.1.20", 5), seen(TillRole::main, 2, "192.168.1.21", 6)});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->host, "192.168.1.21");
  // A former main's later beacons never win over the promoted one's.
  const auto promoted = main_to_follow({seen(TillRole::main, 3, "192.168.1.30", 5), seen(TillRole::main, 2, "192.168.1.20", 99),
                                        seen(TillRole::standby, 4, "192.168.1.40", 100)});
  ASSERT_TRUE(promoted.has_value());
  EXPECT_EQ(promoted->host, "192.168.1.30");
}

// A main's beacon with its ports chosen, since a port of 0 marks a main that is not ready to be
// followed.
PairBeacon serving(std::uint64_t generation, std::string host, std::uint64_t seq, std::uint16_t db_port,
                   std::uint16_t php_port) {
  PairBeacon b = seen(TillRole::main, generation, std::move(host), seq);
  b.db_port = db_port;
  b.php_port = php_port;
  return b;
}

// The generation the standby already knows is a lower bound: mains below it are passed over.
struct StandbyCase {
  const char* name;
  std::uint64_t known_generation;
  std::vector<PairBeacon> seen;
  std::string followed;  // "host:php_port"; empty: none yet
};
void PrintTo(const StandbyCase& c, std::ostream* os) { *os << c.name; }

std::vector<StandbyCase> standby_cases() {
  return {
      {"nothing_heard", 1, {}, ""},
      {"a_main_before_its_php_runs", 1, {serving(1, "192.168.1.20", 5, 3306, 0)}, ""},
      {"a_main_before_its_database_is_named", 1, {serving(1, "192.168.1.20", 5, 0, 8080)}, ""},
      {"its_main_serving", 1, {serving(1, "192.168.1.20", 5, 3306, 8080)}, "192.168.1.20:8080"},
      {"another_standby_is_no_main", 1, {seen(TillRole::standby, 1, "192.168.1.30", 9)}, ""},
      {"a_main_that_stood_down", 2, {serving(1, "192.168.1.20", 9, 3306, 8080)}, ""},
      {"the_promoted_main_over_the_old_one", 2,
       {serving(1, "192.168.1.20", 99, 3306, 8080), serving(2, "192.168.1.30", 5, 3307, 8081)},
       "192.168.1.30:8081"},
      {"a_main_of_a_later_generation", 1, {serving(3, "192.168.1.40", 5, 3306, 8080)}, "192.168.1.40:8080"},
      {"the_newest_beacon_of_one_generation", 1,
       {serving(1, "192.168.1.20", 5, 3306, 8080), serving(1, "192.168.1.21", 6, 3306, 8090)},
       "192.168.1.21:8090"},
      {"a_serving_main_over_a_newer_one_starting", 1,
       {serving(1, "192.168.1.20", 5, 3306, 8080), serving(1, "192.168.1.21", 6, 3306, 0)}, "192.168.1.20:8080"},
  };
}

class StandbyFollows : public ::testing::TestWithParam<StandbyCase> {};

TEST_P(StandbyFollows, TheServingMainOfItsGenerationOrLater) {
  const StandbyCase& c = GetParam();
  const auto m = main_for_standby(c.seen, c.known_generation);
  if (c.followed.empty()) {
    // The streamed message is evaluated only when the expectation fails, that is when m holds a
    // value, so reading m->host here is sound.
    EXPECT_FALSE(m.has_value()) << m->host;
    return;
  }
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->host + ":" + std::to_string(m->php_port), c.followed);
}

INSTANTIATE_TEST_SUITE_P(PairBeacon, StandbyFollows, ::testing::ValuesIn(standby_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kv
