/*
 * Readies the installation folder for a run and finds the splash page's language. Preparation
 * narrows permissions, creates folders, sweeps the application cache, removes the readiness marker
 * and writes the splash page, going on past errors. The language comes from a file's bytes, with
 * Arabic for whatever is not recognised.
 */
#include "shell/install_tree.h"

#include "foundation/server_log.h"
#include "foundation/text_util.h"
#include "foundation/user_folders.h"
#include "platform/system.h"
#include "shell/splash_page.h"

namespace kv {

// The first two must begin the name, the third may stand anywhere: "x_mig_ok_1" matches,
// "old_FileLocatorCache" does not.
bool is_stale_cache_entry(std::string_view name) {
  return name.starts_with("FactoriesCache_") || name.starts_with("FileLocatorCache") ||
         name.find("_mig_ok") != std::string_view::npos;
}

void prepare_install_tree(const Path& root) {
  // What the program and its servers write is for the owner's eyes only
  // (session files carry the sign-in cookies' names): the folders are made
  // that way, and ones left wider by an earlier version are narrowed.
  const auto narrowed = secure_install_folders(root);
  if (!narrowed.empty()) append_server_log(root, narrowed_message(narrowed));
  std::error_code ec;
  for (const char* dir : {"app/writable/cache", "app/writable/logs", "app/writable/session", "app/writable/uploads",
                          "app/writable/debugbar", "tmp/sessions"}) {
    std::filesystem::create_directories(root / dir, ec);
  }
  const Path cache = root / "app" / "writable" / "cache";
  // Opening the folder sets ec anew, so an error left by the folders above does not matter. A
  // folder that cannot be opened or read further ends the sweep quietly.
  for (auto it = std::filesystem::directory_iterator(cache, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = utf8_lossy(it->path().filename().string());
    if (is_stale_cache_entry(name)) {
      // A separate error code, because ec steers the loop: an entry that cannot be removed must
      // not end the sweep.
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);
    }
  }
  std::filesystem::remove(layout::readiness_marker(root), ec);
  std::filesystem::create_directories(layout::tmp_dir(root), ec);
  (void)platform::write_file(layout::splash_file(root), splash_page_bytes());
}

std::string splash_language_from(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return "ar";
  // Only the first two letters count after trimming and lowering: " FR-ca" gives "fr".
  const std::string t = ascii_lower(trim_unicode_space(bytes));
  if (t.size() < 2) return "ar";
  if (t.starts_with("ar")) return "ar";
  if (t.starts_with("fr")) return "fr";
  if (t.starts_with("en")) return "en";
  return "ar";
}

std::string read_splash_language(const Path& root) {
  auto bytes = platform::read_file(layout::language_file(root));
  // An unreadable file is treated as an empty one, which gives "ar".
  return splash_language_from(bytes ? *bytes : std::string());
}

}  // namespace kv
