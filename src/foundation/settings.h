// Installation settings: kestavion.conf in the Install root.
//   name = value lines, '#' comments; keys db_root_password, bundle_key.
// Values are secrets: never logged, echoed or put on a command line.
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

// Automatic backups of the installation's databases.
//   backup_interval_hours = 24   hours between automatic backups; 0 turns them off
//   backup_keep = 14             good backups kept (at least 1)
//   backup_dir = <folder>        where they go (relative: to the Install root)
struct BackupSettings {
  unsigned interval_hours = 24;
  unsigned keep = 14;
  std::optional<Path> dir;  // none: this installation's folder below the App-data base
};
// Reads the three values; a malformed one keeps its default and adds a
// problem line (naming the setting, never echoing a value).
BackupSettings backup_settings_from(const std::map<std::string, std::string>& values,
                                    std::vector<std::string>* problems = nullptr);

struct InstallSettings {
  std::string db_root_password;
  std::optional<BundleKey> bundle_key;
  BackupSettings backup;
};

struct ParsedSettings {
  std::map<std::string, std::string> values;
  std::vector<int> malformed_lines;  // 1-based line numbers
};
ParsedSettings parse_settings_text(std::string_view text);
// 64 hex digits -> 32 bytes.
std::optional<BundleKey> parse_bundle_key(std::string_view hex);
// 23 letters and digits from the CSPRNG.
std::string generate_password();

// Reads the settings; generates and stores db_root_password when missing.
// Problems are written to the Server log (without values); never fails.
InstallSettings load_install_settings(const Path& install_root);

}  // namespace kv

namespace kv {
// The root password of the installation's MariaDB (loads the settings).
std::string root_password(const Path& install_root);
}  // namespace kv
