/*
 * Finds out how this till stands in replication and words it for people. The role comes from the
 * settings and the files under the root; the look then asks the local database server the one
 * question that fits that role and keeps either the parsed answer or the reason it could not be
 * read. The two line builders work from that result alone and run no query, so a single look can
 * serve both the one-line status and the detailed facts.
 */
#include "database/replication_look.h"

#include "database/main_pairing.h"
#include "database/mariadb_commands.h"
#include "foundation/child_processes.h"
#include "foundation/standby_settings.h"
#include "platform/secure_memory.h"
#include "platform/system.h"

namespace kv {

namespace {

// --no-defaults has to stay first, since the client accepts it only there. The numeric host makes
// the client use TCP and so honour the port; "localhost" could take a local socket instead.
std::vector<std::string> client_args(std::uint16_t port) {
  return {"--no-defaults", "--host=127.0.0.1", "--user=root", "--port=" + std::to_string(port),
          "--connect-timeout=10"};
}

// Skips leading line ends, cuts at the next one and trims the tail: "\r\nERROR 1045 \r\nmore"
// gives "ERROR 1045". The result is never empty, so a failed client run always leaves a reason
// that callers can test for.
std::string first_error_line(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  std::string line(text.substr(0, text.find('\n')));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line.empty() ? "the MariaDB client failed" : line;
}

// One client run; its output, or the error's first line.
std::expected<std::string, std::string> run_sql(const Path& client, std::uint16_t port,
                                                const std::string& root_password, std::vector<std::string> extra) {
  RunOptions o;
  // The password travels in the child's environment, not among the arguments.
  o.env_add = password_env(root_password);
  std::vector<std::string> args = client_args(port);
  for (auto& a : extra) args.push_back(std::move(a));
  auto r = run_hidden(client, args, o);
  // Wiped before the result is looked at, so that both error returns below come after it.
  platform::secure_wipe(o.env_add[0].second);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return std::unexpected(first_error_line(r->err));
  return std::move(r->out);
}

std::string seconds_text(const std::optional<std::uint64_t>& s) {
  return s ? std::to_string(*s) + " s" : std::string("unknown (not replicating)");
}

}  // namespace

// The standby setting is asked first and wins: a main state file still present under the root does
// not turn a standby into a main.
ReplicationRole replication_role_of(const Path& root, const std::map<std::string, std::string>& settings) {
  if (standby_settings_from(settings, 1).role == TillRole::standby) return ReplicationRole::standby;
  return platform::path_present(replication_files::main_state(root)) ? ReplicationRole::main : ReplicationRole::none;
}

ReplicationLook look_at_replication(ReplicationRole role, const Path& client, std::uint16_t port,
                                    const std::string& root_password) {
  ReplicationLook look;
  look.role = role;
  switch (role) {
    case ReplicationRole::none:
      break;
    case ReplicationRole::standby: {
      // The heading line is kept here (no -N), because the status is read by column name.
      auto out = run_sql(client, port, root_password, {"-B", "-e", replica_status_query()});
      // Output that parses to nothing leaves both fields empty, which the line builders tell apart
      // from a failed run.
      if (!out) look.unreadable = out.error();
      else look.replica = parse_replica_status(*out);
      break;
    }
    case ReplicationRole::main: {
      // -N drops the heading, as the reader of this output expects bare name and value lines.
      auto out = run_sql(client, port, root_password, {"-B", "-N", "-e", semisync_status_query()});
      if (!out) look.unreadable = out.error();
      else look.semisync = parse_semisync_status(*out);
      break;
    }
  }
  return look;
}

std::vector<std::string> replication_status_lines(const ReplicationLook& look) {
  if (look.role == ReplicationRole::none) return {};
  // Must come before the tests of the optionals: they are empty after a failed read too, and would
  // be reported as a missing link or missing semi-sync.
  if (!look.unreadable.empty()) return {"Standby: the replication status cannot be read (" + look.unreadable + ")."};
  if (look.role == ReplicationRole::standby) {
    if (!look.replica) return {"Standby: this till does not replicate from a main till (join it with --join FILE)."};
    return {"Standby: " + replica_health_text(*look.replica) + "."};
  }
  if (!look.semisync)
    return {"Standby: not protected (this till's database runs without replication to the standby; restart "
            "Kestavion on this till)."};
  return {"Standby: " + semisync_text(*look.semisync) + "."};
}

std::vector<std::string> replication_fact_lines(const ReplicationLook& look) {
  std::vector<std::string> lines;
  switch (look.role) {
    case ReplicationRole::none:
      return {"Role: a till on its own (no standby paired)"};
    case ReplicationRole::standby:
      lines.push_back("Role: standby");
      break;
    case ReplicationRole::main:
      lines.push_back("Role: main with a paired standby");
      break;
  }
  if (!look.unreadable.empty()) {
    lines.push_back("Status: cannot be read (" + look.unreadable + ")");
    return lines;
  }
  if (look.role == ReplicationRole::standby) {
    if (!look.replica) {
      lines.push_back("Replica: none set up");
      return lines;
    }
    const ReplicaStatus& r = *look.replica;
    lines.push_back("Replica: " + replica_health_text(r));
    lines.push_back("Receiving thread: " + r.io_running + ", applying thread: " + r.sql_running);
    lines.push_back("Seconds behind the main: " + seconds_text(r.seconds_behind));
    // "none" needs both a zero number and an empty text; a text with number 0 is still shown, as
    // "0: text".
    lines.push_back("Last receiving error: " + (r.last_io_errno == 0 && r.last_io_error.empty()
                                                    ? std::string("none")
                                                    : std::to_string(r.last_io_errno) + ": " + r.last_io_error));
    lines.push_back("Last applying error: " + (r.last_sql_errno == 0 && r.last_sql_error.empty()
                                                   ? std::string("none")
                                                   : std::to_string(r.last_sql_errno) + ": " + r.last_sql_error));
    if (!r.gtid_io_pos.empty()) lines.push_back("Received up to: " + r.gtid_io_pos);
    return lines;
  }
  if (!look.semisync) {
    lines.push_back("Protection: not protected (the running server has no semi-sync replication)");
    return lines;
  }
  lines.push_back("Protection: " + semisync_text(*look.semisync));
  // The raw values show which half is lacking: "ON" with 0 standbys is a missing standby, not a
  // switched-off server.
  lines.push_back("Semi-sync: " + std::string(look.semisync->on ? "ON" : "OFF") + ", standbys acknowledging: " +
                  std::to_string(look.semisync->clients));
  return lines;
}

}  // namespace kv
