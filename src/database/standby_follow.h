// A standby following its main to a new address or database port: the
// replica is pointed at the main where its beacon says it now is, and the
// standby's record of its main (standby.state) is brought up to date, so the
// next start links to the same place.
//
// Only where the replica connects changes: the account, its password (kept by
// MariaDB), TLS against the pinned authority with the server's certificate
// checked, and the GTID position it resumes from all stay.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "database/standby_join.h"
#include "foundation/installation.h"

namespace kv {

struct MasterMove {
  std::string host;  // the main's IPv4 address
  std::uint16_t port = 0;
  std::string ca_file;  // the pinned authority, a file of the installation
};
// "STOP SLAVE; CHANGE MASTER TO MASTER_HOST=..., MASTER_PORT=...,
// MASTER_USE_GTID=slave_pos, MASTER_SSL=1, MASTER_SSL_CA=...,
// MASTER_SSL_VERIFY_SERVER_CERT=1; START SLAVE;" with every value checked
// (a plain IPv4 address, a port that is not 0, a file name without line
// ends) and quoted as an SQL string; an error names what was refused.
std::expected<std::string, std::string> move_master_sql(const MasterMove& move);

// Whether the main at host:db_port is another place than the one the
// replica is linked to.
bool database_moved(const StandbyState& linked, std::string_view host, std::uint16_t db_port);

// Points the running standby's replica (its server at `local_port`) at the
// main's database at host:db_port and rewrites standby.state. Nothing to do
// when it is already linked there. The SQL reaches the client on its
// standard input, the root password through the environment.
enum class MoveOutcome { unchanged, moved };
std::expected<MoveOutcome, std::string> move_replica_to(const Installation& inst, std::uint16_t local_port,
                                                        const std::string& host, std::uint16_t db_port);

}  // namespace kv
