// The monitor's rule for replication: what each cycle's look logs and
// whether a standby's replica is started again, over sequences of looks.
#include "supervision/replication_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace kv {
namespace {

using namespace std::chrono_literals;

// Builds a standby's look from the two replica thread states. An error number of 0 leaves its
// error text unset, and `behind` left out means the lag is not known, as when a thread is down.
ReplicationLook replica(const char* io, const char* sql, unsigned io_errno = 0, unsigned sql_errno = 0,
                        std::optional<std::uint64_t> behind = std::nullopt) {
  ReplicationLook l;
  l.role = ReplicationRole::standby;
  ReplicaStatus r;
  r.io_running = io;
  r.sql_running = sql;
  r.last_io_errno = io_errno;
  // The text is the same for 2013 and 2003, so between two looks of an outage the number alone
  // tells the errors apart.
  if (io_errno) r.last_io_error = "error reconnecting to master 'kv_standby_ab@10.0.0.1:3306'";
  r.last_sql_errno = sql_errno;
  if (sql_errno) r.last_sql_error = "Could not execute Write_rows_v1 event on table ospos.sales";
  r.seconds_behind = behind;
  l.replica = r;
  return l;
}
// Lag does not make a look unhealthy: going from 0 to 4 seconds behind must log nothing, and a
// return at 7 seconds behind still counts as recovered.
ReplicationLook healthy(std::uint64_t behind = 0) { return replica("Yes", "Yes", 0, 0, behind); }
// The cases count a main as protected with semi-sync on and one client; (true, 0), (false, 0) and
// (false, 1) are all the same unprotected state.
ReplicationLook main_look(bool on, unsigned clients) {
  ReplicationLook l;
  l.role = ReplicationRole::main;
  l.semisync = SemiSyncStatus{on, clients};
  return l;
}
// Fills the error text and leaves both statuses empty. An empty text with no status is a different
// look: a server that answered but has no replication set up.
ReplicationLook unreadable(ReplicationRole role) {
  ReplicationLook l;
  l.role = role;
  l.unreadable = "ERROR 2013 (HY000): Lost connection to server";
  return l;
}

// One look and what the rule must answer to it. `restart` is compared even where a case leaves it
// out, so an unexpected restart fails the step.
struct Step {
  ReplicationLook look;
  const char* line;  // a part of the line logged; nullptr: nothing logged
  bool restart = false;
};
struct WatchCase {
  const char* name;
  std::vector<Step> steps;  // one cycle a second
  std::chrono::milliseconds restart_gap = 0ms;
};
// GoogleTest finds this by argument lookup and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }
class ReplicationWatchRule : public testing::TestWithParam<WatchCase> {};

// Feeds a case's looks in order through one memory, which is what lets a repeated problem stay
// quiet. The memory is new for each case, so cases do not affect each other.
TEST_P(ReplicationWatchRule, LogsEachChangeOnceAndRestartsWhatItMay) {
  ReplicationMemory memory;
  // The clock is made up and passed in, so gaps of seconds are tested without waiting.
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  int i = 0;
  for (const Step& s : GetParam().steps) {
    const ReplicationStep step = decide_replication(s.look, memory, now, GetParam().restart_gap);
    if (s.line) {
      // Must be an ASSERT: the next check dereferences the line, which would be undefined if none
      // was logged.
      ASSERT_TRUE(step.log_line) << "cycle " << i;
      EXPECT_NE(step.log_line->find(s.line), std::string::npos) << "cycle " << i << ": " << *step.log_line;
    } else {
      // The dereference in the message is evaluated on failure alone, when a line is present.
      EXPECT_FALSE(step.log_line) << "cycle " << i << ": " << *step.log_line;
    }
    EXPECT_EQ(step.restart_replica, s.restart) << "cycle " << i;
    // With the 3000 ms gap, the replica found stopped at 1001 s is restarted at once, not at 1002
    // s or 1003 s, and again at 1004 s: a gap exactly reached is enough.
    now += 1s;
    ++i;
  }
}

// A line is due when the kind of trouble changes, not its number: 2013 to 2003 stays quiet, but a
// receiving failure (1045) on top of a failed row (1062) is logged and takes precedence. Case
// names become test names, so they must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ReplicationWatchRule,
    testing::Values(
        WatchCase{"AStandOnTillLooksAtNothing", {{ReplicationLook{}, nullptr}, {ReplicationLook{}, nullptr}}},
        WatchCase{"AllWellFromTheStartIsQuiet", {{healthy(0), nullptr}, {healthy(4), nullptr}, {healthy(0), nullptr}}},
        // The main stops and comes back: its reconnect attempts change the
        // error number (lost, cannot connect) and pass through connecting.
        WatchCase{"TheMainAwayAndBack",
                  {{healthy(), nullptr},
                   {replica("Connecting", "Yes", 2013), "the main is out of reach, retrying: receiving from the main failed (2013"},
                   {replica("Connecting", "Yes", 2003), nullptr},
                   {replica("Connecting", "Yes"), nullptr},
                   {replica("Connecting", "Yes", 2003), nullptr},
                   {healthy(7), "replicating (7 s behind the main) again"},
                   {healthy(0), nullptr}}},
        // Stopped by hand: started again at once, then every gap while it stays stopped.
        WatchCase{"StoppedIsStartedAgainAtABoundedPace",
                  {{healthy(), nullptr},
                   {replica("No", "No"), "replication stopped", true},
                   {replica("No", "No"), nullptr, false},
                   {replica("No", "No"), nullptr, false},
                   {replica("No", "No"), nullptr, true},
                   {replica("Connecting", "Yes"), nullptr},
                   {healthy(), "again"}},
                  3000ms},
        WatchCase{"ABrokenRowIsLoggedNeverRestarted",
                  {{healthy(), nullptr},
                   {replica("Yes", "No", 0, 1062), "applying failed (1062: Could not execute", false},
                   {replica("Yes", "No", 0, 1062), nullptr, false},
                   {replica("No", "No", 1045, 1062), "receiving from the main failed (1045", false}}},
        WatchCase{"AProblemFoundAtTheFirstLookIsLogged",
                  {{replica("No", "No"), "replication stopped", true}, {healthy(), "again"}}},
        WatchCase{"NoLinkAndUnreadable",
                  {{unreadable(ReplicationRole::standby), "cannot be read (ERROR 2013"},
                   {unreadable(ReplicationRole::standby), nullptr},
                   {ReplicationLook{ReplicationRole::standby, std::nullopt, std::nullopt, ""}, "--join FILE"},
                   {healthy(), "again"}}},
        WatchCase{"TheMainLosesAndRegainsItsProtection",
                  {{main_look(true, 1), nullptr},
                   {main_look(true, 0), "not protected (the standby is not connected"},
                   // Still not protected, for whichever reason: no new line.
                   {main_look(false, 0), nullptr},
                   {main_look(false, 1), nullptr},
                   {main_look(true, 1), "protected again"},
                   {main_look(true, 1), nullptr}}},
        WatchCase{"AMainStartedWithoutItsStandby",
                  {{main_look(true, 0), "not protected"}, {main_look(true, 0), nullptr}, {main_look(true, 1), "protected again"}}},
        WatchCase{"AMainWhoseServerRunsWithoutReplication",
                  {{ReplicationLook{ReplicationRole::main, std::nullopt, std::nullopt, ""},
                    "runs without replication"}}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kv
