// Backups of the installation's databases: one consistent dump of every
// non-system database by the installation's own dump program, streamed
// through gzip into a temporary file, renamed to its final name only when
// the dump ran to its end; retention by kind and age; and loading a dump
// back, with the databases put back as they were when loading fails.
//
//   <backup folder>/
//     kestavion-20260101-120000.sql.gz                 automatic (UTC time of the dump's end)
//     kestavion-20260101-120000-manual.sql.gz          --backup-now
//     kestavion-20260101-120000-before-restore.sql.gz  the safety copy a restore takes first
//     kestavion-partial-<pid>-<tag>.tmp                a dump being written (removed when it fails)
//     anything else                                    never touched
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

enum class BackupKind { automatic, manual, safety };

// "kestavion-YYYYMMDD-HHMMSS{,-manual,-before-restore}.sql.gz" for a UTC time.
std::string backup_file_name(std::int64_t unix_seconds, BackupKind kind = BackupKind::automatic);
struct BackupName {
  std::int64_t time = 0;
  BackupKind kind = BackupKind::automatic;
};
// What a backup's name says; nullopt for every name not of the pattern (a
// valid date and time, exactly as backup_file_name writes it).
std::optional<BackupName> parse_backup_name(std::string_view name);
// The time alone.
std::optional<std::int64_t> parse_backup_file_name(std::string_view name);
// "kestavion-partial-{pid}-{tag}.tmp" and back (the pid of its writer).
std::string partial_file_name(std::uint32_t pid, std::string_view tag);
std::optional<std::uint32_t> parse_partial_file_name(std::string_view name);

// Retention, like the keep-within/daily/weekly/monthly rules of well-known
// backup tools. Automatic and manual backups: every one younger than
// `keep_all`; then of the rest the newest of each of the `daily` most recent
// days that have a backup, likewise of `weekly` weeks (ISO weeks, Monday
// first) and `monthly` months; days, weeks and months in UTC, as the names
// are. Safety copies: kept while younger than `safety`. A backup dated in the
// future (a clock set back) is kept. The newest backup of all and the newest
// automatic or manual one are never deleted, nor any name not of ours.
struct RetentionPolicy {
  std::chrono::hours keep_all{24};
  unsigned daily = 7;
  unsigned weekly = 4;
  unsigned monthly = 12;
  std::chrono::hours safety{30 * 24};
};
RetentionPolicy retention_policy(const BackupSettings& settings);
// Which of the names in a folder retention deletes (a pure rule).
std::vector<std::string> backups_to_delete(const std::vector<std::string>& names, std::int64_t now,
                                           const RetentionPolicy& policy);
// The good backups among `names`, newest first.
std::vector<std::string> good_backups_newest_first(const std::vector<std::string>& names);
// Whether an automatic backup is due: none exists, or the newest is
// `interval` old (a newest one in the future counts as due too: a clock set
// back). interval 0: never.
bool backup_due(std::optional<std::int64_t> newest, std::int64_t now, std::chrono::seconds interval);

// The folder: `backup_dir` when set (relative: below the Install root), else
// "{base}/Kestavion/backups/{installation_key}" below the per-user data
// folder (local_data_home: kept, never a cache), beside (never inside) this
// installation's App-data folder, which every stop removes.
Path backup_folder(const Path& install_root, const BackupSettings& settings, const Path& data_base);

// Backups that earlier versions kept below the cache folder
// ("{cache base}/Kestavion/backups/{key}") move to `folder`, once: each file
// whose name is ours is renamed (or copied, then removed, across file
// systems); a name that already exists in `folder` is never overwritten (that
// file stays where it was). The old folder is removed when it is left empty.
struct BackupMove {
  std::vector<Path> moved;   // their new places
  std::vector<Path> left;    // not moved (a name taken, or an error)
};
BackupMove move_old_backups(const Path& old_folder, const Path& folder);
// The installation's backup folder (below local_data_home unless
// `backup_dir` is set), with the backups of the old place (below
// local_data_base) moved into it; each move and each file left behind is
// written to the Server log.
Path prepare_backup_folder(const Path& install_root, const BackupSettings& settings);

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
// The client that loads a dump from its standard input; it never sends a
// file of this machine to the server ("--local-infile=0").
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
  BackupKind kind = BackupKind::automatic;
  RetentionPolicy retention;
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
  std::vector<std::string> databases;  // what it holds
  std::uint64_t dump_bytes = 0;    // SQL text
  std::uint64_t file_bytes = 0;    // compressed
  std::vector<Path> pruned;        // deleted by retention
};

// One backup. The partial file is removed whenever no good backup results.
// A stop ends the dump program at once.
std::expected<BackupDone, BackupFailure> make_backup(const BackupJob& job, std::stop_token stop = {});
// Deletes what retention says in `folder`; returns what it deleted.
std::vector<Path> apply_retention(const Path& folder, const RetentionPolicy& policy, std::int64_t now);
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
  // Whether ospos.ospos_people must be readable afterwards (not when
  // databases are put back as they were, whatever they held).
  bool check_schema = true;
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
// ospos.ospos_people can be read (check_schema). Does not check the file first: see
// check_dump_file.
std::expected<void, LoadFailure> load_dump(const LoadJob& job, std::stop_token stop = {});

// --- restoring ---------------------------------------------------------------------------

// A restore: the file is checked whole first (nothing changes when it is
// refused), then a safety backup of the current databases is made (no
// retention yet: the file being restored may be an old backup in the same
// folder), then the file is loaded and checked; retention runs at the end.
// When loading fails or is stopped, the databases are put back from the
// safety backup: databases the failed load made are dropped, then the safety
// backup is loaded (this part is never cut short by `stop`: it is what leaves
// the databases whole).
struct RestoreFailure {
  std::optional<DumpFileProblem> refused;    // the file check failed: nothing changed
  std::optional<BackupFailure> safety;       // the safety backup failed: nothing changed
  std::optional<LoadFailure> load;           // loading failed after the safety backup
  std::optional<Path> safety_file;           // where the safety backup went, when made
  bool put_back = false;                     // the databases are as they were (from safety_file)
  std::optional<LoadFailure> put_back_failure;  // putting them back failed too
};
struct RestoreDone {
  Path safety_file;
};
std::expected<RestoreDone, RestoreFailure> restore_backup(const BackupJob& safety, const Path& file,
                                                          const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                                          std::stop_token stop = {});
// Puts the databases back from a backup after a failed load: every user
// database not in `databases` is dropped, then the backup is loaded.
std::expected<void, LoadFailure> put_back_databases(const BackupJob& job, const Path& backup,
                                                    const std::vector<std::string>& databases);
// "DROP DATABASE `name`" (backquotes in the name doubled).
std::string drop_database_sql(std::string_view name);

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
