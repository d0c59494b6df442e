/*
 * Builds the argument lists, the password environment, the SQL text and the socket names and
 * folders used to run the MariaDB programs; nothing here starts a process. A server's command line
 * is layered: platform arguments, the list of its role, trailing arguments, then the folder for
 * SQL's files. Client and admin lists share a prefix that shuts out option files. The paths derive
 * from the data directory, so the same directory string must be passed throughout for a server and
 * its clients to agree on a socket.
 */
#include "database/mariadb_commands.h"

#include <cstdio>
#include <system_error>

#include "foundation/text_util.h"

namespace kv {

namespace {

std::string port_arg(std::uint16_t port) { return "--port=" + std::to_string(port); }

std::vector<std::string> joined(std::vector<std::string> front, const std::vector<std::string>& back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

// Front arguments of every client and admin run over TCP.
std::vector<std::string> tcp_tool_prefix(bool list_names_host) {
  // The caller's own list carries "--host" in this case. Either way "--no-defaults" leads, because
  // the MariaDB programs accept it only as the first argument.
  if (list_names_host) return {"--no-defaults"};
  return {"--no-defaults", "--host=127.0.0.1"};
}

}  // namespace

std::vector<std::string> server_role_args(ServerRole role, std::uint16_t port, const Path& data_dir) {
  const std::string datadir = "--datadir=" + data_dir.string();
  switch (role) {
    case ServerRole::temporary:
      return {"--console",        port_arg(port),        datadir,          "--skip-grant-tables",
              "--bind-address=127.0.0.1", "--skip-name-resolve", "--performance-schema=OFF", "--skip-log-bin"};
    case ServerRole::verification:
      // Differs from the temporary role by lacking "--skip-grant-tables", so a login here really
      // tests the stored password.
      return {"--console",           port_arg(port),           datadir,         "--bind-address=127.0.0.1",
              "--skip-name-resolve", "--performance-schema=OFF", "--skip-log-bin"};
    case ServerRole::production:
      return {"--console",
              port_arg(port),
              datadir,
              "--bind-address=127.0.0.1",
              "--skip-name-resolve",
              "--performance-schema=OFF",
              "--skip-log-bin",
              "--innodb-buffer-pool-size=256M",
              "--innodb-flush-log-at-trx-commit=2",
              "--max-connections=50",
              "--max-allowed-packet=64M"};
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return {};
}

std::vector<std::string> server_platform_args(const ServerPlatform& platform) {
  std::vector<std::string> args{"--no-defaults"};
  if (platform.socket) args.push_back("--socket=" + platform.socket->string());
  if (platform.tmpdir) args.push_back("--tmpdir=" + platform.tmpdir->string());
  // The opposite test stands in server_trailing_args, so a given error log is passed exactly once
  // on either platform.
  if (platform.error_log && platform.os != platform::OsFamily::windows)
    args.push_back("--log-error=" + platform.error_log->string());
  if (platform.as_root) args.push_back("--user=root");
  return args;
}

std::vector<std::string> server_trailing_args(const ServerPlatform& platform) {
  if (platform.error_log && platform.os == platform::OsFamily::windows)
    return {"--log-error=" + platform.error_log->string()};
  return {};
}

std::vector<std::string> server_command(ServerRole role, std::uint16_t port, const Path& data_dir,
                                        const ServerPlatform& platform, const std::optional<MainReplication>& main,
                                        const std::optional<StandbyReplication>& standby) {
  std::vector<std::string> front = server_platform_args(platform);
  // The role's list still carries "--port" and "--bind-address"; this switch keeps the server from
  // listening on TCP despite them.
  if (role == ServerRole::temporary && temporary_server_socket_only(platform)) front.push_back("--skip-networking");
  std::vector<std::string> documented = server_role_args(role, port, data_dir);
  if (role == ServerRole::production && main)
    documented = with_main_replication(std::move(documented), *main);
  else if (role == ServerRole::production && standby)
    documented = with_standby_replication(std::move(documented), *standby);
  // Replication changes are applied before this join, so they see the role's list alone, not the
  // platform arguments.
  std::vector<std::string> args = joined(joined(front, documented), server_trailing_args(platform));
  args.push_back("--secure-file-priv=" + server_secure_file_dir(data_dir).string());
  return args;
}

// first_run uses the same test to decide whether it waits for the socket or for the port, so the
// command line and the wait cannot disagree.
bool temporary_server_socket_only(const ServerPlatform& platform) { return platform.socket.has_value(); }

Path server_error_log(const Path& data_dir) { return data_dir / "mariadb.err"; }

// Expects a path without a trailing separator: the parent of "x/data" is "x", but that of
// "x/data/" is "x/data", which would put the folder inside the data directory.
Path server_tmp_dir(const Path& data_dir) { return data_dir.parent_path() / "tmp"; }

Path server_secure_file_dir(const Path& data_dir) { return data_dir.parent_path() / "secure"; }

std::vector<std::string> installer_command(const Path& data_dir, const std::optional<Path>& tmpdir,
                                           platform::OsFamily os) {
  if (os == platform::OsFamily::windows) return {"--datadir=" + data_dir.string()};
  std::vector<std::string> args{"--no-defaults", "--skip-test-db", "--auth-root-socket-user=root"};
  if (tmpdir) args.push_back("--tmpdir=" + tmpdir->string());
  args.push_back("--datadir=" + data_dir.string());
  return args;
}

std::vector<std::string> ping_client_command(std::uint16_t port) {
  return joined(tcp_tool_prefix(true), {"--user=root", "--host=127.0.0.1", port_arg(port), "--connect-timeout=5",
                                        "-N", "-B", "-e", "SELECT 1"});
}

std::vector<std::string> datadir_client_command(std::uint16_t port) {
  // "-N" drops the column heading and "-B" the table borders, leaving the bare path; without "-r"
  // batch mode would print each backslash doubled.
  return joined(tcp_tool_prefix(true), {"--user=root", "--host=127.0.0.1", port_arg(port), "--connect-timeout=5",
                                        "-N", "-B", "-r", "-e", "SELECT @@datadir"});
}

std::vector<std::string> ping_admin_command(std::uint16_t port) {
  return joined(tcp_tool_prefix(true), {"--user=root", "--host=127.0.0.1", port_arg(port), "ping"});
}

std::vector<std::string> admin_shutdown_command(std::uint16_t port) {
  return joined(tcp_tool_prefix(true), {"--user=root", "--host=127.0.0.1", port_arg(port), "shutdown"});
}

std::vector<std::string> admin_socket_shutdown_command(const Path& socket) {
  return {"--no-defaults", "--protocol=socket", "--socket=" + socket.string(), "--user=root", "shutdown"};
}

std::vector<std::string> first_run_client_command(std::uint16_t port, const Path& socket) {
  // "--protocol" after "--port": the client takes a port given later as a
  // request for TCP.
  return {"--no-defaults", "--socket=" + socket.string(), "--user=root", port_arg(port), "--protocol=socket"};
}

std::vector<std::string> first_run_client_tcp_command(std::uint16_t port) {
  return joined(tcp_tool_prefix(false), {"--user=root", port_arg(port)});
}

std::string schema_test_query() { return "SELECT 1 FROM " + std::string(kSchemaDatabase) + ".ospos_people LIMIT 1"; }

std::vector<std::string> schema_prepare_command(std::uint16_t port) {
  return joined(tcp_tool_prefix(false), {"--user=root", port_arg(port)});
}

// An empty table still passes, as the query succeeds without rows; a missing table or database
// makes the client exit with an error.
std::vector<std::string> schema_test_command(std::uint16_t port) {
  return joined(tcp_tool_prefix(false), {"--user=root", port_arg(port), "-e", schema_test_query()});
}

// The trailing name selects the default database for the imported SQL, so that database must
// already exist; first_run_sql creates it.
std::vector<std::string> schema_import_command(std::uint16_t port) {
  return joined(tcp_tool_prefix(false), {"--user=root", port_arg(port), std::string(kSchemaDatabase)});
}

EnvList password_env(const std::string& password) { return {{"MYSQL_PWD", password}}; }

std::string sql_string_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "''";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string first_run_sql(std::string_view password) {
  const std::string pw = sql_string_literal(password);
  return "FLUSH PRIVILEGES; "
         "ALTER USER 'root'@'localhost' IDENTIFIED BY " + pw + "; "
         "DROP USER IF EXISTS 'root'@'127.0.0.1'; "
         "CREATE USER 'root'@'127.0.0.1' IDENTIFIED BY " + pw + "; "
         "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION; "
         "CREATE DATABASE IF NOT EXISTS ospos CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; "
         "FLUSH PRIVILEGES;\n";
}

// The name is 24 characters long, which counts towards kMaxSocketPath. The hash covers the path's
// text, so a relative and an absolute spelling of one directory give different names.
std::string socket_file_name(const Path& data_dir) {
  return "db-" + fnv1a64_hex(data_dir.string()) + ".sock";
}

std::vector<Path> socket_dir_candidates(const std::optional<std::string>& xdg_runtime_dir, std::uint32_t uid) {
  std::vector<Path> dirs;
  if (xdg_runtime_dir && !xdg_runtime_dir->empty() && path_from_utf8(*xdg_runtime_dir).is_absolute())
    dirs.push_back(path_from_utf8(*xdg_runtime_dir) / "kestavion");
  dirs.emplace_back("/tmp/kestavion-" + std::to_string(uid));
  return dirs;
}

std::string unique_socket_dir_prefix(std::uint32_t uid, const Path& data_dir) {
  return "kestavion-" + std::to_string(uid) + "-" + fnv1a64_hex(data_dir.string()) + "-";
}

bool is_unique_socket_dir_name(std::string_view name, std::uint32_t uid, const Path& data_dir) {
  const std::string prefix = unique_socket_dir_prefix(uid, data_dir);
  // For uid 1000 the prefix has 32 characters, so only a name of 38 passes; the substr below then
  // holds exactly the six unique ones.
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// If the absolute path cannot be had, the path is normalised as given. Normalising is purely
// textual: symbolic links stay unresolved and the directory need not exist yet.
Path full_data_dir(const Path& install_root) {
  std::error_code ec;
  Path p = std::filesystem::absolute(layout::data_dir(install_root), ec);
  if (ec) p = layout::data_dir(install_root);
  return p.lexically_normal();
}

}  // namespace kv
