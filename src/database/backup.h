// Backups of the installation's databases: one consistent dump of every
// non-system database by the installation's own dump program, streamed
// through gzip into a temporary file, renamed to its final name only when
// the dump ran to its end; retention; and loading a dump back.
//
//   <backup folder>/
//     kestavion-20260101-120000.sql.gz      good backups (UTC time of the dump's end)
//     kestavion-partial-<pid>-<tag>.tmp     a dump being written (removed when it fails)
//     anything else                         never touched
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "database/dump_file.h"
#include "database/mariadb_commands.h"
#include "foundation/child_processes.h"
#include "foundation/install_layout.h"
#include "foundation/settings.h"

namespace kv {

// --- names and retention (pure) --------------------------------------------------

// "kestavion-YYYYMMDD-HHMMSS.sql.gz" for a UTC time.
std::string backup_file_name(std::int64_t unix_seconds);
// The time a backup's name gives; nullopt for every name not of that pattern
// (a valid date and time, exactly as backup_file_name writes it).
std::optional<std::int64_t> parse_backup_file_name(std::string_view name);
// "kestavion-partial-{pid}-{tag}.tmp" and back (the pid of its writer).
std::string partial_file_name(std::uint32_t pid, std::string_view tag);
std::optional<std::uint32_t> parse_partial_file_name(std::string_view name);

// Which of the names in a folder retention deletes: of the names that are
// good backups, all but the newest `keep` (at least one is always kept);
// every other name is never listed.
std::vector<std::string> backups_to_delete(const std::vector<std::string>& names, unsigned keep);
// The good backups among `names`, newest first.
std::vector<std::string> good_backups_newest_first(const std::vector<std::string>& names);
// Whether an automatic backup is due: none exists, or the newest is
// `interval` old (a newest one in the future counts as due too: a clock set
// back). interval 0: never.
bool backup_due(std::optional<std::int64_t> newest, std::int64_t now, std::chrono::seconds interval);

// The folder: `backup_dir` when set (relative: below the Install root), else
// "{base}/Kestavion/backups/{installation_key}", beside (never inside) this
// installation's App-data folder, which every stop removes.
Path backup_folder(const Path& install_root, const BackupSettings& settings, const Path& local_data_base);

// --- command lines (pure) ----------------------------------------------------------

inline constexpr std::string_view kListDatabasesQuery = "SHOW DATABASES";
std::vector<std::string> list_databases_command(std::uint16_t port);
// The databases of SHOW DATABASES output (one name a line) less the system
// ones (information_schema, performance_schema, mysql, sys).
std::vector<std::string> user_databases(std::string_view show_databases_output);
// "--no-defaults", "--user=root", "--host=127.0.0.1", "--port={}",
// "--single-transaction", "--routines", "--triggers", "--events",
// "--hex-blob", "--add-drop-database", "--max-allowed-packet=64M",
// "--databases", then each database.
std::vector<std::string> dump_command(std::uint16_t port, const std::vector<std::string>& databases);
// The client that loads a dump from its standard input.
std::vector<std::string> load_command(std::uint16_t port);
// The dump program: mariadb-dump, else mysqldump, in mariadb/bin.
std::pair<std::string, std::string> dump_tool_names();
std::optional<Path> find_dump_tool(const Path& install_root);

// --- making a backup -----------------------------------------------------------------

struct BackupJob {
  Path install_root;
  std::uint16_t port = 0;  // the running server's
  std::string password;
  Path folder;
  unsigned keep = 14;
  bool prune = true;  // apply retention after a good backup
  bool low_priority = true;
  // The time the finished file is named after (tests fix it).
  std::function<std::int64_t()> clock;
};

enum class BackupError {
  no_dump_tool,     // neither dump program in mariadb/bin
  no_client,        // no client to list the databases with
  folder_unusable,  // the folder cannot be made or written
  list_failed,      // the list of databases could not be had
  nothing_to_dump,  // no database but the system's
  dump_failed,      // the dump program failed (exit status, or no completion line)
  write_failed,     // the file could not be written
  stopped,          // a stop was requested
};
struct BackupFailure {
  BackupError error;
  std::string detail;  // the system's or the tool's words, when there are any
};
struct BackupDone {
  Path file;
  std::uint64_t dump_bytes = 0;    // SQL text
  std::uint64_t file_bytes = 0;    // compressed
  std::vector<Path> pruned;        // deleted by retention
};

// One backup. The partial file is removed whenever no good backup results.
// A stop ends the dump program at once.
std::expected<BackupDone, BackupFailure> make_backup(const BackupJob& job, std::stop_token stop = {});
// Deletes what retention says in `folder`; returns what it deleted.
std::vector<Path> apply_retention(const Path& folder, unsigned keep);
// Removes partial files of writers that no longer run.
void remove_stale_partials(const Path& folder);
// The folder's good backups, newest first (full paths).
std::vector<Path> list_backups(const Path& folder);

// --- loading a dump ------------------------------------------------------------------

struct LoadJob {
  Path install_root;
  std::uint16_t port = 0;
  std::string password;
  Path file;
  // Progress of the file read so far (bytes of the file, file size).
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};
enum class LoadError {
  bad_file,       // check_dump_file refused it (nothing was changed)
  no_client,
  launch_failed,
  load_failed,    // the client stopped on an error (the database may be half loaded)
  read_failed,    // the file could not be read to its end while loading
  not_readable,   // loaded, but ospos.ospos_people cannot be read
  stopped,
};
struct LoadFailure {
  LoadError error;
  std::string detail;
  std::optional<DumpFileProblem> file_problem;
};
// Streams the file into the client (the sandbox line first), then checks that
// ospos.ospos_people can be read. Does not check the file first: see
// check_dump_file.
std::expected<void, LoadFailure> load_dump(const LoadJob& job, std::stop_token stop = {});

// --- restoring ---------------------------------------------------------------------------

// A restore: the file is checked whole first (nothing changes when it is
// refused), then a safety backup of the current databases is made (no
// retention yet: the file being restored may be an old backup in the same
// folder), then the file is loaded and checked; retention runs at the end.
struct RestoreFailure {
  std::optional<DumpFileProblem> refused;    // the file check failed: nothing changed
  std::optional<BackupFailure> safety;       // the safety backup failed: nothing changed
  std::optional<LoadFailure> load;           // loading failed after the safety backup
  std::optional<Path> safety_file;           // where the safety backup went, when made
};
struct RestoreDone {
  Path safety_file;
};
std::expected<RestoreDone, RestoreFailure> restore_backup(const BackupJob& safety, const Path& file,
                                                          const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                                          std::stop_token stop = {});

// --- texts ----------------------------------------------------------------------------

namespace backupmsg {
std::string describe(const BackupFailure& f);
std::string describe(const LoadFailure& f);
std::string describe(const RestoreFailure& f);
// "[backup] written {file} ({size})"
std::string written(const BackupDone& done);
// "[backup] FAILED: {why} — retried at the next interval"
std::string failed(const BackupFailure& f);
// "1.2 MB"
std::string human_size(std::uint64_t bytes);
}  // namespace backupmsg

}  // namespace kv
