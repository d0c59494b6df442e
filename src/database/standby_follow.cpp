/*
 * Re-points a standby's replica at its main's new place. move_replica_to reads the stored link,
 * returns early when host and port are the same, and otherwise builds the SQL, runs it on the
 * local server and only then rewrites the stored link. That order matters: a record written first
 * would claim a link the server does not have.
 */
#include "database/standby_follow.h"

#include <filesystem>

#include "database/mariadb_commands.h"
#include "database/pairing_file.h"
#include "foundation/install_layout.h"
#include "platform/system.h"

namespace kv {

std::expected<std::string, std::string> move_master_sql(const MasterMove& m) {
  if (!is_plain_ipv4(m.host)) return std::unexpected("the main's address is not an IPv4 address");
  if (m.port == 0) return std::unexpected("the main's port is 0");
  // The view is given its length, 3, because the set ends in a NUL byte that a plain C string
  // would drop.
  if (m.ca_file.empty() || m.ca_file.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    return std::unexpected("the authority's file name cannot be used");
  return "STOP SLAVE;\nCHANGE MASTER TO MASTER_HOST=" + sql_string_literal(m.host) +
         ", MASTER_PORT=" + std::to_string(m.port) + ", MASTER_USE_GTID=slave_pos, MASTER_SSL=1, MASTER_SSL_CA=" +
         sql_string_literal(m.ca_file) + ", MASTER_SSL_VERIFY_SERVER_CERT=1;\nSTART SLAVE;\n";
}

// Either part is enough: the same host with another port is a move too.
bool database_moved(const StandbyState& linked, std::string_view host, std::uint16_t db_port) {
  return linked.main_address != host || linked.replication_port != db_port;
}

std::expected<MoveOutcome, std::string> move_replica_to(const Installation& inst, std::uint16_t local_port,
                                                        const std::string& host, std::uint16_t db_port) {
  const Path state_file = replication_files::standby_state(inst.root);
  const auto text = read_text_if_present(state_file);
  auto linked = text ? parse_standby_state(*text) : std::nullopt;
  if (!linked) return std::unexpected(state_file.string() + " is missing or damaged");
  if (!database_moved(*linked, host, db_port)) return MoveOutcome::unchanged;
  const auto& client = inst.tool(ToolKind::client);
  if (!client) return std::unexpected(std::string("no MariaDB client"));
  std::error_code ec;
  const Path ca = std::filesystem::absolute(replication_files::main_ca_cert(inst.root), ec).lexically_normal();
  auto sql = move_master_sql(MasterMove{host, db_port, ca.string()});
  if (!sql) return std::unexpected(sql.error());
  if (auto r = local_root_script(*client, inst, local_port, std::move(*sql)); !r) return std::unexpected(r.error());
  linked->main_address = host;
  linked->replication_port = db_port;
  // The server already follows the new place here, so this error reports a stale record, not a
  // failed move; a later call sees the old address and does the move again.
  if (auto w = platform::replace_file_atomically(state_file, standby_state_text(*linked), true); !w)
    return std::unexpected("the replica follows the main, but " + state_file.string() + " could not be updated: " +
                           w.error());
  return MoveOutcome::moved;
}

}  // namespace kv
