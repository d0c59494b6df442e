/*
 * Pins the exact text of discovery datagrams, both the announcement that is sent and the query
 * that is accepted. Each half is a table: a case struct holds one row, a fixture passes it to a
 * single test body, and PrintTo makes the row readable in a failure. Whole strings are compared,
 * so field order and spacing count as much as the values.
 */
#include <gtest/gtest.h>

#include "discovery/datagram.h"

namespace kv {
namespace {

struct DatagramCase {
  const char* label;
  Announcement a;
  std::string host;
  std::string text;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DatagramCase.
void PrintTo(const DatagramCase& c, std::ostream* out) {
  auto& os = *out;
  os << c.label;
}

class DiscoveryDatagram : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(DiscoveryDatagram, HasTheExactForm) {
  EXPECT_EQ(discovery_datagram(GetParam().a, GetParam().host), GetParam().text);
}

// Only the name is escaped, and in it only quote and backslash. The name \" becomes \\\", one
// added backslash per character; escaping quotes before backslashes would double the added one and
// fail that row. The space after \x01 ends the hex escape, which would otherwise take in the
// letters c, a and f.
INSTANTIATE_TEST_SUITE_P(
    Table, DiscoveryDatagram,
    ::testing::Values(
        DatagramCase{"plain",
                     {"TILL-3", "c767e5ba10693bf7", "1.1.0", 8080},
                     "192.168.1.20",
                     R"({"kvsrv":1,"name":"TILL-3","host":"192.168.1.20","port":8080,"build":"1.1.0","id":"c767e5ba10693bf7"})"},
        DatagramCase{"unknown_host",
                     {"kestavion-server", "c767e5ba10693bf7", "1.1.0", 65535},
                     "0.0.0.0",
                     R"({"kvsrv":1,"name":"kestavion-server","host":"0.0.0.0","port":65535,"build":"1.1.0","id":"c767e5ba10693bf7"})"},
        DatagramCase{"quote_and_backslash",
                     {R"(A"B\C)", "0000000000000001", "1.1.0", 1},
                     "10.0.0.5",
                     R"({"kvsrv":1,"name":"A\"B\\C","host":"10.0.0.5","port":1,"build":"1.1.0","id":"0000000000000001"})"},
        DatagramCase{"escaped_quote_in_name",
                     {R"(\")", "0000000000000001", "1.1.0", 1},
                     "10.0.0.5",
                     R"({"kvsrv":1,"name":"\\\"","host":"10.0.0.5","port":1,"build":"1.1.0","id":"0000000000000001"})"},
        DatagramCase{"control_and_unicode_pass_unchanged",
                     {"tab\there\nnl\x01 caf\xc3\xa9", "0000000000000001", "1.1.0", 80},
                     "10.0.0.5",
                     "{\"kvsrv\":1,\"name\":\"tab\there\nnl\x01 caf\xc3\xa9\",\"host\":\"10.0.0.5\",\"port\":80,"
                     "\"build\":\"1.1.0\",\"id\":\"0000000000000001\"}"},
        DatagramCase{"host_build_id_not_escaped",
                     {"n", "i\"d", "b\\1", 0},
                     "h\"",
                     R"({"kvsrv":1,"name":"n","host":"h"","port":0,"build":"b\1","id":"i"d"})"}),
    [](const auto& p) { return std::string(p.param.label); });

struct QueryCase {
  std::string bytes;
  bool is_query;
};
// Printed escaped, so that a trailing newline or NUL shows in a failure.
void PrintTo(const QueryCase& c, std::ostream* out) {
  auto& os = *out;
  os << ::testing::PrintToString(c.bytes);
}

class DiscoveryQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(DiscoveryQuery, OnlyTheExactThirteenBytes) { EXPECT_EQ(is_discovery_query(GetParam().bytes), GetParam().is_query); }

// The explicit length 14 keeps the NUL; from the bare literal the string would end after 13 bytes
// and equal the valid query.
INSTANTIATE_TEST_SUITE_P(Table, DiscoveryQuery,
                         ::testing::Values(QueryCase{"KV_DISCOVER_1", true}, QueryCase{"KV_DISCOVER_1\n", false},
                                           QueryCase{"kv_discover_1", false}, QueryCase{"KV_DISCOVER_", false},
                                           QueryCase{std::string("KV_DISCOVER_1\0", 14), false},
                                           QueryCase{"KV_DISCOVER_2", false}, QueryCase{"", false}));

}  // namespace
}  // namespace kv
