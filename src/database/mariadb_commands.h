// The command lines, environment and SQL text given to the MariaDB programs.
//
// Every list is the documented one, argument for argument and in its order.
// The platform's own arguments go in front of it: MariaDB on POSIX otherwise
// reads the system-wide option files and uses the system server's socket, and
// both must never mix with this installation's server. The server's error log
// goes behind the documented list on Windows, where the later of "--console"
// and "--log-error" decides where the server writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/replication.h"
#include "foundation/install_layout.h"
#include "platform/os.h"

namespace kv {

enum class ServerRole { temporary, verification, production };

// Facts of the running platform that shape a server's command line.
struct ServerPlatform {
  std::optional<Path> socket;  // the server's local socket, when the platform has one
  bool as_root = false;        // the supervisor runs as the superuser
  // A temporary-files folder of this installation alone. MariaDB deletes
  // every "#sql" file it finds in its temporary folder when it starts, so two
  // servers sharing one (the system's /tmp) break each other's work.
  std::optional<Path> tmpdir;
  // Where the server writes its own messages (its console output is
  // discarded): what support reads when MariaDB does not start.
  std::optional<Path> error_log;
  platform::OsFamily os = platform::this_os();
};
// The server's error log: "mariadb.err" in the data directory.
Path server_error_log(const Path& data_dir);

// The installation's own temporary folder for MariaDB: "tmp" beside the data
// directory.
Path server_tmp_dir(const Path& data_dir);
// The one folder SQL may read files from or write them to
// (LOAD DATA INFILE, SELECT ... INTO OUTFILE, LOAD_FILE): "secure" beside the
// data directory, empty and for its owner only. Every server gets
// "--secure-file-priv={}" with it as its last argument, so a restored dump or
// an injection in the application never reads or writes the user's files.
Path server_secure_file_dir(const Path& data_dir);

// The documented arguments of one server role.
std::vector<std::string> server_role_args(ServerRole role, std::uint16_t port, const Path& data_dir);
// The platform's own front arguments: "--no-defaults" first, then
// "--socket={}", then "--tmpdir={}", then (POSIX) "--log-error={}", then
// "--user=root" when running as root.
std::vector<std::string> server_platform_args(const ServerPlatform& platform);
// The platform's arguments behind the documented list: on Windows
// "--log-error={}", which takes effect only after "--console" (the later of
// the two wins there; before it, the messages go to the discarded console).
std::vector<std::string> server_trailing_args(const ServerPlatform& platform);
// All of them: front arguments, the documented list, trailing arguments, then
// "--secure-file-priv={}" last. A
// temporary server (no grant checks) on a platform with a private socket also
// gets "--skip-networking": it is then reachable only through that socket,
// never by another local user over TCP. A production server of a main with a
// paired standby (`main`) gets the documented list as with_main_replication
// changes it; the temporary and verification servers never do. A standby's
// production server (`standby`) gets it as with_standby_replication changes
// it (a till is one or the other: `main` goes first).
std::vector<std::string> server_command(ServerRole role, std::uint16_t port, const Path& data_dir,
                                        const ServerPlatform& platform,
                                        const std::optional<MainReplication>& main = std::nullopt,
                                        const std::optional<StandbyReplication>& standby = std::nullopt);
// Whether the temporary server runs on the private socket alone.
bool temporary_server_socket_only(const ServerPlatform& platform);

// The data-directory installer: "--no-defaults", "--skip-test-db" (no test
// database, hence no anonymous accounts), "--auth-root-socket-user=root" (no
// account named after the user who runs it), "--tmpdir={}" when given, then
// "--datadir={}". The Windows installer is another program with an option list
// of its own: it fails on any option it does not know, so there it gets
// "--datadir={}" alone.
std::vector<std::string> installer_command(const Path& data_dir, const std::optional<Path>& tmpdir = std::nullopt,
                                           platform::OsFamily os = platform::this_os());

// Client and admin runs. The password never appears here: it travels in the
// child's environment (password_env). Each list starts with "--no-defaults";
// a list that names no host gets "--host=127.0.0.1" too, so that a MYSQL_HOST
// in the environment cannot send the run elsewhere.
std::vector<std::string> ping_client_command(std::uint16_t port);
std::vector<std::string> ping_admin_command(std::uint16_t port);
// Asks the server on the port which data directory it serves
// ("SELECT @@datadir", the answer unescaped: Windows paths keep their
// backslashes).
std::vector<std::string> datadir_client_command(std::uint16_t port);
// Stops a server: the temporary and verification servers and the exit-time
// shutdown use the same list ("--user=root", "--host=127.0.0.1", "--port={}",
// "shutdown").
std::vector<std::string> admin_shutdown_command(std::uint16_t port);
// The same through the server's local socket.
std::vector<std::string> admin_socket_shutdown_command(const Path& socket);
// The first-run SQL run ("--user=root", "--port={}"; the SQL comes on standard
// input). It carries the new password in clear text, so it goes only through
// the temporary server's own socket, never to whatever listens on the port.
std::vector<std::string> first_run_client_command(std::uint16_t port, const Path& socket);
// The same where the server has no private socket (Windows): over TCP to
// 127.0.0.1 ("--user=root", "--port={}"), while the temporary server listens
// on the loopback address only.
std::vector<std::string> first_run_client_tcp_command(std::uint16_t port);

inline constexpr std::string_view kSchemaDatabase = "ospos";
// "SELECT 1 FROM ospos.ospos_people LIMIT 1"
std::string schema_test_query();
// Schema runs: the preparation script, the initialisation test, the imports.
std::vector<std::string> schema_prepare_command(std::uint16_t port);
std::vector<std::string> schema_test_command(std::uint16_t port);
std::vector<std::string> schema_import_command(std::uint16_t port);

using EnvList = std::vector<std::pair<std::string, std::string>>;
// The password as the tools read it: MYSQL_PWD in that one child's environment.
EnvList password_env(const std::string& password);

// A single-quoted SQL string literal; quotes doubled, backslashes escaped.
std::string sql_string_literal(std::string_view text);
// The seven first-run statements, separated by semicolons.
std::string first_run_sql(std::string_view password);

// --- the server's socket -----------------------------------------------------

// Longest socket path the system accepts (sun_path less its terminator).
inline constexpr std::size_t kMaxSocketPath = 107;
// "db-{16 hex digits}.sock": a hash of the data directory, so that servers of
// different installations never share a socket.
std::string socket_file_name(const Path& data_dir);
// Folders for the socket, best first: "$XDG_RUNTIME_DIR/kestavion" when that
// variable holds an absolute path, then "/tmp/kestavion-{uid}".
std::vector<Path> socket_dir_candidates(const std::optional<std::string>& xdg_runtime_dir, std::uint32_t uid);
// When someone else holds those: a new folder of a unique name made in /tmp,
// "/tmp/kestavion-{uid}-{16 hex digits naming the data directory}-XXXXXX", so
// that the installation finds its own leftovers again. This is the part
// before the six unique characters.
std::string unique_socket_dir_prefix(std::uint32_t uid, const Path& data_dir);
// Whether a name in /tmp is such a folder of this installation.
bool is_unique_socket_dir_name(std::string_view name, std::uint32_t uid, const Path& data_dir);

// The data directory as the server is told it: absolute, lexically normal.
Path full_data_dir(const Path& install_root);

}  // namespace kv
