/*
 * Builds the server arguments and SQL that tie a standby to its main, and reads back what the
 * client prints about the link. Nothing here contacts a server: callers run the returned text and
 * hand the output to the parsers. The SQL builders check their values before they put them into a
 * statement, and return an error in place of a partial script. Link status flows from
 * parse_replica_status into replica_health, on which the wording and the restart decision rest;
 * semi-sync status takes a similar path to is_protected. DumpPositionScanner is the part that
 * keeps state between calls, as a dump reaches it in pieces.
 */
#include "database/replication.h"

#include <algorithm>

#include "database/mariadb_commands.h"
#include "database/pairing_file.h"
#include "foundation/text_util.h"
#include "platform/secure_memory.h"

namespace kv {

namespace {

// Host parts of accounts: a plain IPv4 address or one of the loopback names.
bool is_account_host(std::string_view host) { return is_plain_ipv4(host) || host == "localhost"; }

// Decides which accounts may be dropped: earlier_accounts_from filters by it, and
// replication_account_sql checks it again before writing DROP USER.
bool is_our_account(std::string_view name) { return is_replication_account_name(name) || is_clone_account_name(name); }

// Narrower than the password checks of the account builders, which accept other characters and set
// no upper length. A password meant for the link must pass this one as well.
bool plain_secret(std::string_view s) {
  if (s.size() < 16 || s.size() > 128) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The name is put between backticks without escaping in clone_account_sql, so this character set
// is what keeps it inside them. Capital letters are refused.
bool is_database_name(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}


// A decimal number of 64 bits.
bool is_u64_text(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // Texts of equal length made of digits compare like numbers, so the text comparison is enough at
  // 20 digits; anything shorter fits in 64 bits.
  return s.size() < 20 || s <= "18446744073709551615";
}

// Empty parts are kept: "a\n" gives "a" and "", and an empty text gives one empty part. The parts
// point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The client's batch output escapes tabs, line ends and backslashes.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    const char n = field[++i];
    // Any other escaped character stands for itself, which also turns a doubled backslash into
    // one.
    out += n == 'n' ? '\n' : n == 't' ? '\t' : n == '0' ? '\0' : n;
  }
  return out;
}

std::string account_text(std::string_view name, std::string_view host) {
  return sql_string_literal(name) + "@" + sql_string_literal(host);
}

}  // namespace

std::uint32_t server_id_for(std::string_view installation_id) {
  const std::uint64_t h = fnv1a64(installation_id);
  // The remainder runs from 0 to 0xFFFFFFFE, so adding 1 gives 1 to 0xFFFFFFFF without wrapping.
  // The id 0 cannot come out; a server with that id cannot take part in replication.
  return static_cast<std::uint32_t>(h % 0xFFFFFFFFull) + 1;
}

std::vector<std::string> with_main_replication(std::vector<std::string> args, const MainReplication& repl) {
  std::vector<std::string> out;
  out.reserve(args.size() + 12);
  for (auto& a : args) {
    // Both arguments are matched by their exact text. If the code that builds the list spells them
    // differently, they pass through unchanged and replication is not switched on.
    if (a == "--bind-address=127.0.0.1" && !repl.lan_address.empty()) {
      // The loopback address stays in the list so that tools on this machine still reach the
      // server.
      out.push_back("--bind-address=127.0.0.1," + repl.lan_address);
    } else if (a == "--skip-log-bin") {
      out.push_back("--log-bin=kestavion-bin");
      out.push_back("--server-id=" + std::to_string(repl.server_id));
      out.push_back("--binlog-format=ROW");
      out.push_back("--gtid-strict-mode=ON");
      // Widened to 64 bits before multiplying, so a large number of days does not wrap; 7 days
      // become 604800 seconds.
      out.push_back("--binlog-expire-logs-seconds=" + std::to_string(std::uint64_t{repl.binlog_expire_days} * 86400));
      out.push_back("--rpl-semi-sync-master-enabled=ON");
      out.push_back("--rpl-semi-sync-master-timeout=" + std::to_string(repl.semisync_timeout.count()));
      // With AFTER_SYNC the main waits for the standby's acknowledgement before it commits in the
      // storage engine, so other sessions do not see a sale the standby may lack.
      out.push_back("--rpl-semi-sync-master-wait-point=AFTER_SYNC");
      out.push_back("--ssl-ca=" + repl.ca_cert.string());
      out.push_back("--ssl-cert=" + repl.server_cert.string());
      out.push_back("--ssl-key=" + repl.server_key.string());
    } else {
      out.push_back(std::move(a));
    }
  }
  return out;
}

std::expected<std::string, std::string> replication_account_sql(std::string_view account, std::string_view standby_host,
                                                                 std::string_view password,
                                                                 const std::vector<AccountToDrop>& earlier) {
  if (!is_replication_account_name(account)) return std::unexpected("not a replication account name");
  if (!is_plain_ipv4(standby_host)) return std::unexpected("the standby's address is not an IPv4 address");
  if (password.size() < 16 || password.find('\0') != std::string_view::npos)
    return std::unexpected("the replication password is too short");
  std::string sql;
  for (const auto& old : earlier) {
    // One unexpected entry refuses the whole script, so no DROP USER for a foreign account can be
    // returned.
    if (!is_our_account(old.name) || !is_account_host(old.host))
      return std::unexpected("an earlier replication account has an unexpected name or host");
    sql += "DROP USER IF EXISTS " + account_text(old.name, old.host) + ";\n";
  }
  const std::string who = account_text(account, standby_host);
  // Lets the script run again for the same account: CREATE USER would fail on an existing one, and
  // the new password would not be set.
  sql += "DROP USER IF EXISTS " + who + ";\n";
  sql += "CREATE USER " + who + " IDENTIFIED BY " + sql_string_literal(password) + " REQUIRE SSL;\n";
  sql += "GRANT REPLICATION SLAVE ON *.* TO " + who + ";\n";
  return sql;
}

std::string earlier_accounts_query() {
  // The backslashes make the underscores literal; a bare one in LIKE matches any character.
  return "SELECT User, Host FROM mysql.user WHERE User LIKE 'kv\\_standby\\_%' OR User LIKE 'kv\\_clone\\_%'";
}

std::vector<AccountToDrop> earlier_accounts_from(std::string_view output) {
  std::vector<AccountToDrop> found;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    AccountToDrop a{std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))};
    // The heading falls out here, as "Host" is neither an IPv4 address nor "localhost". An account
    // of ours with another host, such as "%", is left out too; passed on, it would make
    // replication_account_sql refuse everything.
    if (is_our_account(a.name) && is_account_host(a.host)) found.push_back(std::move(a));
  }
  return found;
}

std::expected<std::string, std::string> clone_account_sql(std::string_view account, std::string_view standby_host,
                                                           std::string_view password, std::string_view database) {
  if (!is_clone_account_name(account)) return std::unexpected("not a clone account name");
  if (!is_plain_ipv4(standby_host)) return std::unexpected("the standby's address is not an IPv4 address");
  if (password.size() < 16 || password.find('\0') != std::string_view::npos)
    return std::unexpected("the clone password is too short");
  if (!is_database_name(database)) return std::unexpected("not a database name");
  const std::string who = account_text(account, standby_host);
  std::string sql = "DROP USER IF EXISTS " + who + ";\n";
  sql += "CREATE USER " + who + " IDENTIFIED BY " + sql_string_literal(password) + " REQUIRE SSL;\n";
  // The rights a dump of one database needs to read its tables, views and triggers, and none to
  // write.
  sql += "GRANT SELECT, SHOW VIEW, TRIGGER ON `" + std::string(database) + "`.* TO " + who + ";\n";
  return sql;
}

std::uint32_t standby_server_id(std::string_view own_installation_id, std::string_view main_installation_id) {
  const std::uint32_t own = server_id_for(own_installation_id);
  if (own != server_id_for(main_installation_id)) return own;
  // Two installation ids can hash to the same number, and a replica ignores events that carry its
  // own server id. The standby then takes the next number, with 0xFFFFFFFF going to 1 and not to
  // 0.
  return own == 0xFFFFFFFFu ? 1u : own + 1;
}

std::vector<std::string> with_standby_replication(std::vector<std::string> args, const StandbyReplication& repl) {
  std::vector<std::string> out;
  out.reserve(args.size() + 10);
  for (auto& a : args) {
    // Only this argument is replaced; the bind address stays as given, unlike on the main.
    if (a != "--skip-log-bin") {
      out.push_back(std::move(a));
      continue;
    }
    out.push_back("--log-bin=kestavion-bin");
    out.push_back("--server-id=" + std::to_string(repl.server_id));
    out.push_back("--binlog-format=ROW");
    out.push_back("--gtid-strict-mode=ON");
    // Writes the transactions received from the main into this server's own binary log as well.
    out.push_back("--log-slave-updates=ON");
    // Transactions that start on the standby itself get a domain of their own, so their sequence
    // numbers do not clash with the main's under strict mode.
    out.push_back("--gtid-domain-id=" + std::to_string(kStandbyLocalDomain));
    out.push_back("--binlog-expire-logs-seconds=" + std::to_string(std::uint64_t{repl.binlog_expire_days} * 86400));
    // The drain finds the relay files and their index by this base name, so a change here must be
    // made in relay_drain.cpp too.
    out.push_back("--relay-log=kestavion-relay");
    // Keeps the server from starting replication by itself, which would discard the relay log
    // before drain_relay_log has applied its tail.
    out.push_back("--skip-slave-start");
    out.push_back("--read-only=ON");
    out.push_back("--rpl-semi-sync-slave-enabled=ON");
  }
  return out;
}

bool is_gtid_position(std::string_view text) {
  // An empty position is valid and means that nothing has been applied yet.
  if (text.empty()) return true;
  if (text.size() > 4096) return false;
  for (std::string_view item : split(text, ',')) {
    const auto parts = split(item, '-');
    if (parts.size() != 3) return false;
    const auto domain = plain_decimal(parts[0]);
    const auto server = plain_decimal(parts[1]);
    // The first two numbers must fit in 32 bits, while the sequence number may use all 64.
    if (!domain || !server || *domain > 0xFFFFFFFFull || *server > 0xFFFFFFFFull || !is_u64_text(parts[2]))
      return false;
  }
  return true;
}

// A piece may begin or end in the middle of a line; line_ carries the unfinished part to the next
// call. A line is judged when its line end arrives, so a last one without it is not looked at.
void DumpPositionScanner::feed(std::string_view piece) {
  // The line is short; extended INSERT lines run to megabytes and are passed over.
  constexpr std::size_t kLongest = 4200;
  while (!piece.empty()) {
    const auto nl = piece.find('\n');
    const std::string_view part = piece.substr(0, nl);
    if (!skipping_) {
      // The longest line of interest has 30 characters in front, a position of up to 4096 and 2
      // behind, 4128 in all, which fits below the limit. A longer line is dropped at once and
      // skipped to its end, so memory use stays small.
      if (line_.size() + part.size() > kLongest) {
        skipping_ = true;
        line_.clear();
      } else {
        line_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    line_done();
    piece.remove_prefix(nl + 1);
  }
}

void DumpPositionScanner::line_done() {
  constexpr std::string_view head = "-- SET GLOBAL gtid_slave_pos='";
  constexpr std::string_view tail = "';";
  if (!skipping_ && line_.starts_with(head) && line_.ends_with(tail)) {
    const std::string value = line_.substr(head.size(), line_.size() - head.size() - tail.size());
    // A malformed value leaves an earlier position in place; a later well-formed one replaces it.
    if (is_gtid_position(value)) position_ = value;
  }
  line_.clear();
  skipping_ = false;
}

namespace {

// "CHANGE MASTER TO ...;" of the link's every setting but its position, the
// values checked and quoted.
std::expected<std::string, std::string> link_settings_sql(const ChangeMasterRequest& rq) {
  if (!is_plain_ipv4(rq.host)) return std::unexpected("the main's address is not an IPv4 address");
  if (rq.port == 0) return std::unexpected("the main's port is 0");
  if (!is_replication_account_name(rq.account)) return std::unexpected("not a replication account name");
  if (!plain_secret(rq.password)) return std::unexpected("the replication password is not of its form");
  // The length is given because the set contains a NUL, at which a plain literal would end.
  if (rq.ca_file.empty() || rq.ca_file.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    return std::unexpected("the authority's file name cannot be used");
  return "CHANGE MASTER TO MASTER_HOST=" + sql_string_literal(rq.host) + ", MASTER_PORT=" + std::to_string(rq.port) +
         ", MASTER_USER=" + sql_string_literal(rq.account) + ", MASTER_PASSWORD=" + sql_string_literal(rq.password) +
         ", MASTER_USE_GTID=slave_pos, MASTER_SSL=1, MASTER_SSL_CA=" + sql_string_literal(rq.ca_file) +
         ", MASTER_SSL_VERIFY_SERVER_CERT=1, MASTER_CONNECT_RETRY=10;\n";
}

}  // namespace

std::expected<std::string, std::string> change_master_sql(const ChangeMasterRequest& rq) {
  auto link = link_settings_sql(rq);
  if (!link) return link;
  if (!is_gtid_position(rq.gtid_position)) return std::unexpected("the GTID position is not of its form");
  // The order matters: the server refuses to set gtid_slave_pos while replication runs, and the
  // link must begin from the new position, so START SLAVE comes last.
  std::string sql = "STOP SLAVE;\nRESET SLAVE ALL;\n";
  sql += "SET GLOBAL gtid_slave_pos = " + sql_string_literal(rq.gtid_position) + ";\n";
  sql += *link;
  // This fragment holds the password in plain text and is wiped once copied; the returned script
  // still contains it, and wiping that is left to the caller.
  platform::secure_wipe(*link);
  sql += "START SLAVE;\n";
  return sql;
}

std::expected<std::string, std::string> relink_master_sql(const ChangeMasterRequest& rq) {
  auto link = link_settings_sql(rq);
  if (!link) return link;
  // Neither RESET SLAVE ALL nor a new position: the standby goes on from the one it has, and
  // rq.gtid_position is not looked at.
  std::string sql = "STOP SLAVE;\n" + *link + "START SLAVE;\n";
  platform::secure_wipe(*link);
  return sql;
}

std::string replica_status_query() { return "SHOW ALL SLAVES STATUS"; }

std::optional<ReplicaStatus> parse_replica_status(std::string_view output) {
  std::vector<std::string_view> lines = split(output, '\n');
  for (auto& l : lines)
    if (l.ends_with('\r')) l.remove_suffix(1);
  // A heading alone, or no output at all, means that there is no link.
  if (lines.size() < 2) return std::nullopt;
  const auto names = split(lines[0], '\t');
  // Columns are found by name, so their order and any additional ones do not matter. A missing
  // optional column reads as empty text.
  auto column = [&](std::string_view n) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == n) return i;
    return std::nullopt;
  };
  const auto conn = column("Connection_name");
  const auto io = column("Slave_IO_Running");
  const auto sqlr = column("Slave_SQL_Running");
  if (!io || !sqlr) return std::nullopt;
  for (std::size_t li = 1; li < lines.size(); ++li) {
    if (lines[li].empty()) continue;
    const auto fields = split(lines[li], '\t');
    if (fields.size() != names.size()) continue;
    // Named connections are passed over; the link set up here is the default one, whose name is
    // empty.
    if (conn && !fields[*conn].empty()) continue;
    auto at = [&](std::string_view n) -> std::string {
      const auto i = column(n);
      return i ? unescaped(fields[*i]) : std::string();
    };
    ReplicaStatus st;
    st.io_running = at("Slave_IO_Running");
    st.sql_running = at("Slave_SQL_Running");
    st.last_io_errno = static_cast<unsigned>(plain_decimal(at("Last_IO_Errno")).value_or(0));
    st.last_io_error = at("Last_IO_Error");
    st.last_sql_errno = static_cast<unsigned>(plain_decimal(at("Last_SQL_Errno")).value_or(0));
    st.last_sql_error = at("Last_SQL_Error");
    // The server prints NULL when it does not know the delay; that is not a number, so the field
    // stays empty and does not read as 0.
    st.seconds_behind = plain_decimal(at("Seconds_Behind_Master"));
    st.gtid_io_pos = at("Gtid_IO_Pos");
    st.sql_state = at("Slave_SQL_Running_State");
    return st;
  }
  return std::nullopt;
}

bool relay_log_applied(const ReplicaStatus& s) {
  return s.sql_running == "Yes" && s.last_sql_errno == 0 &&
         s.sql_state.starts_with("Slave has read all relay log; waiting for more updates");
}

bool main_answers_replica(const ReplicaStatus& s) { return s.io_running == "Yes"; }

ReplicaHealth replica_health(const ReplicaStatus& s) {
  // Comes first so that an old error text does not count while both threads run.
  if (s.io_running == "Yes" && s.sql_running == "Yes") return ReplicaHealth::healthy;
  // Comes before the connecting case: a receiving thread that is "Connecting" with error 2003 is
  // an error here, although replica_health_text then says that it is retrying.
  if (s.last_io_errno != 0 || s.last_sql_errno != 0 || !s.last_io_error.empty() || !s.last_sql_error.empty())
    return ReplicaHealth::error;
  if ((s.io_running == "Connecting" || s.io_running == "Preparing") && s.sql_running == "Yes")
    return ReplicaHealth::connecting;
  return ReplicaHealth::stopped;
}

std::string replica_health_text(const ReplicaStatus& s) {
  switch (replica_health(s)) {
    case ReplicaHealth::healthy:
      return s.seconds_behind ? "replicating (" + std::to_string(*s.seconds_behind) + " s behind the main)"
                              : "replicating";
    case ReplicaHealth::connecting:
      return "connecting to the main";
    case ReplicaHealth::stopped:
      return "replication stopped";
    case ReplicaHealth::error:
      break;
  }
  std::string why;
  if (s.last_io_errno != 0 || !s.last_io_error.empty())
    why = "receiving from the main failed (" + std::to_string(s.last_io_errno) + ": " + s.last_io_error + ")";
  if (s.last_sql_errno != 0 || !s.last_sql_error.empty())
    why += (why.empty() ? "" : "; ") + std::string("applying failed (") + std::to_string(s.last_sql_errno) + ": " +
           s.last_sql_error + ")";
  // The receiving thread that lost the main tries again by itself.
  if ((s.io_running == "Connecting" || s.io_running == "Preparing") && s.sql_running == "Yes" &&
      s.last_sql_errno == 0 && s.last_sql_error.empty())
    return "the main is out of reach, retrying: " + why;
  return "replication stopped on an error: " + why;
}

std::string semisync_status_query() {
  return "SHOW GLOBAL STATUS WHERE Variable_name IN ('Rpl_semi_sync_master_status', 'Rpl_semi_sync_master_clients');"
         " SHOW GLOBAL VARIABLES LIKE 'rpl\\_semi\\_sync\\_master\\_enabled'";
}

std::optional<SemiSyncStatus> parse_semisync_status(std::string_view output) {
  std::optional<bool> on;
  std::optional<std::uint64_t> clients;
  // Stays true when the variable's line is missing; only an explicit OFF rules the status out.
  bool enabled = true;
  for (std::string_view line : split(output, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, tab), value = line.substr(tab + 1);
    if (name == "Rpl_semi_sync_master_status") {
      if (value == "ON") on = true;
      else if (value == "OFF") on = false;
    } else if (name == "Rpl_semi_sync_master_clients") {
      clients = plain_decimal(value);
    } else if (name == "rpl_semi_sync_master_enabled") {
      enabled = value != "OFF";
    }
  }
  if (!on || !clients || !enabled) return std::nullopt;
  // Capped before the cast, since 4294967296 would otherwise become 0 and read as no standby
  // connected.
  return SemiSyncStatus{*on, static_cast<unsigned>(std::min<std::uint64_t>(*clients, 0xFFFFFFFFu))};
}

// Both are needed: the status can still be ON after the last standby has gone, until a commit has
// waited in vain.
bool is_protected(const SemiSyncStatus& s) { return s.on && s.clients > 0; }

std::string semisync_text(const SemiSyncStatus& s) {
  if (is_protected(s)) return "protected";
  if (s.clients == 0)
    return "not protected (the standby is not connected: sales are saved on this till alone until it is back)";
  // Connected, semi-sync off: after a time-out, and also just after the
  // standby connected (MariaDB turns it on only with the first new commit
  // the standby acknowledges).
  return "not protected (the standby is connected; protection resumes once it acknowledges a new sale, as after "
         "every connection or a late acknowledgement: until then sales are saved on this till alone)";
}

bool replica_restartable(const ReplicaStatus& s) {
  if (replica_health(s) == ReplicaHealth::healthy || replica_health(s) == ReplicaHealth::connecting) return false;
  // An apply error would come back on the same transaction, so a restart is not offered. A
  // receiving error does not block it.
  const bool sql_failed = s.sql_running != "Yes" && (s.last_sql_errno != 0 || !s.last_sql_error.empty());
  if (sql_failed) return false;
  // With the applier running and the receiving thread "Connecting", this is false even after an
  // error, because that thread tries again by itself.
  return s.io_running == "No" || s.sql_running != "Yes";
}

}  // namespace kv
