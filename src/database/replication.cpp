/*
 * Builds the server options and SQL text that make a till's MariaDB a replication main, and reads
 * back the list of earlier standby accounts. Nothing is executed here: earlier_accounts_query
 * gives the question, earlier_accounts_from parses its answer, and the accounts found can be
 * passed to replication_account_sql, which writes the statements that drop them and create the new
 * one. Account names and hosts must fit fixed patterns before they go into a statement.
 */
#include "database/replication.h"

#include "database/mariadb_commands.h"
#include "database/pairing_file.h"
#include "foundation/text_util.h"

namespace kv {

namespace {

// Host parts of accounts: a plain IPv4 address or one of the loopback names.
bool is_account_host(std::string_view host) { return is_plain_ipv4(host) || host == "localhost"; }

std::string account_text(std::string_view name, std::string_view host) {
  return sql_string_literal(name) + "@" + sql_string_literal(host);
}

}  // namespace

std::uint32_t server_id_for(std::string_view installation_id) {
  const std::uint64_t h = fnv1a64(installation_id);
  // The remainder lies between 0 and 4294967294, so adding 1 gives 1 to 4294967295: the id is
  // never 0 and still fits 32 bits.
  return static_cast<std::uint32_t>(h % 0xFFFFFFFFull) + 1;
}

// Works by replacing two exact arguments, so the incoming list must hold them in this spelling.
// Without "--skip-log-bin" none of the log, semi-sync or TLS options are added.
std::vector<std::string> with_main_replication(std::vector<std::string> args, const MainReplication& repl) {
  std::vector<std::string> out;
  out.reserve(args.size() + 12);
  for (auto& a : args) {
    if (a == "--bind-address=127.0.0.1" && !repl.lan_address.empty()) {
      out.push_back("--bind-address=127.0.0.1," + repl.lan_address);
    } else if (a == "--skip-log-bin") {
      out.push_back("--log-bin=kestavion-bin");
      out.push_back("--server-id=" + std::to_string(repl.server_id));
      out.push_back("--binlog-format=ROW");
      out.push_back("--gtid-strict-mode=ON");
      // Widened to 64 bits before multiplying, so a large number of days does not wrap; 7 days
      // give 604800.
      out.push_back("--binlog-expire-logs-seconds=" + std::to_string(std::uint64_t{repl.binlog_expire_days} * 86400));
      out.push_back("--rpl-semi-sync-master-enabled=ON");
      out.push_back("--rpl-semi-sync-master-timeout=" + std::to_string(repl.semisync_timeout.count()));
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
    if (!is_replication_account_name(old.name) || !is_account_host(old.host))
      return std::unexpected("an earlier replication account has an unexpected name or host");
    sql += "DROP USER IF EXISTS " + account_text(old.name, old.host) + ";\n";
  }
  const std::string who = account_text(account, standby_host);
  // Dropping the new account too lets the same text run again after a partial run, since CREATE
  // USER fails when the account exists.
  sql += "DROP USER IF EXISTS " + who + ";\n";
  sql += "CREATE USER " + who + " IDENTIFIED BY " + sql_string_literal(password) + " REQUIRE SSL;\n";
  sql += "GRANT REPLICATION SLAVE ON *.* TO " + who + ";\n";
  return sql;
}

std::string earlier_accounts_query() {
  // In LIKE a bare underscore matches any one character; the backslashes make these two literal.
  return "SELECT User, Host FROM mysql.user WHERE User LIKE 'kv\\_standby\\_%'";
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
    // Rows that do not fit are skipped here, because replication_account_sql refuses the whole
    // request when an entry has an unexpected name or host.
    if (is_replication_account_name(a.name) && is_account_host(a.host)) found.push_back(std::move(a));
  }
  return found;
}

}  // namespace kv
