/*
 * Ends replication on a standby so that its database can stand alone. The local MariaDB is started
 * with its replica threads held back, the relay log is applied, and unless forced the main is
 * probed and the promotion given up if it still answers. Only then is the role change committed
 * and the link removed. Promotion wraps the SQL and the status polling on that server; each
 * failure once the server runs leaves through one lambda that stops replication and logs, and the
 * server is stopped again on return either way.
 */
#include "database/standby_promote.h"

#include "database/mariadb_stop.h"
#include "database/relay_drain.h"
#include "database/replication.h"
#include "database/standby_join.h"
#include "foundation/child_processes.h"
#include "foundation/server_log.h"
#include "foundation/stop_wait.h"
#include "platform/system.h"

namespace kv {

namespace {

std::unexpected<PromoteError> fail(PromoteFailure kind, std::string detail = {}) {
  return std::unexpected(PromoteError{kind, std::move(detail)});
}

// Whole seconds, cut off rather than rounded: 1500 ms reads "1 s" and 900 ms "0 s".
std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// The client ends its batch output with a line end; without it an empty position is a truly empty
// string and is logged as "(none)".
std::string without_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Keeps references to the installation, the client path and the options, so all three must outlive
// it.
class Promotion {
 public:
  Promotion(const Installation& inst, const Path& client, std::uint16_t port, const PromoteOptions& opt)
      : inst_(inst), client_(client), port_(port), opt_(opt) {}

  // Folds the query's two levels into one: a failed query is database_failed, a server with no
  // link set up is no_replication.
  std::expected<ReplicaStatus, PromoteError> status() const {
    auto read = query_replica_status(client_, port_, inst_.root_password());
    if (!read) return fail(PromoteFailure::database_failed, read.error());
    if (!*read) return fail(PromoteFailure::no_replication);
    return **read;
  }

  std::expected<void, PromoteError> run(const std::string& sql) const {
    if (auto r = local_root_script(client_, inst_, port_, sql); !r) return fail(PromoteFailure::database_failed, r.error());
    return {};
  }

  // Until the applier has applied all the relay log holds.
  std::expected<void, PromoteError> wait_applied() const {
    const auto start = platform::mono_now();
    while (true) {
      auto st = status();
      if (!st) return std::unexpected(st.error());
      // Tested before the applied check, so a stopped applier counts as a failure even when
      // nothing is left to apply. Callers must therefore have the SQL thread running.
      if (st->last_sql_errno != 0 || st->sql_running == "No")
        return fail(PromoteFailure::apply_failed, replica_health_text(*st));
      if (relay_log_applied(*st)) return {};
      // The time limit comes after the check, so the status is read at least once even with a wait
      // of zero.
      if (platform::mono_now() - start >= opt_.apply_wait)
        return fail(PromoteFailure::apply_failed, "not done after " + seconds_text(opt_.apply_wait));
      if (!pause_unless_stopped(opt_.start.cancel, opt_.poll)) return fail(PromoteFailure::cancelled);
    }
  }

  // Whether the main logs the replica in within the probe's time. Refused
  // accounts count as an answer: a main that runs and was paired again.
  std::expected<bool, PromoteError> main_answers() const {
    const auto start = platform::mono_now();
    while (true) {
      auto st = status();
      if (!st) return std::unexpected(st.error());
      if (main_answers_replica(*st)) return true;
      // The main's own number is taken out of a wrapped error first: a 1597 whose text holds
      // "Errno: 1045" is judged as 1045.
      if (st->last_io_errno != 0 && join_failure_of_main_error(replica_io_error_number(*st)) == JoinFailure::main_refused)
        return true;
      // Silence is a result here and not an error: false is what lets the promotion go on.
      if (platform::mono_now() - start >= opt_.main_probe) return false;
      if (!pause_unless_stopped(opt_.start.cancel, opt_.poll)) return fail(PromoteFailure::cancelled);
    }
  }

 private:
  const Installation& inst_;
  const Path& client_;
  std::uint16_t port_;
  const PromoteOptions& opt_;
};

}  // namespace

std::expected<PromotedDatabase, PromoteError> end_replication_for_promotion(const Installation& inst,
                                                                            const StandbyReplication& standby,
                                                                            const RoleChange& role,
                                                                            const PromoteOptions& opt) {
  const Path& root = inst.root;
  const auto client = find_mariadb_tool(root, ToolKind::client);
  if (!client) return fail(PromoteFailure::no_tools, "no MariaDB client in " + layout::mariadb_bin(root).string());

  StartOptions start = opt.start;
  StandbyReplication as_standby = standby;
  // A usual standby start resumes replication by itself; here the relay log has to be drained
  // before the main is contacted.
  as_standby.keep_replica_stopped = true;
  start.standby = as_standby;
  auto db = start_mariadb(inst, start);
  if (!db)
    return fail(db.error().kind == DatabaseStartFailure::cancelled ? PromoteFailure::cancelled
                                                                    : PromoteFailure::database_failed,
                db.error().message());
  // Declared after db, so it is destroyed first and still has a valid child to stop. A failed stop
  // is ignored and does not change the promotion's result.
  struct StopServer {
    const Installation& inst;
    RunningDatabase& db;
    std::chrono::milliseconds wait;
    ~StopServer() { (void)stop_mariadb(inst, db.port, db.child, wait); }
  } stop_server{inst, *db, opt.stop_wait};
  const Promotion p(inst, *client, db->port, opt);

  // The outcome of STOP SLAVE is dropped on purpose: the caller gets the error that ended the
  // promotion, not a later one.
  auto ended = [&](PromoteError e) -> std::unexpected<PromoteError> {
    (void)p.run("STOP SLAVE;");
    append_server_log(root, "[replication] promotion FAILED; this till stays a standby (" +
                                std::string(e.detail.empty() ? "no detail" : e.detail) + ")");
    return std::unexpected(std::move(e));
  };

  // Finds a missing link before any draining is tried.
  if (auto st = p.status(); !st) return ended(st.error());
  // Everything received from the main, applied.
  DrainOptions drain;
  drain.apply_wait = opt.apply_wait;
  drain.poll = opt.poll;
  drain.cancel = opt.start.cancel;
  if (auto d = drain_relay_log(inst, db->port, drain); !d) {
    return ended({d.error().kind == DrainFailure::cancelled      ? PromoteFailure::cancelled
                  : d.error().kind == DrainFailure::apply_failed ? PromoteFailure::apply_failed
                                                                 : PromoteFailure::database_failed,
                  d.error().detail});
  } else if (d->applied_any) {
    append_server_log(root, "[replication] applied what the relay log held beyond position " +
                                (d->from.empty() ? std::string("(none)") : d->from) + " (now " + d->to + ")" +
                                (d->torn_end ? std::string("; its end, cut short by a crash, cannot be read") : ""));
  }

  if (!opt.force) {
    // Both threads: the applier takes in what the main may still send.
    if (auto r = p.run("START SLAVE;"); !r) return ended(r.error());
    // The answer is only judged further down, so the receiving thread is stopped first even when
    // the probe failed or was cancelled.
    auto answers = p.main_answers();
    // Stops receiving only: the relay log then grows no more, while the applier keeps running,
    // which wait_applied needs.
    if (auto r = p.run("STOP SLAVE IO_THREAD;"); !r) return ended(r.error());
    if (!answers) return ended(answers.error());
    // What came in while the main was asked.
    if (auto r = p.wait_applied(); !r) return ended(r.error());
    if (*answers) return ended({PromoteFailure::main_answers, {}});
  }

  // Read before the commit, so a failing query leaves the stored role untouched.
  auto position = local_root_query(*client, inst, db->port, "SELECT @@gtid_slave_pos");
  if (!position) return ended({PromoteFailure::database_failed, position.error()});
  if (auto r = p.run("STOP SLAVE;"); !r) return ended(r.error());
  // Committed before the link is removed because the role can be undone and RESET SLAVE ALL
  // cannot. If the commit fails, the link is still set up.
  if (auto c = role.commit(); !c) return ended({PromoteFailure::role_not_stored, c.error()});
  // Replication ends for good: the link and the relay logs go.
  if (auto r = p.run("RESET SLAVE ALL;"); !r) {
    role.undo();
    return ended(r.error());
  }
  const std::string applied = without_line_end(*position);
  append_server_log(root, "[replication] promoted: replication from the main ended" +
                              std::string(opt.force ? " (forced, the main was not asked)" : "") +
                              " after applying up to position " + (applied.empty() ? "(none)" : applied));
  // The second value is false for a forced promotion, where the main was never asked.
  return PromotedDatabase{applied, !opt.force};
}

}  // namespace kv
