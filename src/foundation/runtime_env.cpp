#include "foundation/runtime_env.h"

#include "foundation/firewall.h"
#include "foundation/text_util.h"
#include "platform/system.h"

namespace kv {

bool is_true_flag_value(std::string_view value) {
  if (!is_valid_utf8(value)) return false;
  std::string v = ascii_lower(trim_unicode_space(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool env_flag(const std::string& name) {
  auto v = platform::env_text(name);
  return v && is_true_flag_value(*v);
}

bool lan_enabled(const Path& start_dir) {
  if (env_flag("KESTAVION_DISABLE_LAN")) return false;
  if (env_flag("KESTAVION_ENABLE_LAN")) return true;
  Path dir = start_dir;
  for (int level = 0; level < 5; ++level) {
    if (platform::path_present(dir / "tmp" / "kestavion_lan_disabled")) return false;
    if (platform::path_present(dir / "tmp" / "kestavion_lan_enabled")) return true;
    // The parent: the path without its last component. A root or a
    // one-component path has none.
    Path stripped = dir;
    while (stripped.has_filename() == false && stripped.has_relative_path()) stripped = stripped.parent_path();
    if (!stripped.has_relative_path()) break;
    Path parent = stripped.parent_path();
    if (parent.empty()) break;
    dir = parent;
  }
  return true;
}

bool lan_exposed(const Path& install_root) { return lan_enabled(install_root) && other_tills_allowed(install_root); }

Path local_data_base_for(platform::OsFamily os, EnvLookup env) {
  const auto set = [&](const char* name) -> std::optional<Path> {
    if (auto v = env(name); v && !v->empty()) return path_from_utf8(*v);
    return std::nullopt;
  };
  if (os == platform::OsFamily::windows) {
    for (const char* name : {"LOCALAPPDATA", "TEMP"})
      if (auto p = set(name)) return *p;
    return Path(".");
  }
  for (const char* name : {"LOCALAPPDATA", "XDG_CACHE_HOME"})
    if (auto p = set(name)) return *p;
  if (auto home = set("HOME")) return *home / ".cache";
  for (const char* name : {"TEMP", "TMPDIR"})
    if (auto p = set(name)) return *p;
  return Path(".");
}

Path local_data_base() { return local_data_base_for(platform::this_os(), platform::env_raw); }

std::string installation_key(const Path& install_root, platform::OsFamily os) {
  // "/srv/shop/" and "/srv/shop/." name the same installation as "/srv/shop".
  std::string text = install_root.lexically_normal().string();
  if (os == platform::OsFamily::windows) {
    for (char& c : text) {
      if (c == '/') c = '\\';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return fnv1a64_hex(text);
}

Path app_data_dir(const Path& install_root) { return local_data_base() / "Kestavion" / installation_key(install_root); }
Path app_data_tree_dir(const Path& install_root) { return app_data_dir(install_root) / "rt"; }
Path opcache_root(const Path& install_root) {
  return local_data_base() / "Kestavion" / "opcache" / installation_key(install_root);
}
Path opcache_root_beside(const Path& runtime_tree_dir) {
  Path tree = runtime_tree_dir;
  if (!tree.has_filename()) tree = tree.parent_path();  // "…/rt/" names the same folder as "…/rt"
  return tree.parent_path() / "opcache";
}

}  // namespace kv
