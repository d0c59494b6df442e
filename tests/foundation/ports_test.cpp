#include <gtest/gtest.h>

#include "foundation/ports.h"
#include "platform/net.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

struct MemoCase {
  std::string text;
  std::optional<std::uint16_t> port;
};

class PortMemoParse : public ::testing::TestWithParam<MemoCase> {};

TEST_P(PortMemoParse, FollowsTheMemoRule) { EXPECT_EQ(parse_port_memo(GetParam().text), GetParam().port); }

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
  ASSERT_TRUE(free_port);
  test::write_text(root / ".kestavion_port_db", std::to_string(*free_port) + "\r\n");
  EXPECT_EQ(allocate_port(root.path(), "db"), *free_port);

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

TEST(AllocatePort, MemoOfPortZeroIsIgnored) {
  test::TempDir root;
  test::write_text(root / ".kestavion_port_db", "0");
  EXPECT_NE(allocate_port(root.path(), "db"), 0);
}

// Scripted socket layer for the fallback steps.
std::optional<std::uint16_t> g_any;
std::uint16_t g_first_free = 0;
std::optional<std::uint16_t> any_port() { return g_any; }
bool is_free(std::uint16_t p) { return g_first_free != 0 && p >= g_first_free; }

TEST(AllocatePort, FallbackChain) {
  test::TempDir root;
  PortProbe probe{&any_port, &is_free};
  g_any = 50123;  // the system's choice is in the dynamic range
  g_first_free = 0;
  EXPECT_EQ(allocate_port(root.path(), "db", probe), 50123);

  g_any = 32768;  // a lowered dynamic range: scan from 49152
  g_first_free = 49160;
  EXPECT_EQ(allocate_port(root.path(), "db", probe), 49160);

  g_first_free = 65001;  // nothing free up to 65000: whatever the system gives
  EXPECT_EQ(allocate_port(root.path(), "db", probe), 32768);

  g_any.reset();  // no bind works at all
  EXPECT_EQ(allocate_port(root.path(), "db", probe), 49152);
}

TEST(SavePortMemo, WritesBareDigits) {
  test::TempDir root;
  save_port_memo(root.path(), "php", 8);
  EXPECT_EQ(test::read_text(root / ".kestavion_port_php"), "8");
  save_port_memo(root.path(), "php", 49731);
  EXPECT_EQ(test::read_text(root / ".kestavion_port_php"), "49731");
  save_port_memo(root / "missing-folder", "db", 1);  // ignored failure
}

}  // namespace
}  // namespace kv
