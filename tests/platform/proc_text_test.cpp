// The process table's rules for /proc texts.
#include <gtest/gtest.h>

#include "platform/posix/proc_text.h"

namespace kv::platform::posix {
namespace {

using namespace std::string_literals;
using Args = std::vector<std::string>;

TEST(ProcText, CmdlineSplitsAtEveryNulAndKeepsEmptyArguments) {
  // The s suffix keeps the embedded NULs; a plain literal converted to a string would end at the
  // first one.
  EXPECT_EQ(split_cmdline("mariadbd\0--datadir=/a b\0"s), (Args{"mariadbd", "--datadir=/a b"}));
  // Two NULs in a row enclose an empty argument, while the last NUL only ends "-S" and starts
  // nothing new, so there are three items and not four.
  EXPECT_EQ(split_cmdline("php\0\0-S\0"s), (Args{"php", "", "-S"}));
  // A process that rewrote its arguments may leave the last NUL out.
  EXPECT_EQ(split_cmdline("server: main"s), (Args{"server: main"}));
  EXPECT_EQ(split_cmdline(""), Args{});
}

// Ports are hexadecimal; only LISTEN (0A) rows count; IPv6 rows have the
// same columns.
TEST(ProcText, ListeningSocketsOnAPortFromEitherTable) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4711 1 0 100 0 0 10 0\n"
      "   1: 0100007F:0CEA 0100007F:A2B4 01 00000000:00000000 00:00000000 00000000  1000        0 4712 1 0 20 4 30 10 -1\n"
      "   2: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4713 1 0 100 0 0 10 0\n";
  // 3306 is 0CEA in hexadecimal. Rows 0 and 1 both have that local port, but row 1 is in state 01,
  // so only inode 4711 is returned.
  EXPECT_EQ(listening_socket_links(tcp, 3306), (Args{"socket:[4711]"}));
  // 1F90 is 4096 + 3840 + 144 = 8080. The row's address of all zeros matches as well as the
  // loopback one above.
  EXPECT_EQ(listening_socket_links(tcp, 8080), (Args{"socket:[4713]"}));
  EXPECT_EQ(listening_socket_links(tcp, 80), Args{});
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:0CEA 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 5150 1 0 100 0 0 10 0\n";
  EXPECT_EQ(listening_socket_links(tcp6, 3306), (Args{"socket:[5150]"}));
  EXPECT_EQ(listening_socket_links("header only\n", 3306), Args{});
  EXPECT_EQ(listening_socket_links("", 3306), Args{});
}

TEST(ProcText, ZombieStateFollowsTheLastClosingParenthesis) {
  EXPECT_TRUE(stat_shows_zombie("4711 (mariadbd) Z 1 4711 4711 0 -1"));
  EXPECT_FALSE(stat_shows_zombie("4711 (mariadbd) S 1 4711 4711 0 -1"));
  // A program name may hold ") Z" itself.
  EXPECT_FALSE(stat_shows_zombie("4711 (odd) Z name) R 1 4711"));
  // Searching for the first parenthesis would read S here and miss the zombie; in the case above
  // it would read Z and report a running process.
  EXPECT_TRUE(stat_shows_zombie("4711 (odd) S name) Z 1 4711"));
  // With no closing parenthesis there is no state to read, and the answer is "not a zombie".
  EXPECT_FALSE(stat_shows_zombie("4711 (cut"));
  EXPECT_FALSE(stat_shows_zombie(""));
}

}  // namespace
}  // namespace kv::platform::posix
