/*
 * Checks how a standby follows its main to another address or port. database_moved compares the
 * recorded link with the address and port it is given, and move_master_sql writes the statements
 * that repoint the replica. The SQL is compared as a whole, and a table of spoiled moves must
 * yield none.
 */
#include "database/standby_follow.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// Host, port and CA file, in that order. The path holds a quote and backslashes so that the
// expected SQL shows both doubled.
MasterMove sample_move() { return {"192.168.1.11", 3310, "C:\\Shop's till\\replication\\main-ca.pem"}; }

// STOP SLAVE has to come first, because the host and port cannot be changed while the replica
// runs.
TEST(MoveMasterSql, MovesOnlyWhereTheReplicaConnectsKeepingGtidAndVerifiedTls) {
  auto sql = move_master_sql(sample_move());
  ASSERT_TRUE(sql) << sql.error();
  // No RESET SLAVE, no position and no account: the replica resumes from
  // where it is, with the account and password it has.
  EXPECT_EQ(*sql,
            "STOP SLAVE;\nCHANGE MASTER TO MASTER_HOST='192.168.1.11', MASTER_PORT=3310, MASTER_USE_GTID=slave_pos, "
            "MASTER_SSL=1, MASTER_SSL_CA='C:\\\\Shop''s till\\\\replication\\\\main-ca.pem', "
            "MASTER_SSL_VERIFY_SERVER_CERT=1;\nSTART SLAVE;\n");
}

// One field of a valid move made unusable.
struct BadMove {
  const char* name;
  void (*spoil)(MasterMove&);
};
void PrintTo(const BadMove& c, std::ostream* os) { *os << c.name; }
class MoveMasterRefused : public testing::TestWithParam<BadMove> {};

TEST_P(MoveMasterRefused, NothingOutsideItsFormReachesTheSql) {
  MasterMove m = sample_move();
  GetParam().spoil(m);
  EXPECT_FALSE(move_master_sql(m));
}

// HostWithLeadingZero is refused because some address parsers read 001 as octal, so the same text
// could mean different hosts.
INSTANTIATE_TEST_SUITE_P(
    Values, MoveMasterRefused,
    testing::Values(BadMove{"HostName", [](MasterMove& m) { m.host = "main.local"; }},
                    BadMove{"HostInjection", [](MasterMove& m) { m.host = "1.2.3.4', MASTER_SSL=0 --"; }},
                    BadMove{"HostWithLeadingZero", [](MasterMove& m) { m.host = "192.168.001.11"; }},
                    BadMove{"PortZero", [](MasterMove& m) { m.port = 0; }},
                    BadMove{"CaFileLineEnd", [](MasterMove& m) { m.ca_file = "/i/ca.pem\nSTART SLAVE"; }},
                    BadMove{"CaFileEmpty", [](MasterMove& m) { m.ca_file.clear(); }}),
    [](const auto& p) { return std::string(p.param.name); });

struct MovedCase {
  const char* name;
  const char* host;
  std::uint16_t port;
  bool moved;
};
void PrintTo(const MovedCase& c, std::ostream* os) { *os << c.name; }
class DatabaseMoved : public testing::TestWithParam<MovedCase> {};

TEST_P(DatabaseMoved, WhenTheAddressOrThePortDiffers) {
  const StandbyState linked{"0123456789abcdef0123456789abcdef", 3, "192.168.1.10", 3307, "kv_standby_3"};
  EXPECT_EQ(database_moved(linked, GetParam().host, GetParam().port), GetParam().moved);
}

// A change of either value alone counts as a move, and only the same pair does not.
INSTANTIATE_TEST_SUITE_P(Values, DatabaseMoved,
                         testing::Values(MovedCase{"Same", "192.168.1.10", 3307, false},
                                         MovedCase{"NewPort", "192.168.1.10", 3308, true},
                                         MovedCase{"NewHost", "192.168.1.12", 3307, true},
                                         MovedCase{"Both", "10.0.0.1", 49152, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kv
