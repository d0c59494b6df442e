// The rules of the relay-log drain: which relay position is the first
// transaction the applied position does not cover, from the lines MariaDB's
// SHOW RELAYLOG EVENTS gives (copied from Debian's 10.11), and the names that
// may go into its SQL.
#include "database/relay_drain.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// A relay file as the server lists it: the main's rotate and format events,
// a statement of its own (DDL), then two sales.
constexpr const char* kRelayFile =
    "kestavion-relay.000002\t4\tFormat_desc\t2\t256\tServer ver: 10.11.19-MariaDB-0+deb12u1-log, Binlog ver: 4\n"
    "kestavion-relay.000002\t256\tRotate\t1\t0\tkestavion-bin.000001;pos=4\n"
    "kestavion-relay.000002\t559\tGtid_list\t1\t285\t[0-1-3]\n"
    "kestavion-relay.000002\t1072\tGtid\t1\t811\tGTID 0-1-4\n"
    "kestavion-relay.000002\t1114\tQuery\t1\t960\tCREATE TABLE ospos.sales (id INT PRIMARY KEY)\n"
    "kestavion-relay.000002\t1263\tGtid\t1\t1002\tBEGIN GTID 0-1-5\n"
    "kestavion-relay.000002\t1305\tAnnotate_rows\t1\t1067\tINSERT INTO ospos.sales VALUES (1)\n"
    "kestavion-relay.000002\t1370\tTable_map\t1\t1119\ttable_id: 18 (ospos.sales)\n"
    "kestavion-relay.000002\t1422\tWrite_rows_v1\t1\t1163\ttable_id: 18 flags: STMT_END_F\n"
    "kestavion-relay.000002\t1466\tXid\t1\t1194\tCOMMIT /* xid=5 */\n"
    "kestavion-relay.000002\t1497\tGtid\t1\t1236\tBEGIN GTID 0-1-6 cid=41\n"
    "kestavion-relay.000002\t1539\tAnnotate_rows\t1\t1297\tINSERT INTO ospos.sales VALUES (2)\n"
    "kestavion-relay.000002\t1692\tXid\t1\t1420\tCOMMIT /* xid=25 */\n"
    "kestavion-relay.000002\t1949\tStop\t2\t1972\t\n";

struct UnappliedCase {
  const char* name;
  const char* applied;  // @@gtid_slave_pos
  std::optional<std::uint64_t> first;
};
void PrintTo(const UnappliedCase& c, std::ostream* os) { *os << c.name; }

class FirstUnapplied : public testing::TestWithParam<UnappliedCase> {};

TEST_P(FirstUnapplied, IsTheFirstTransactionThePositionDoesNotCover) {
  const auto applied = parse_gtid_list(GetParam().applied);
  ASSERT_TRUE(applied);
  const auto at = first_unapplied(parse_relay_events(kRelayFile), *applied);
  if (!GetParam().first) {
    EXPECT_FALSE(at) << at->pos;
  } else {
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, (RelayPosition{"kestavion-relay.000002", *GetParam().first}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstUnapplied,
    testing::Values(UnappliedCase{"NothingApplied", "", 1072}, UnappliedCase{"UpToTheStatement", "0-1-4", 1263},
                    UnappliedCase{"UpToTheFirstSale", "0-1-5", 1497},
                    UnappliedCase{"EverythingApplied", "0-1-6", std::nullopt},
                    UnappliedCase{"AheadOfTheRelayLog", "0-1-90", std::nullopt},
                    // Another server id of the same domain (the main was
                    // promoted once): the domain's sequence decides.
                    UnappliedCase{"SameDomainOtherServer", "0-7-5", 1497},
                    UnappliedCase{"OnlyAnotherDomain", "1-2-900", 1072},
                    UnappliedCase{"SeveralDomains", "1-2-900,0-1-5", 1497}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(RelayEvents, GtidEventsOnlyStartTransactions) {
  const auto events = parse_relay_events(kRelayFile);
  ASSERT_EQ(events.size(), 14u);
  std::vector<std::uint64_t> seqs;
  for (const auto& e : events)
    if (auto g = gtid_of_event(e)) seqs.push_back(g->seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{4, 5, 6}));
  // A heading line, a line cut short and a name that is not a relay file are
  // no events; a query's text that mentions a GTID is none either.
  EXPECT_TRUE(parse_relay_events("Log_name\tPos\tEvent_type\tServer_id\tEnd_log_pos\tInfo\n"
                                 "kestavion-relay.000002\t12x\tGtid\t1\t1\tGTID 0-1-9\n"
                                 "other.000002\t4\tGtid\t1\t1\tGTID 0-1-9\n")
                  .empty());
  EXPECT_FALSE(gtid_of_event({"kestavion-relay.000002", 4, "Query", "GTID 0-1-9"}));
  EXPECT_FALSE(gtid_of_event({"kestavion-relay.000002", 4, "Gtid", "BEGIN GTID 0-1"}));
}

TEST(GtidList, ReadsTheServersPositionsAndRefusesOthers) {
  const auto two = parse_gtid_list("0-1-5,1-4294967295-9223372036854775807");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].server, 4294967295u);
  EXPECT_EQ((*two)[1].seq, 9223372036854775807ull);
  EXPECT_TRUE(parse_gtid_list("")->empty());
  for (const char* bad : {"0-1", "0-1-5,", ",0-1-5", "0-1-5-6", "a-1-5", "4294967296-1-5", "0-1-05", " 0-1-5"})
    EXPECT_FALSE(parse_gtid_list(bad)) << bad;
}

TEST(RelayIndex, NamesOnlyRelayFilesOfOursInOrder) {
  EXPECT_EQ(relay_files_of_index("./kestavion-relay.000002\n./kestavion-relay.000003\n"),
            (std::vector<std::string>{"kestavion-relay.000002", "kestavion-relay.000003"}));
  EXPECT_EQ(relay_files_of_index(".\\kestavion-relay.000010\r\n"),
            (std::vector<std::string>{"kestavion-relay.000010"}));
  EXPECT_EQ(relay_files_of_index(""), (std::vector<std::string>{}));
  for (const char* bad : {"./kestavion-relay.000002' OR '1\n", "/etc/passwd\n", "./kestavion-relay.00002\n",
                          "./other-relay.000002\n", "./kestavion-relay.000002\n../kestavion-relay.000003\n"})
    EXPECT_FALSE(relay_files_of_index(bad)) << bad;
}

}  // namespace
}  // namespace kv
