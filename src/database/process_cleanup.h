// The end of the services' life: the exit-time shutdown and the removal of
// this installation's left-over MariaDB servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/child_process.h"
#include "foundation/install_layout.h"
#include "foundation/installation.h"
#include "foundation/server_state.h"
#include "platform/os.h"
#include "platform/process.h"

namespace kv {

// A process-id file of the data directory: a name of at least four
// characters ending in ".pid" (exact case).
bool is_pid_file_name(std::string_view name);
// The process id a .pid file holds: decimal digits, white space around them.
std::optional<std::uint32_t> parse_pid_file(std::string_view text);

// What marks a MariaDB server as this installation's own.
struct InstallationServers {
  std::vector<Path> programs;   // its server programs (absolute; as named and with their folder resolved)
  std::vector<Path> data_dirs;  // its data directory (absolute; as named and resolved)
  std::vector<std::uint32_t> pid_file_pids;  // ids named by the .pid files of its data directory
};

// The rules below compare paths and program names as the system `os` does:
// on Windows without regard to the case of ASCII letters, '/' and '\' alike.

// A MariaDB server process: its program or its first argument is named
// mariadbd or mysqld (with ".exe" on Windows).
bool is_mariadb_server(const platform::ProcessInfo& p, platform::OsFamily os = platform::this_os());
// The data directory a command line names ("--datadir=X" or "--datadir X",
// the last one counting), if any.
std::optional<std::string> datadir_argument(const std::vector<std::string>& args);

// Whether a process is one of this installation's MariaDB servers: a server
// started from this installation's server program, or naming its data
// directory on its command line, or named by one of its .pid files. A server
// whose command line names another data directory is never this
// installation's, whatever a (possibly stale) .pid file says. `resolve` turns
// an absolute path into its real path (links followed); empty: lexical only.
bool belongs_to_installation(const platform::ProcessInfo& p, const InstallationServers& ours,
                             const std::function<Path(const Path&)>& resolve = {},
                             platform::OsFamily os = platform::this_os());

// A path as the system resolves it: links followed, and on Windows its final
// path (long names for short 8.3 ones, the network path of a mapped drive),
// the same resolution the installation lock uses; the path itself when it
// cannot be resolved. The rules above get it as `resolve`.
Path resolved(const Path& p);

// Collects the above for an Install root (reads the .pid files).
InstallationServers installation_servers(const Path& install_root);

struct CleanupOptions {
  std::chrono::milliseconds gone_wait{1500};  // longest wait for the killed servers to be gone
  std::chrono::milliseconds poll{50};
};

// Ends this installation's MariaDB servers, waits until they are gone (at
// most gone_wait) and deletes the .pid files of its data directory. Every
// step ignores its failure. Returns how many servers it ended.
std::size_t kill_stale_mariadb(const Path& install_root, const CleanupOptions& options = {});

// What marks a PHP server as this installation's own: its PHP program (as
// named, and with its folder resolved) or a document root of the
// installation (the plain app/public, or a Runtime app tree's).
struct InstallationPhp {
  std::vector<Path> programs;
  std::vector<Path> document_roots;
};
bool is_php_program(const platform::ProcessInfo& p, platform::OsFamily os = platform::this_os());
// The folder after "-t", if any.
std::optional<std::string> docroot_argument(const std::vector<std::string>& args);
bool php_belongs_to_installation(const platform::ProcessInfo& p, const InstallationPhp& ours,
                                 const std::function<Path(const Path&)>& resolve = {},
                                 platform::OsFamily os = platform::this_os());
InstallationPhp installation_php(const Path& install_root, const std::vector<Path>& extra_document_roots = {});
// Ends this installation's PHP servers left by a supervisor that was killed
// (they would keep serving, the database password in their environment, and
// may sit on the port the next start wants). Returns how many are left.
std::size_t kill_stale_php(const Path& install_root, const std::vector<Path>& extra_document_roots = {},
                           const CleanupOptions& options = {});

struct ShutdownOptions {
  std::chrono::milliseconds db_exit_wait{2000};  // for MariaDB to end after the shutdown request
};

struct ShutdownOutcome {
  bool asked_db = false;                  // the admin tool was run
  bool db_ended_on_its_own = false;       // it exited before it had to be killed
  std::optional<ExitCode> db_exit_code;   // its exit status, when it could be read
};

// The exit-time stop, on the locked record: asks MariaDB to shut down (and
// waits for it to end, at most db_exit_wait), kills what still runs of both
// children, deletes the Ports file and this installation's App-data directory
// (never another installation's), and leaves both children absent. Every step
// ignores its failure.
ShutdownOutcome shutdown_services(ServerRecord& record, const Installation& inst, const ShutdownOptions& options = {});

// PHP alone, for a till that must stop taking sales while its database
// stays up: the PHP child ended, the Ports file (which names its port) and
// this run's App-data directory (its decrypted application) removed; the
// database child is left as it is.
void stop_php_service(ServerRecord& record);

// Removes this installation's socket folders of unique names in /tmp (see
// unique_socket_dir_prefix): only real folders of this user that no one
// else can enter. Run only while no server of the installation runs.
// Returns how many were removed.
std::size_t remove_unique_socket_dirs(const Path& data_dir);

}  // namespace kv
