// The Install root (the executable's folder) and the fixed paths below it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace kv {

using Path = std::filesystem::path;

// A path from UTF-8 text (see platform/paths.h): every path made from text
// goes through here.
inline Path path_from_utf8(std::string_view text) { return platform::path_from_utf8(text); }

// The folder that holds the running executable; "." when that is unknown.
Path resolve_install_root();
// The rule itself: the parent of `exe`, or "." when there is none.
Path install_root_from_exe(const std::optional<Path>& exe);

namespace layout {
// Program names carry the platform's executable suffix (".exe" on Windows).
Path php_program(const Path& root);            // php/php(.exe)
Path mariadb_bin(const Path& root);            // mariadb/bin
Path mariadb_dir(const Path& root);            // mariadb
Path data_dir(const Path& root);               // mariadb/data
Path schema_marker(const Path& root);          // mariadb/data/.kv_schema_ok
Path data_write_probe(const Path& root);       // mariadb/data/.kv_write_probe
Path password_marker(const Path& root);        // mariadb/data/.kestavion_pw_ok
Path install_pending_marker(const Path& root); // mariadb/.kv_install_pending
Path app_dir(const Path& root);                // app
Path app_index(const Path& root);              // app/public/index.php
Path tmp_dir(const Path& root);                // tmp
Path sessions_dir(const Path& root);           // tmp/sessions
Path splash_file(const Path& root);            // tmp/splash.html
Path language_file(const Path& root);          // tmp/kestavion_lang
Path server_log(const Path& root);             // tmp/kestavion_server.log
Path tmp_write_probe(const Path& root);        // tmp/.kv_write_probe
Path php_error_log(const Path& root);          // tmp/php_errors.log
Path readiness_marker(const Path& root);       // public/.kv_ready
Path ports_file(const Path& root);             // .kestavion_ports
Path settings_file(const Path& root);          // kestavion.conf
Path scripts_dir(const Path& root);            // data
Path app_bundle(const Path& root);             // app_bundle.kvpk
Path replication_dir(const Path& root);        // replication (owner-only: the standby link's keys and state)
}  // namespace layout

// The whole text of a file of the installation; nullopt when it is not
// there or cannot be read.
std::optional<std::string> read_text_if_present(const Path& file);

}  // namespace kv
