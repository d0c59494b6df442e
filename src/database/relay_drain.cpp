/*
 * Applies the part of a standby's relay log that its applied position does not cover, then starts
 * replication again. The first half is plain text work that needs no server: reading GTID lists,
 * event rows and the index file, and building the SQL. Drain binds that to one running server, and
 * drain_relay_log takes it through a fixed order: stop both threads, read the position, read the
 * index, search the files, apply. The two functions that start replication call the drain first
 * and go on to start_after_drain even when it failed. What they all share is the link's mode on
 * the server, so a path that has switched it to file/position mode must also switch it back.
 */
#include "database/relay_drain.h"

#include "database/mariadb_commands.h"
#include "database/replication.h"
#include "database/standby_join.h"
#include "foundation/child_processes.h"
#include "foundation/server_log.h"
#include "foundation/stop_wait.h"
#include "foundation/text_util.h"
#include "platform/system.h"

namespace kv {

namespace {

constexpr std::string_view kRelayBase = "kestavion-relay.";

// The next piece of `text` up to `sep` (all of it when there is none).
std::string_view next_field(std::string_view& text, char sep) {
  const auto at = text.find(sep);
  const std::string_view field = text.substr(0, at);
  // "a," and "a" both leave `text` empty, so a caller that must refuse a trailing separator has to
  // test for it before the first call.
  text = at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
  return field;
}

// The item is eaten from the front: "0-1-5" gives domain 0, server 1, and what is left, "5", is
// the sequence number. Domain and server are read with a limit of 32 bits, so the casts below lose
// nothing.
std::optional<Gtid> parse_gtid(std::string_view item) {
  const auto domain = plain_decimal(next_field(item, '-'), 0xFFFFFFFFull);
  const auto server = plain_decimal(next_field(item, '-'), 0xFFFFFFFFull);
  const auto seq = plain_decimal(item);
  if (!domain || !server || !seq) return std::nullopt;
  return Gtid{static_cast<std::uint32_t>(*domain), static_cast<std::uint32_t>(*server), *seq};
}

std::string without_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Returning std::unexpected rather than a full result lets the same helper serve functions whose
// success types differ.
std::unexpected<DrainError> fail(DrainFailure kind, std::string detail = {}) {
  return std::unexpected(DrainError{kind, std::move(detail)});
}

// Whole seconds, cut off and not rounded: 1999 ms reads "1 s".
std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

std::optional<std::vector<Gtid>> parse_gtid_list(std::string_view text) {
  std::vector<Gtid> out;
  if (text.empty()) return out;
  // next_field would swallow this comma unnoticed, and "0-1-5," would pass as a list of one.
  if (text.ends_with(',')) return std::nullopt;
  while (true) {
    const std::string_view item = next_field(text, ',');
    const auto g = parse_gtid(item);
    if (!g) return std::nullopt;
    out.push_back(*g);
    if (text.empty()) return out;
  }
}

// The server id plays no part: position 0-1-5 covers 0-2-5 and 0-1-4, but not 0-1-6. A domain
// missing from the position is not covered, so an empty position covers nothing and the search
// then starts at the first transaction found.
bool gtid_covered(const Gtid& g, const std::vector<Gtid>& position) {
  for (const Gtid& p : position)
    if (p.domain == g.domain) return p.seq >= g.seq;
  return false;
}

std::vector<RelayEvent> parse_relay_events(std::string_view output) {
  std::vector<RelayEvent> events;
  while (!output.empty()) {
    std::string_view line = next_field(output, '\n');
    if (line.ends_with('\r')) line.remove_suffix(1);
    RelayEvent e;
    e.file = std::string(next_field(line, '\t'));
    const auto pos = plain_decimal(next_field(line, '\t'));
    e.type = std::string(next_field(line, '\t'));
    (void)next_field(line, '\t');  // Server_id
    (void)next_field(line, '\t');  // End_log_pos: the main's binary-log position
    // Info is the last column and takes the whole rest of the line, so a tab inside it would not
    // cut it short.
    e.info = std::string(line);
    // The heading line falls out here, because "Log_name" is not a relay file name.
    if (!pos || !is_relay_file_name(e.file) || e.type.empty()) continue;
    e.pos = *pos;
    events.push_back(std::move(e));
  }
  return events;
}

std::optional<Gtid> gtid_of_event(const RelayEvent& e) {
  if (e.type != "Gtid") return std::nullopt;
  std::string_view info = e.info;
  if (info.starts_with("BEGIN ")) info.remove_prefix(6);
  if (!info.starts_with("GTID ")) return std::nullopt;
  info.remove_prefix(5);
  // Traced: "BEGIN GTID 0-1-5 cid=7" loses "BEGIN ", then "GTID ", and the text up to the next
  // space is "0-1-5".
  return parse_gtid(next_field(info, ' '));
}

// The position returned is that of the Gtid event itself, so the applier starts at the beginning
// of a transaction and not inside one. With 0-1-5 applied and events for 0-1-4, 0-1-5 and 0-1-6,
// it is the start of 0-1-6. Events without an id are passed over.
std::optional<RelayPosition> first_unapplied(const std::vector<RelayEvent>& events, const std::vector<Gtid>& applied) {
  for (const RelayEvent& e : events)
    if (const auto g = gtid_of_event(e); g && !gtid_covered(*g, applied)) return RelayPosition{e.file, e.pos};
  return std::nullopt;
}

bool is_relay_file_name(std::string_view name) {
  if (!name.starts_with(kRelayBase)) return false;
  const std::string_view digits = name.substr(kRelayBase.size());
  // "kestavion-relay.000001" passes; "kestavion-relay.index" shares the base but has five
  // characters behind it, none of them a digit.
  if (digits.size() < 6 || digits.size() > 10) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::vector<std::string>> relay_files_of_index(std::string_view index_text) {
  std::vector<std::string> files;
  while (!index_text.empty()) {
    std::string_view line = next_field(index_text, '\n');
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.starts_with("./") || line.starts_with(".\\")) line.remove_prefix(2);
    // One odd line refuses the whole index instead of being skipped: leaving a file out would hide
    // a gap in the order, and the applier could be pointed past transactions it still needs.
    if (!is_relay_file_name(line)) return std::nullopt;
    files.emplace_back(line);
  }
  return files;
}

Path relay_index_file(const Path& data_dir) { return data_dir / "kestavion-relay.index"; }

std::string relay_events_query(const RelayPosition& from, unsigned skip, unsigned count) {
  return "SHOW RELAYLOG EVENTS IN " + sql_string_literal(from.file) + " FROM " + std::to_string(from.pos) + " LIMIT " +
         std::to_string(skip) + ", " + std::to_string(count);
}

// Naming the relay file and position makes CHANGE MASTER keep the existing relay files, which it
// otherwise deletes. The replication threads must be stopped when this runs.
std::string file_position_sql(const RelayPosition& at) {
  return "CHANGE MASTER TO MASTER_USE_GTID=no, RELAY_LOG_FILE=" + sql_string_literal(at.file) +
         ", RELAY_LOG_POS=" + std::to_string(at.pos) + ";\n";
}

std::string gtid_mode_sql() { return "CHANGE MASTER TO MASTER_USE_GTID=slave_pos;\n"; }

namespace {

// Holds references to the installation, client path and options, so it must not outlive the
// caller's variables. It keeps no progress of its own; what changes between calls is on the
// server.
class Drain {
 public:
  Drain(const Installation& inst, const Path& client, std::uint16_t port, const DrainOptions& opt)
      : inst_(inst), client_(client), port_(port), opt_(opt) {}

  // Three results: an error when the server could not be asked, an empty optional when it has no
  // link, and otherwise the link's status.
  std::expected<std::optional<ReplicaStatus>, DrainError> status() const {
    auto read = query_replica_status(client_, port_, inst_.root_password());
    if (!read) return fail(DrainFailure::database_failed, read.error());
    return *read;
  }

  std::expected<std::string, DrainError> query(const std::string& sql) const {
    auto r = local_root_query(client_, inst_, port_, sql);
    if (!r) return fail(DrainFailure::database_failed, r.error());
    return *r;
  }

  std::expected<void, DrainError> run(const std::string& sql) const {
    if (auto r = local_root_script(client_, inst_, port_, sql); !r)
      return fail(DrainFailure::database_failed, r.error());
    return {};
  }

  // The first transaction of the relay files that `applied` does not cover.
  // A file is read a page at a time; a page that cannot be read (a tear at
  // its end) is read again one event at a time up to the tear.
  std::optional<RelayPosition> find(const std::vector<std::string>& files, const std::vector<Gtid>& applied) const {
    // With a count of 0 the short-page test below could not hold, and events.back() would then be
    // read from an empty list.
    const unsigned page = opt_.page == 0 ? 1 : opt_.page;
    for (const std::string& file : files) {
      RelayPosition from{file, 4};
      unsigned skip = 0;
      unsigned count = page;
      while (true) {
        auto out = local_root_query(client_, inst_, port_, relay_events_query(from, skip, count));
        if (!out) {
          if (count > 1) {
            // `from` and `skip` stay as they are, so the failed page is read again from the same
            // place. The count stays at 1 for the rest of this file; the next file starts with
            // full pages again.
            count = 1;
            continue;
          }
          break;  // the rest of this file cannot be read
        }
        const std::vector<RelayEvent> events = parse_relay_events(*out);
        if (auto at = first_unapplied(events, applied)) return at;
        // Fewer events than asked for means the end of the file. A file that ends exactly on a
        // page boundary costs one more query, which comes back empty.
        if (events.size() < count) break;
        // Only the start of the last event is known, as End_log_pos refers to the main's log. The
        // next page therefore starts on that event and skips it: after events at 4 and 256 with a
        // page of 2, the query is FROM 256 LIMIT 1, 2.
        from.pos = events.back().pos;
        skip = 1;
      }
    }
    return std::nullopt;
  }

  enum class Applied { all, torn_end };
  // Until the applier has read all the relay log holds.
  std::expected<Applied, DrainError> wait_applied() const {
    const auto start = platform::mono_now();
    while (true) {
      auto st = status();
      if (!st) return std::unexpected(st.error());
      if (!*st) return fail(DrainFailure::database_failed, "the replication link is gone");
      const ReplicaStatus& s = **st;
      // Has to come before the general error test, which would report the tear as a failed apply.
      if (s.last_sql_errno == kRelayReadFailure) return Applied::torn_end;
      // A thread that stopped without an error counts as a failure too, since waiting for it would
      // only run into the time limit.
      if (s.last_sql_errno != 0 || s.sql_running == "No")
        return fail(DrainFailure::apply_failed, replica_health_text(s));
      if (relay_log_applied(s)) return Applied::all;
      // Tested after the status was read, so an applier that has finished counts as done even when
      // the time is up.
      if (platform::mono_now() - start >= opt_.apply_wait)
        return fail(DrainFailure::apply_failed, "not done after " + seconds_text(opt_.apply_wait));
      if (!pause_unless_stopped(opt_.cancel, opt_.poll)) return fail(DrainFailure::cancelled);
    }
  }

 private:
  const Installation& inst_;
  const Path& client_;
  std::uint16_t port_;
  const DrainOptions& opt_;
};

}  // namespace

std::expected<Drained, DrainError> drain_relay_log(const Installation& inst, std::uint16_t port,
                                                   const DrainOptions& opt) {
  const auto client = find_mariadb_tool(inst.root, ToolKind::client);
  if (!client) return fail(DrainFailure::no_tools, "no MariaDB client in " + layout::mariadb_bin(inst.root).string());
  const Drain d(inst, *client, port, opt);
  Drained out;
  auto st = d.status();
  if (!st) return std::unexpected(st.error());
  if (!*st) return out;
  out.had_link = true;
  // Both threads stopped: the server starts with its replica stopped, and a
  // thread left running (a start by hand) would change the relay log.
  if (auto r = d.run("STOP SLAVE;\n"); !r) return std::unexpected(r.error());

  // Read after STOP SLAVE, so the position cannot move while the files are searched.
  auto position = d.query("SELECT @@gtid_slave_pos");
  if (!position) return std::unexpected(position.error());
  out.from = without_line_end(*position);
  out.to = out.from;
  const auto applied = parse_gtid_list(out.from);
  if (!applied) return fail(DrainFailure::database_failed, "the applied position is not of its form: " + out.from);

  const Path index = relay_index_file(full_data_dir(inst.root));
  // Without an index file the list stays empty, the search finds nothing, and the link is just set
  // to GTID mode.
  std::optional<std::vector<std::string>> files = std::vector<std::string>{};
  if (platform::path_present(index)) {
    auto text = platform::read_file(index);
    if (!text) return fail(DrainFailure::database_failed, index.string() + ": " + text.error());
    files = relay_files_of_index(*text);
    if (!files) return fail(DrainFailure::database_failed, index.string() + " names a file that is not a relay log");
  }
  const auto at = d.find(*files, *applied);
  if (!at) {
    // Sent even with nothing to apply, because an earlier drain that was cut off may have left the
    // link in file/position mode.
    if (auto r = d.run(gtid_mode_sql()); !r) return std::unexpected(r.error());
    return out;
  }

  // From here on the link must end in GTID mode whatever happens.
  using Applied = Drain::Applied;
  // The errors stay inside this lambda's result instead of leaving drain_relay_log, so the switch
  // back below also runs after a failed start, a time-out or a cancel.
  auto applied_tail = [&]() -> std::expected<Applied, DrainError> {
    if (auto r = d.run(file_position_sql(*at) + "START SLAVE SQL_THREAD;\n"); !r) return std::unexpected(r.error());
    return d.wait_applied();
  };
  const auto done = applied_tail();
  const auto back = d.run("STOP SLAVE;\n" + gtid_mode_sql());
  // The apply error goes first, since it is the cause; an error of the switch back is reported
  // only when applying went well.
  if (!done) return std::unexpected(done.error());
  if (!back) return std::unexpected(back.error());
  out.applied_any = true;
  out.torn_end = *done == Applied::torn_end;
  // A failed read here does not fail the drain; `to` then keeps the value of `from`.
  if (auto now = d.query("SELECT @@gtid_slave_pos")) out.to = without_line_end(*now);
  return out;
}

namespace {

// START SLAVE after a drain; one that failed may have left the link in
// file/position mode, which goes back to GTID mode first.
std::expected<void, std::string> start_after_drain(const Installation& inst, std::uint16_t port, bool drained) {
  const auto client = find_mariadb_tool(inst.root, ToolKind::client);
  if (!client) return std::unexpected("no MariaDB client in " + layout::mariadb_bin(inst.root).string());
  // CHANGE MASTER is refused while a replication thread runs, hence the STOP SLAVE in front of it.
  const std::string start =
      drained ? std::string("START SLAVE;\n") : "STOP SLAVE;\n" + gtid_mode_sql() + "START SLAVE;\n";
  return local_root_script(*client, inst, port, start);
}

}  // namespace

std::expected<Drained, DrainError> resume_standby_replication(const Installation& inst, std::uint16_t port,
                                                              const DrainOptions& opt) {
  auto drained = drain_relay_log(inst, port, opt);
  if (drained && drained->applied_any)
    append_server_log(inst.root, "[replication] applied what the relay log held beyond position " +
                                     (drained->from.empty() ? std::string("(none)") : drained->from) +
                                     " (now " + drained->to + ") before resuming replication");
  if (drained && drained->torn_end)
    append_server_warning(inst.root,
                          "[replication] WARNING: the relay log ended in a part that cannot be read (a crash cut it "
                          "short); what came before it was applied, the rest is fetched from the main again");
  if (!drained)
    append_server_warning(inst.root, "[replication] WARNING: what the relay log held could not all be applied (" +
                                         drained.error().detail +
                                         "); replication resumes from the applied position");
  // Without a link there is nothing to start. A failed drain does not return here, because the
  // link may well exist.
  if (drained && !drained->had_link) return drained;
  // A failed start goes to the log alone; the returned value tells how the drain went, not whether
  // replication runs.
  if (auto r = start_after_drain(inst, port, drained.has_value()); !r)
    append_server_warning(inst.root, "[replication] WARNING: replication did not start (" + r.error() + ")");
  return drained;
}

std::expected<void, std::string> restart_standby_replication(const Installation& inst, std::uint16_t port,
                                                             const DrainOptions& opt) {
  const auto client = find_mariadb_tool(inst.root, ToolKind::client);
  if (!client) return std::unexpected("no MariaDB client in " + layout::mariadb_bin(inst.root).string());
  auto st = query_replica_status(*client, port, inst.root_password());
  if (!st) return std::unexpected(st.error());
  // "Connecting" counts as running: with the receiving thread "Connecting" and the applier "No", a
  // plain START SLAVE is sent and no drain takes place.
  const bool both_stopped = *st && (*st)->io_running == "No" && (*st)->sql_running == "No";
  if (!both_stopped) return local_root_script(*client, inst, port, "START SLAVE;\n");
  auto drained = drain_relay_log(inst, port, opt);
  if (drained && drained->applied_any)
    append_server_log(inst.root, "[replication] applied what the relay log held beyond position " +
                                     (drained->from.empty() ? std::string("(none)") : drained->from) +
                                     " (now " + drained->to + ") before starting replication again");
  if (!drained)
    append_server_warning(inst.root, "[replication] WARNING: what the relay log held could not all be applied (" +
                                         drained.error().detail + "); replication starts from the applied position");
  // Here the result is that of the start; a failed drain shows only in the log.
  return start_after_drain(inst, port, drained.has_value());
}

// Looks at the disk alone, so it can be asked before the server runs.
bool leftover_replica_link(const Path& data_dir) { return platform::path_present(data_dir / "master.info"); }

std::expected<void, std::string> remove_leftover_replica_link(const Installation& inst, std::uint16_t port) {
  const auto client = find_mariadb_tool(inst.root, ToolKind::client);
  if (!client) return std::unexpected("no MariaDB client in " + layout::mariadb_bin(inst.root).string());
  // RESET SLAVE ALL is refused while the threads run, so STOP SLAVE goes first. The log line below
  // is written only once the server has accepted both.
  if (auto r = local_root_script(*client, inst, port, "STOP SLAVE;\nRESET SLAVE ALL;\n"); !r)
    return std::unexpected(r.error());
  append_server_log(inst.root, "[replication] removed a replication link this till's database still held (left by a "
                               "promotion or a join that stopped half-way): this till is not a standby and follows "
                               "no main till");
  return {};
}

}  // namespace kv
