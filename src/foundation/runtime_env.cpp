/*
 * Answers start-up questions from the environment and the disk: flags, whether the LAN is allowed,
 * and where per-user data goes. The folder functions build on local_data_base, which picks a base
 * and logs the folders it refused. Below that base, installation_key gives each installation its
 * own subfolder, so the key must come out the same at every start.
 */
#include "foundation/runtime_env.h"

#include "foundation/server_log.h"
#include "foundation/text_util.h"
#include "foundation/user_folders.h"
#include "platform/system.h"

namespace kv {

// " Yes " counts as true; "0", "2", an empty value and text that is not UTF-8 count as false.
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
  // Disabling wins when both flags are set. A false value acts like an unset one, so
  // KESTAVION_DISABLE_LAN=0 does not enable anything but lets the next rules decide.
  if (env_flag("KESTAVION_DISABLE_LAN")) return false;
  if (env_flag("KESTAVION_ENABLE_LAN")) return true;
  Path dir = start_dir;
  // Looks at the start folder and up to four parents; the nearest marker wins, and within one
  // folder the disabling one. From /srv/shop the folders are /srv/shop, /srv and /.
  for (int level = 0; level < 5; ++level) {
    if (platform::path_present(dir / "tmp" / "kestavion_lan_disabled")) return false;
    if (platform::path_present(dir / "tmp" / "kestavion_lan_enabled")) return true;
    // The parent: the path without its last component. A root or a
    // one-component path has none.
    Path stripped = dir;
    while (stripped.has_filename() == false && stripped.has_relative_path()) stripped = stripped.parent_path();
    if (!stripped.has_relative_path()) break;
    Path parent = stripped.parent_path();
    // A relative path of one component, such as "shop", has an empty parent, and the climb ends
    // there.
    if (parent.empty()) break;
    dir = parent;
  }
  return true;
}

Path local_data_base() { return choose_local_data_base(); }

Path local_data_base(const Path& install_root) {
  std::vector<RefusedFolder> refused;
  Path base = choose_local_data_base(&refused);
  for (const auto& r : refused) append_server_warning(install_root, folder_refused_message(r.folder, r.problem, base));
  return base;
}

Path local_data_home() {
  // LOCALAPPDATA (and Windows) keep everything in one checked place.
  if (auto v = platform::env_raw("LOCALAPPDATA"); v && !v->empty()) return local_data_base();
  if (platform::this_os() == platform::OsFamily::windows) return local_data_base();
  std::vector<Path> candidates;
  // A relative value is skipped, since it would depend on the current folder.
  if (auto v = platform::env_raw("XDG_DATA_HOME"); v && !v->empty() && path_from_utf8(*v).is_absolute())
    candidates.push_back(path_from_utf8(*v));
  if (auto home = platform::env_raw("HOME"); home && !home->empty())
    candidates.push_back(path_from_utf8(*home) / ".local" / "share");
  // The same rule as every per-user folder: never one another user can change.
  for (const auto& c : candidates)
    if (check_planned_area(c)) return c;
  return local_data_base();
}

// Works from the given system and lookup alone and takes the first candidate without checking the
// folder, so the result can differ from what local_data_base picks.
Path local_data_base_for(platform::OsFamily os, EnvLookup env) {
  DataBaseEnv e;
  e.local_app_data = env("LOCALAPPDATA");
  e.xdg_cache_home = env("XDG_CACHE_HOME");
  e.home = env("HOME");
  e.temp = env("TEMP");
  e.tmpdir = env("TMPDIR");
  const auto candidates = local_data_candidates(e, os);
  return candidates.empty() ? Path(".") : candidates.front();
}


std::string installation_key(const Path& install_root, platform::OsFamily os) {
  // "/srv/shop/" and "/srv/shop/." name the same installation as "/srv/shop".
  std::string text = install_root.lexically_normal().string();
  // Windows paths ignore case and accept both slashes, so "C:/Shop" and "c:\shop" must give one
  // key. Only ASCII letters are folded.
  if (os == platform::OsFamily::windows) {
    for (char& c : text) {
      if (c == '/') c = '\\';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  // The hash names folders on disk. Any change to the steps above gives existing installations a
  // new key, and their old data is no longer found.
  return fnv1a64_hex(text);
}

// Each call chooses the base again, so a refused folder is logged once per call.
Path app_data_dir(const Path& install_root) {
  return local_data_base(install_root) / "Kestavion" / installation_key(install_root);
}
Path app_data_tree_dir(const Path& install_root) { return app_data_dir(install_root) / "rt"; }
Path opcache_root(const Path& install_root) {
  return local_data_base(install_root) / "Kestavion" / "opcache" / installation_key(install_root);
}
Path opcache_root_beside(const Path& runtime_tree_dir) {
  Path tree = runtime_tree_dir;
  if (!tree.has_filename()) tree = tree.parent_path();  // "…/rt/" names the same folder as "…/rt"
  // "/x/rt" and "/x/rt/" both give "/x/opcache". This is a sibling of the given tree, unlike
  // opcache_root, which puts the key below a shared opcache folder.
  return tree.parent_path() / "opcache";
}

}  // namespace kv
