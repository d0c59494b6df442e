// Boolean environment flags, the LAN exposure decision, per-user folders.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/install_layout.h"
#include "platform/os.h"

namespace kv {

// The flag rule on a value: trimmed, ASCII-lower-cased, one of 1/on/yes/true.
bool is_true_flag_value(std::string_view value);
bool env_flag(const std::string& name);

// LAN exposure: env KESTAVION_DISABLE_LAN, then KESTAVION_ENABLE_LAN, then the
// marker files in tmp/ of start_dir and up to four ancestors, then true.
bool lan_enabled(const Path& start_dir);
// (Whether the services really face the LAN, the firewall counted too:
// lan_exposed in foundation/firewall.h.)

// The places the per-user area may begin, by the environment alone, without
// the safety checks below: the first that is set. Windows: LOCALAPPDATA,
// TEMP, then "."; POSIX: LOCALAPPDATA, XDG_CACHE_HOME, $HOME/.cache, then
// ".". `env` reads one variable as UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
Path local_data_base_for(platform::OsFamily os, EnvLookup env);
// The top of this user's per-user area: the first of those places that is
// safe to use (see user_folders.h); on POSIX then a private folder the
// program makes in the system's temporary folder; then ".".
Path local_data_base();
// The same; the places passed over are written to this installation's log
// (once per start each).
Path local_data_base(const Path& install_root);
// The per-user folder for what must be kept (backups), never a cache that
// cleaners empty: LOCALAPPDATA when set (Windows keeps it there), else
// XDG_DATA_HOME (an absolute path), else $HOME/.local/share, else
// local_data_base().
Path local_data_home();

// Per-user folders below <base>/Kestavion. What belongs to one installation
// lives in a folder of its own, named by installation_key, so installations
// of one user never touch each other's files:
//
//   <base>/Kestavion/<key>/          app_data_dir: this run's decrypted files,
//       rt/                            the Runtime app tree (when no RAM disk holds it)
//       opcache/<tag>/                 its compiled scripts
//                                    deleted whole at every stop
//   <base>/Kestavion/opcache/<key>/  opcache_root: the plain application's
//       <tag>/                         compiled scripts, kept from run to run
//   <home>/Kestavion/backups/<key>/  the shop's database backups, kept (below
//                                    local_data_home, not the cache base)
//   <base>/Kestavion/webview/        shared by every installation

// 16 hex digits naming the Install root (FNV-1a of its normal path, without
// a trailing separator). On Windows paths are compared as Windows does: '/'
// and '\\' alike, ASCII letters without regard to case.
std::string installation_key(const Path& install_root, platform::OsFamily os = platform::this_os());
Path app_data_dir(const Path& install_root);
// Where the Runtime app tree goes when no RAM disk can hold it.
Path app_data_tree_dir(const Path& install_root);  // app_data_dir / "rt"
Path opcache_root(const Path& install_root);
// A decrypted tree's compiled scripts live beside it (on the same RAM disk,
// or in the same App-data directory) and go with it: the folder "opcache"
// next to the tree's folder.
Path opcache_root_beside(const Path& runtime_tree_dir);

}  // namespace kv
