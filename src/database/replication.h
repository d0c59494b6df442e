// The main till's side of replication to its standby: the server arguments
// of a main with a paired standby and the SQL of its replication account.
//
// Without a paired standby nothing here applies and every server command line
// is exactly the one it always was.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/install_layout.h"

namespace kv {

// What a main's production server needs while a standby is paired.
struct MainReplication {
  std::uint32_t server_id = 1;
  std::string lan_address;  // the main's LAN IPv4 address, listened on besides the loopback one
  std::chrono::milliseconds semisync_timeout{1000};
  unsigned binlog_expire_days = 7;
  Path ca_cert;      // the installation's private authority
  Path server_cert;  // the database's certificate (naming lan_address)
  Path server_key;
};

// A server id (1 .. 2^32-1) that stays the same for an installation id.
std::uint32_t server_id_for(std::string_view installation_id);

// The production server's documented arguments with the main's changes:
// "--bind-address=127.0.0.1" becomes "--bind-address=127.0.0.1,{lan}" (when
// there is a LAN address to listen on), and
// "--skip-log-bin" becomes, in this order, "--log-bin=kestavion-bin",
// "--server-id={}", "--binlog-format=ROW", "--gtid-strict-mode=ON",
// "--binlog-expire-logs-seconds={}", "--rpl-semi-sync-master-enabled=ON",
// "--rpl-semi-sync-master-timeout={ms}",
// "--rpl-semi-sync-master-wait-point=AFTER_SYNC", "--ssl-ca={}",
// "--ssl-cert={}", "--ssl-key={}". Every other argument stays in its place.
std::vector<std::string> with_main_replication(std::vector<std::string> production_args, const MainReplication& repl);

// The SQL that makes (or makes again) the replication account, dropping the
// accounts of earlier pairings first: REQUIRE SSL, REPLICATION SLAVE on *.*
// only, reachable from `standby_host` alone. Every outside value is checked
// before it goes in (names by their fixed form, the host as a plain IPv4
// address) and quoted as an SQL string; an error names what was refused.
struct AccountToDrop {
  std::string name;
  std::string host;
};
std::expected<std::string, std::string> replication_account_sql(std::string_view account, std::string_view standby_host,
                                                                 std::string_view password,
                                                                 const std::vector<AccountToDrop>& earlier);

// The query that lists the replication accounts of earlier pairings, one
// "name<TAB>host" line each, and the reading of its output (lines that are
// not such an account are skipped).
std::string earlier_accounts_query();
std::vector<AccountToDrop> earlier_accounts_from(std::string_view output);

}  // namespace kv
