// Boolean environment flags, the LAN exposure decision, per-user folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/install_layout.h"

namespace kv {

// The flag rule on a value: trimmed, ASCII-lower-cased, one of 1/on/yes/true.
bool is_true_flag_value(std::string_view value);
bool env_flag(const std::string& name);

// LAN exposure: env KESTAVION_DISABLE_LAN, then KESTAVION_ENABLE_LAN, then the
// marker files in tmp/ of start_dir and up to four ancestors, then true.
bool lan_enabled(const Path& start_dir);

// LOCALAPPDATA, XDG_CACHE_HOME, $HOME/.cache, TEMP, TMPDIR, then ".".
Path local_data_base();
Path app_data_dir();      // <base>/Kestavion/rt
Path opcache_root();      // <base>/Kestavion/opcache

}  // namespace kv
