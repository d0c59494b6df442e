// What --status and --diagnose say of a till's replication, for each role
// and state a look can find.
#include "database/replication_look.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kv {
namespace {

// Builds a standby's look with a replica row in it. The lag is filled in only when both threads
// say Yes, so standby_look("Yes", "No", 1062) leaves seconds_behind unset and the report has to
// say "unknown (not replicating)".
ReplicationLook standby_look(const char* io, const char* sql, unsigned sql_errno = 0) {
  ReplicationLook l;
  l.role = ReplicationRole::standby;
  ReplicaStatus r;
  r.io_running = io;
  r.sql_running = sql;
  r.last_sql_errno = sql_errno;
  // With sql_errno at 0 the error text stays unset, which the report is expected to show as
  // "none".
  if (sql_errno) r.last_sql_error = "Duplicate entry '7' for key 'PRIMARY'";
  // The std::string wrappers make this compare the text; comparing the const char* values directly
  // would compare addresses.
  if (std::string(io) == "Yes" && std::string(sql) == "Yes") r.seconds_behind = 2;
  r.gtid_io_pos = "0-12-345";
  l.replica = r;
  return l;
}
// An empty optional is a case of its own: it expects the advice to restart, while
// SemiSyncStatus{false, 0} expects the text about a standby that is not connected.
ReplicationLook main_look(std::optional<SemiSyncStatus> s) {
  ReplicationLook l;
  l.role = ReplicationRole::main;
  l.semisync = s;
  return l;
}
// Sets the role and the error text but no replica or semi-sync status, so the lines can draw on
// nothing but the failure itself. Both roles expect the same --status line.
ReplicationLook unreadable(ReplicationRole role) {
  ReplicationLook l;
  l.role = role;
  l.unreadable = "ERROR 2002 (HY000): Can't connect";
  return l;
}

// One look with the output expected of it. status is compared whole, while facts may name just the
// lines that matter to the case.
struct LinesCase {
  const char* name;
  ReplicationLook look;
  std::string status;                // --status, all lines
  std::vector<std::string> facts;    // --diagnose, each a line of it
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LinesCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }
class ReplicationLines : public testing::TestWithParam<LinesCase> {};

TEST_P(ReplicationLines, StatusAndReportSayWhatTheLookFound) {
  const LinesCase& c = GetParam();
  std::string status;
  // Every line gets its own line end, so a missing, added or reordered line breaks the comparison.
  // OnItsOwn expects an empty string, which means no line at all.
  for (const auto& l : replication_status_lines(c.look)) status += l + "\n";
  EXPECT_EQ(status, c.status);
  const auto facts = replication_fact_lines(c.look);
  // A wanted fact must equal a whole line of the report. Order is not checked, and further lines
  // do not fail the case.
  for (const auto& want : c.facts)
    EXPECT_NE(std::find(facts.begin(), facts.end(), want), facts.end()) << want << "\n" << testing::PrintToString(facts);
}

INSTANTIATE_TEST_SUITE_P(
    Looks, ReplicationLines,
    testing::Values(
        LinesCase{"OnItsOwn", ReplicationLook{}, "", {"Role: a till on its own (no standby paired)"}},
        LinesCase{"Replicating",
                  standby_look("Yes", "Yes"),
                  "Standby: replicating (2 s behind the main).\n",
                  {"Role: standby", "Replica: replicating (2 s behind the main)",
                   "Receiving thread: Yes, applying thread: Yes", "Seconds behind the main: 2 s",
                   "Last receiving error: none", "Last applying error: none", "Received up to: 0-12-345"}},
        LinesCase{"ABrokenRow",
                  standby_look("Yes", "No", 1062),
                  "Standby: replication stopped on an error: applying failed (1062: Duplicate entry '7' for key "
                  "'PRIMARY').\n",
                  {"Seconds behind the main: unknown (not replicating)",
                   "Last applying error: 1062: Duplicate entry '7' for key 'PRIMARY'"}},
        LinesCase{"NeverJoined", ReplicationLook{ReplicationRole::standby, std::nullopt, std::nullopt, ""},
                  "Standby: this till does not replicate from a main till (join it with --join FILE).\n",
                  {"Role: standby", "Replica: none set up"}},
        LinesCase{"StandbyUnreadable", unreadable(ReplicationRole::standby),
                  "Standby: the replication status cannot be read (ERROR 2002 (HY000): Can't connect).\n",
                  {"Role: standby", "Status: cannot be read (ERROR 2002 (HY000): Can't connect)"}},
        LinesCase{"Protected", main_look(SemiSyncStatus{true, 1}), "Standby: protected.\n",
                  {"Role: main with a paired standby", "Protection: protected",
                   "Semi-sync: ON, standbys acknowledging: 1"}},
        LinesCase{"StandbyAway", main_look(SemiSyncStatus{false, 0}),
                  "Standby: not protected (the standby is not connected: sales are saved on this till alone until "
                  "it is back).\n",
                  {"Semi-sync: OFF, standbys acknowledging: 0"}},
        // Paired while it ran: the server started before the pairing has no semi-sync.
        LinesCase{"PairedButNotRestarted", main_look(std::nullopt),
                  "Standby: not protected (this till's database runs without replication to the standby; restart "
                  "Kestavion on this till).\n",
                  {"Protection: not protected (the running server has no semi-sync replication)"}},
        LinesCase{"MainUnreadable", unreadable(ReplicationRole::main),
                  "Standby: the replication status cannot be read (ERROR 2002 (HY000): Can't connect).\n",
                  {"Role: main with a paired standby"}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kv
