#include "foundation/install_layout.h"

#include "platform/paths.h"

#include "platform/system.h"

namespace kv {

Path install_root_from_exe(const std::optional<Path>& exe) {
  if (!exe || exe->empty()) return Path(".");
  Path parent = exe->parent_path();
  // A bare "kestavion" has no parent and "/srv/shop/" has no file name; both fall back to the
  // current folder. "/srv/shop/kestavion" gives "/srv/shop".
  if (parent.empty() || !exe->has_filename()) return Path(".");
  return parent;
}

Path resolve_install_root() {
  auto exe = platform::executable_path();
  return install_root_from_exe(exe ? std::optional<Path>(*exe) : std::nullopt);
}

namespace layout {

Path php_program(const Path& root) { return root / "php" / ("php" + std::string(platform::kExecutableSuffix)); }
Path mariadb_dir(const Path& root) { return root / "mariadb"; }
Path mariadb_bin(const Path& root) { return root / "mariadb" / "bin"; }
Path data_dir(const Path& root) { return root / "mariadb" / "data"; }
// Kept inside the data folder, so the marker disappears together with the database it describes.
Path schema_marker(const Path& root) { return data_dir(root) / ".kv_schema_ok"; }
Path data_write_probe(const Path& root) { return data_dir(root) / ".kv_write_probe"; }
Path password_marker(const Path& root) { return data_dir(root) / ".kestavion_pw_ok"; }
// Sits beside the data folder and not in it, so emptying or replacing that folder leaves this
// marker alone.
Path install_pending_marker(const Path& root) { return mariadb_dir(root) / ".kv_install_pending"; }
Path app_dir(const Path& root) { return root / "app"; }
Path app_index(const Path& root) { return root / "app" / "public" / "index.php"; }
Path tmp_dir(const Path& root) { return root / "tmp"; }
Path sessions_dir(const Path& root) { return root / "tmp" / "sessions"; }
Path splash_file(const Path& root) { return root / "tmp" / "splash.html"; }
Path language_file(const Path& root) { return root / "tmp" / "kestavion_lang"; }
Path server_log(const Path& root) { return root / "tmp" / "kestavion_server.log"; }
Path tmp_write_probe(const Path& root) { return root / "tmp" / ".kv_write_probe"; }
Path php_error_log(const Path& root) { return root / "tmp" / "php_errors.log"; }
// This "public" is directly under the root, unlike the one under "app" that holds index.php.
Path readiness_marker(const Path& root) { return root / "public" / ".kv_ready"; }
Path ports_file(const Path& root) { return root / ".kestavion_ports"; }
Path settings_file(const Path& root) { return root / "kestavion.conf"; }
// Not the database's folder, which is "mariadb/data".
Path scripts_dir(const Path& root) { return root / "data"; }
Path app_bundle(const Path& root) { return root / "app_bundle.kvpk"; }
Path replication_dir(const Path& root) { return root / "replication"; }

}  // namespace layout
std::optional<std::string> read_text_if_present(const Path& file) {
  if (!platform::path_present(file)) return std::nullopt;
  auto text = platform::read_file(file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace kv
