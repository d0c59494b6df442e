// Installation settings: kestavion.conf in the Install root.
//   name = value lines, '#' comments; keys db_root_password, bundle_key and
//   the plain settings read by other parts (see InstallSettings::values).
// Secret values are never logged, echoed or put on a command line.
//
// The file is read once per start. A file that exists but cannot be read is
// an error and is never written. A missing password is generated, stored by
// replacing the file atomically with every other line kept, and read back:
// a password is handed out only once it is on disk.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/install_layout.h"

namespace kv {

using BundleKey = std::array<std::uint8_t, 32>;

struct InstallSettings {
  std::string db_root_password;
  std::optional<BundleKey> bundle_key;
  // Every other setting of the file, by name (the two secrets excepted).
  std::map<std::string, std::string> values;
};

// Automatic backups of the installation's databases (plain settings).
//   backup_interval_hours = 24   hours between automatic backups; 0 turns them off
//   backup_dir = <folder>        where they go (relative: to the Install root)
// Retention (see backups_to_delete):
//   backup_keep_hours = 24       every backup this recent is kept
//   backup_keep_daily = 7        then the newest of each of this many days,
//   backup_keep_weekly = 4       weeks
//   backup_keep_monthly = 12     and months that have backups
//   backup_keep_safety_days = 30 copies taken before a restore are kept this long
struct BackupSettings {
  unsigned interval_hours = 24;
  unsigned keep_hours = 24;
  unsigned keep_daily = 7;
  unsigned keep_weekly = 4;
  unsigned keep_monthly = 12;
  unsigned keep_safety_days = 30;
  std::optional<Path> dir;  // none: this installation's folder below the per-user data folder
};
// Reads them from InstallSettings::values; a malformed one keeps its
// default and adds a problem line (naming the setting, never echoing a value).
BackupSettings backup_settings_from(const std::map<std::string, std::string>& values,
                                    std::vector<std::string>* problems = nullptr);

struct ParsedSettings {
  std::map<std::string, std::string> values;
  std::size_t malformed_count = 0;
  std::vector<std::size_t> first_malformed_lines;  // 1-based, at most kMalformedLinesNamed
};
inline constexpr std::size_t kMalformedLinesNamed = 5;
ParsedSettings parse_settings_text(std::string_view text);
// 64 hex digits -> 32 bytes.
std::optional<BundleKey> parse_bundle_key(std::string_view hex);
// 23 letters and digits from the CSPRNG; empty when no random bytes can be had.
std::string generate_password();
// The text with the lines setting `key` replaced by one "key = value" line
// at the end; every other line (comments, blank lines, other settings) kept
// as it was. Empty `text`: a new file with its heading comment.
std::string settings_text_with(std::string_view text, std::string_view key, std::string_view value);
// settings_text_with(text, "db_root_password", password).
std::string settings_text_with_password(std::string_view text, std::string_view password);
// The one Server log line about malformed lines (empty when there are none).
std::string malformed_settings_message(const ParsedSettings& parsed);

enum class SettingsError {
  unreadable,      // the file exists but cannot be read
  not_stored,      // a generated password could not be written (or read back)
  no_random,       // no random bytes for a password
};
struct SettingsFailure {
  SettingsError kind = SettingsError::unreadable;
  Path file;
  std::string detail;  // the system's text
};
// What the user is told (the start fails in preflight with it).
std::string settings_failure_message(const SettingsFailure& f);

// Reads the settings as they are; never writes. A missing file gives empty
// settings. Problems with single values are logged (without values).
std::expected<InstallSettings, SettingsFailure> read_install_settings(const Path& install_root);

// Reads the settings and, when db_root_password is missing or empty,
// generates one, stores it and reads it back.
std::expected<InstallSettings, SettingsFailure> load_install_settings(const Path& install_root);

}  // namespace kv
