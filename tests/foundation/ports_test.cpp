/*
 * Checks how a port is chosen and remembered between starts. allocate_port first tries the memo in
 * the Install root, then the system's own choice, then a scan of the dynamic range, and at the end
 * settles for whatever number it has. It only reads the memo; save_port_memo is the one that
 * writes it, once a port has worked. The first tests use real sockets, while the fallback and
 * remembered-port tests pass a PortProbe of two functions, so their results do not depend on which
 * ports the machine has free.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/ports.h"
#include "platform/net.h"
#include "support/case_names.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

struct MemoCase {
  std::string text;
  std::optional<std::uint16_t> port;
};
void PrintTo(const MemoCase& c, std::ostream* os) { *os << test::shown_text(c.text); }

class PortMemoParse : public ::testing::TestWithParam<MemoCase> {};

// White space around the number is dropped, one leading plus sign is allowed, and the rest must be
// digits with a value of at most 65535. Anything else gives no port, not a partial number: "80a"
// is not read as 80.
TEST_P(PortMemoParse, FollowsTheMemoRule) { EXPECT_EQ(parse_port_memo(GetParam().text), GetParam().port); }

// Two literals are split after their hex escapes because such an escape takes in every hex digit
// that follows, and "\xff80" would no longer be one byte and two digits. The bytes before 9000 are
// a UTF-8 space character (U+2003), which is skipped like a blank.
INSTANTIATE_TEST_SUITE_P(Cases, PortMemoParse,
                         ::testing::Values(MemoCase{"49731", 49731}, MemoCase{"49731\r\n", 49731},
                                           MemoCase{"  \t8080 \n", 8080}, MemoCase{"+8080", 8080},
                                           MemoCase{"-8080", std::nullopt}, MemoCase{"80a", std::nullopt},
                                           MemoCase{"70000", std::nullopt}, MemoCase{"65535", 65535},
                                           MemoCase{"", std::nullopt}, MemoCase{" ", std::nullopt},
                                           MemoCase{"+", std::nullopt}, MemoCase{"++80", std::nullopt},
                                           MemoCase{"80 81", std::nullopt}, MemoCase{"\xff" "80", std::nullopt},
                                           MemoCase{"\xE2\x80\x83" "9000", 9000}));

TEST(AllocatePort, HonoursAFreeMemoAndSkipsATakenOne) {
  test::TempDir root;
  // A free port, found by binding and releasing it.
  auto free_port = platform::probe_listen_loopback(0);
  // The probe has let go of the port again, so the memo names one that can be bound. The line
  // ending added to it must not matter.
  ASSERT_TRUE(free_port);
  test::write_text(root / ".kestavion_port_db", std::to_string(*free_port) + "\r\n");
  EXPECT_EQ(allocate_port(root.path(), "db"), *free_port);

  // The listener lives to the end of the test and keeps its port occupied, so the memo below names
  // a port that cannot be had.
  auto taken = platform::TcpListener::bind({platform::Ipv4::loopback(), 0});
  ASSERT_TRUE(taken);
  test::write_text(root / ".kestavion_port_php", std::to_string(taken->port()));
  const std::uint16_t chosen = allocate_port(root.path(), "php");
  EXPECT_NE(chosen, taken->port());
  EXPECT_NE(chosen, 0);
  EXPECT_TRUE(port_is_free(chosen));
  // The memo keeps its old value until the new port has worked.
  EXPECT_EQ(test::read_text(root / ".kestavion_port_php"), std::to_string(taken->port()));
}

// Binding to port 0 asks the system for any port and so succeeds, which would make a remembered 0
// look free. It has to be rejected by its value.
TEST(AllocatePort, MemoOfPortZeroIsIgnored) {
  test::TempDir root;
  test::write_text(root / ".kestavion_port_db", "0");
  EXPECT_NE(allocate_port(root.path(), "db"), 0);
}

// Scripted socket layer for the fallback steps.
std::optional<std::uint16_t> g_any;
// Zero means that no port is free; any other value makes that port and all above it free.
// PortProbe takes plain functions, which cannot carry state, so the script lives in these globals.
std::uint16_t g_first_free = 0;
std::optional<std::uint16_t> any_port() { return g_any; }
bool is_free(std::uint16_t p) { return g_first_free != 0 && p >= g_first_free; }

// The folder holds no memo, so allocate_port goes straight to its fallbacks. The steps build on
// each other: a value set for one stays in force until a later one changes it.
TEST(AllocatePort, FallbackChain) {
  test::TempDir root;
  PortProbe probe{&any_port, &is_free};
  g_any = 50123;  // the system's choice is in the dynamic range
  g_first_free = 0;
  // is_free refuses every port at this point, yet 50123 is returned: the system's choice is not
  // checked a second time.
  EXPECT_EQ(allocate_port(root.path(), "db", probe), 50123);

  g_any = 32768;  // a lowered dynamic range: scan from 49152
  g_first_free = 49160;
  // 32768 lies below the dynamic range, so the scan starts at 49152, finds the eight ports up to
  // 49159 taken, and stops at 49160.
  EXPECT_EQ(allocate_port(root.path(), "db", probe), 49160);

  g_first_free = 65001;  // nothing free up to 65000: whatever the system gives
  // Port 65001 is free but lies just beyond the scan's end. The system's 32768, passed over
  // before, is now better than nothing.
  EXPECT_EQ(allocate_port(root.path(), "db", probe), 32768);

  g_any.reset();  // no bind works at all
  // Even then a number comes back, the start of the scan, although nothing has shown it to be
  // free. Callers get no separate sign of failure here.
  EXPECT_EQ(allocate_port(root.path(), "db", probe), 49152);
}

// A remembered port that browsers refuse, or one that needs privileges, is
// ignored like a malformed memo: a fresh port is chosen and the memo stays.
struct RememberedCase {
  // When kept is true, allocate_port returns this very number; otherwise it returns the scripted
  // 50123.
  std::uint16_t memo;
  bool kept;
};
void PrintTo(const RememberedCase& c, std::ostream* os) { *os << "port_" << c.memo; }
class RememberedPort : public ::testing::TestWithParam<RememberedCase> {};

std::optional<std::uint16_t> dynamic_any_port() { return 50123; }
// Every port counts as free, so a memo can be turned down only for its number, never for being
// occupied.
bool always_free(std::uint16_t) { return true; }

TEST_P(RememberedPort, UnsafeOrPrivilegedPortsAreReplaced) {
  test::TempDir root;
  const auto [memo, kept] = GetParam();
  test::write_text(root / ".kestavion_port_php", std::to_string(memo));
  const std::uint16_t chosen = allocate_port(root.path(), "php", PortProbe{&dynamic_any_port, &always_free});
  EXPECT_EQ(chosen, kept ? memo : 50123);
  EXPECT_EQ(is_usable_memo_port(memo), kept);
  EXPECT_EQ(test::read_text(root / ".kestavion_port_php"), std::to_string(memo));
}

// Several pairs sit on either side of a limit: 1023 and 1024, 6000 and 6001, 10080 and 10081. A
// range check that is off by one would show up there.
INSTANTIATE_TEST_SUITE_P(
    Ports, RememberedPort,
    ::testing::Values(RememberedCase{1, false}, RememberedCase{22, false}, RememberedCase{80, false},
                      RememberedCase{443, false}, RememberedCase{1023, false}, RememberedCase{1719, false},
                      RememberedCase{4190, false}, RememberedCase{6000, false}, RememberedCase{6665, false},
                      RememberedCase{6669, false}, RememberedCase{6697, false}, RememberedCase{10080, false},
                      RememberedCase{1024, true}, RememberedCase{3306, true}, RememberedCase{6001, true},
                      RememberedCase{8080, true}, RememberedCase{10081, true}, RememberedCase{49731, true},
                      RememberedCase{65535, true}),
    [](const auto& p) { return "port_" + std::to_string(p.param.memo); });

TEST(BrowserBlockedPorts, TheFetchStandardsListAboveThePrivilegedRange) {
  // Above 1023 these are all the list holds; below, every port is refused anyway.
  std::vector<std::uint16_t> high;
  // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0 and the
  // loop would never end.
  for (std::uint32_t p = 1024; p <= 65535; ++p)
    if (is_browser_blocked_port(static_cast<std::uint16_t>(p))) high.push_back(static_cast<std::uint16_t>(p));
  EXPECT_EQ(high, (std::vector<std::uint16_t>{1719, 1720, 1723, 2049, 3659, 4045, 4190, 5060, 5061, 6000, 6566, 6665,
                                               6666, 6667, 6668, 6669, 6679, 6697, 10080}));
  EXPECT_TRUE(is_browser_blocked_port(1));
  EXPECT_TRUE(is_browser_blocked_port(995));
  EXPECT_FALSE(is_browser_blocked_port(80));  // refused here only for being privileged
}

TEST(SavePortMemo, WritesBareDigits) {
  test::TempDir root;
  // Port 8 is stored although it is privileged: saving does not judge the number, and the refusal
  // comes when the memo is used. The exact comparison also rules out a trailing line break.
  save_port_memo(root.path(), "php", 8);
  EXPECT_EQ(test::read_text(root / ".kestavion_port_php"), "8");
  save_port_memo(root.path(), "php", 49731);
  EXPECT_EQ(test::read_text(root / ".kestavion_port_php"), "49731");
  save_port_memo(root / "missing-folder", "db", 1);  // ignored failure
}

}  // namespace
}  // namespace kv
