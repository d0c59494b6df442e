// The support report of --diagnose: one text file with what support asks for
// first. Facts are gathered by thin readers; the report is composed by pure
// functions from them. It never holds a password, a key or session content:
// kestavion.conf appears with its values masked, and every text taken from
// the installation passes through redact() with the installation's secrets.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/disk_space.h"
#include "foundation/install_layout.h"

namespace kv {

struct PortFact {
  std::string source;  // ".kestavion_port_db", ".kestavion_ports php_port", ...
  std::uint16_t port = 0;
  bool free = false;
  std::optional<std::uint32_t> owner_pid;  // when taken and the owner can be seen
  std::string owner;                       // its program's file name, and whose it is
};

struct LogTail {
  std::string title;
  Path path;
  std::optional<std::string> text;  // none: the file does not exist or cannot be read
};

struct BackupFact {
  std::string name;
  std::uint64_t bytes = 0;
};

// One of the Install root's private entries and its permission bits (POSIX).
struct PrivateEntryFact {
  std::string name;             // "tmp/sessions"
  std::optional<unsigned> mode; // none: not there
};

struct DiagnoseFacts {
  std::string generated_at;  // "2026-01-01 12:00:00 UTC"
  std::string program_version;
  Path install_root;
  std::string php_version;
  std::string mariadb_version;
  std::string layout_check;  // "OK" or what preflight would say
  std::string instance;      // whether an instance runs
  std::optional<std::string> ports_file;
  std::vector<std::pair<std::string, bool>> markers;
  std::vector<PortFact> ports;
  std::vector<std::pair<Path, std::optional<std::uint64_t>>> free_space;
  std::vector<std::string> disk_notes;  // low_space_lines

  Path backup_folder;
  std::vector<BackupFact> backups;
  std::vector<LogTail> logs;
  std::optional<std::string> settings;  // kestavion.conf, masked
  // The private folders and files; empty where the system has access lists
  // instead of modes.
  std::vector<PrivateEntryFact> private_entries;
  // The replication facts (replication_fact_lines, or why they were not read).
  std::vector<std::string> replication;
};

// "tmp/sessions: 0700", "tmp: 0755  TOO WIDE (group or others have access)",
// "public: not there".
std::string private_entry_line(const PrivateEntryFact& e);

// kestavion.conf with each value replaced by "<set>" or "<empty>"; comment
// lines become "#" alone and lines that are not settings "<not a setting>"
// (either may hold a pasted secret).
std::string mask_settings(std::string_view conf_text);
// The last `n` lines of a text.
std::string last_lines(std::string_view text, std::size_t n);
// Every occurrence of each secret (of 4 bytes or more) replaced by "<hidden>".
std::string redact(std::string text, const std::vector<std::string>& secrets);
// The report's text.
std::string compose_report(const DiagnoseFacts& facts);
// The default report name: "kestavion-diagnose-YYYYMMDD-HHMMSS.txt" (UTC).
std::string diagnose_file_name(std::int64_t unix_seconds);

// A warning line for each disk the program writes to (the Install root's,
// the backup folder's) whose free space is low; none when all is well.
std::vector<std::string> low_space_lines(const Path& install_root, const SpaceThresholds& thresholds = {},
                                         const SpaceWatch::Reader& read = {});

// Reads everything the report shows; starts no service (only `php -v` and
// `mariadbd --version`) and changes nothing but preflight's write probes.
DiagnoseFacts gather_diagnose_facts(const Path& install_root);
// The secrets of the installation, as kestavion.conf holds them (read
// without generating anything).
std::vector<std::string> installation_secrets(const Path& install_root);
// Gathers, composes, redacts and writes the report (owner-only file); "-"
// writes to standard output. Returns where it went.
std::expected<Path, std::string> write_diagnose_report(const Path& install_root, const std::optional<Path>& out);

}  // namespace kv
