// Preparing the installation folder for a run, and the splash language.
#pragma once

#include <string>
#include <string_view>

#include "foundation/install_layout.h"

namespace kv {

// Whether the application cache sweep deletes an entry of this name.
bool is_stale_cache_entry(std::string_view name);
// Folders, cache sweep, readiness marker, splash page. Never fails.
void prepare_install_tree(const Path& install_root);

// The language rule on the file's bytes: "ar", "fr" or "en".
std::string splash_language_from(std::string_view file_bytes);
std::string read_splash_language(const Path& install_root);

}  // namespace kv
