// Two bundled installations of one user share the App-data directory's
// parent but never each other's decrypted tree or compiled scripts, and a
// stop leaves no compiled script of decrypted code on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "appserver/bundle_fixture.h"
#include "appserver/ramdisk_provider.h"
#include "foundation/child_processes.h"
#include "foundation/runtime_env.h"
#include "platform/net.h"
#include "platform/system.h"
#include "platform/tar_write.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

struct FolderCase {
  const char* name;
  bool tmpfs;  // a memory-backed runtime directory holds the tree
};
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class BundledInstallations : public ::testing::TestWithParam<FolderCase> {};

// An Install root whose bundle's app/index.php says who serves; the router
// runs it from the decrypted tree, so PHP compiles decrypted code.
void make_bundled_root(const Path& root, const BundleKey& key, const std::string& who) {
  test::make_install_root(root, key);
  fs::create_directories(root / "php");
  fs::create_symlink("/usr/bin/php8.2", root / "php" / "php");
  fs::create_directories(root / "tmp" / "sessions");
  test::write_text(root / "app" / "public" / "index.php", "<?php echo 'plain';");
  test::write_text(root / "router.php", "<?php include getenv('KESTAVION_APP_PATH') . '/index.php';");
  platform::TarWriter w;
  EXPECT_TRUE(w.add_file("app/index.php", "<?php echo 'served by " + who + "';"));
  EXPECT_TRUE(w.add_file("vendor/autoload.php", std::string_view("<?php")));
  auto tar = w.finish();
  ASSERT_TRUE(tar.has_value());
  test::write_bytes(root / "app_bundle.kvpk", test::seal(key, *tar));
}

std::vector<Path> compiled_scripts_below(const Path& dir) {
  std::vector<Path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().string().ends_with(".php.bin")) found.push_back(it->path());
  }
  return found;
}

bool below(const Path& p, const Path& dir) {
  const Path rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

TEST_P(BundledInstallations, KeepTheirOwnTreeAndCacheAndAStopLeavesNoCompiledScriptOnDisk) {
  const FolderCase& c = GetParam();
  if (!fs::exists("/usr/bin/php8.2")) GTEST_SKIP() << "Debian's PHP 8.2 is not installed";
  if (c.tmpfs && !platform::is_memory_filesystem("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";

  test::TempDir dir("kv_inst_folders");
  const Path local = dir / "local";
  Path holder, memory;
  if (c.tmpfs) {
    // A runtime folder as the system makes one: the user's own, in a folder
    // of the system's (never directly in the shared /dev/shm).
    holder = Path("/dev/shm") / ("kv_inst_folders_" + dir.path().filename().string());
    memory = holder / "run";
    fs::create_directories(memory);
    fs::permissions(holder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(memory, fs::perms::owner_all);
  }
  const BundleKey key = test::test_key(0x21);
  const std::vector<std::pair<Path, std::string>> shops = {{dir / "shop A", "A"}, {dir / "shop B", "B"}};
  for (const auto& [root, who] : shops) make_bundled_root(root, key, who);

  test::ScopedEnv env_local("LOCALAPPDATA", local.c_str());
  test::ScopedEnv env_memory("XDG_RUNTIME_DIR", c.tmpfs ? memory.c_str() : "");
  // Where each installation's decrypted files are.
  auto own_folder = [&](const Path& root) { return c.tmpfs ? memory / tmpfs_folder_name(root) : app_data_dir(root); };

  // Each starts PHP on its own decrypted code; B's start leaves A's files alone.
  for (const auto& [root, who] : shops) {
    auto port = platform::probe_listen_loopback(0);
    ASSERT_TRUE(port.has_value());
    fs::create_directories(dir / ("out " + who));
    RunOptions ro;
    ro.env_add = {{"KESTAVION_DISABLE_LAN", "1"}};
    auto ran = run_hidden(KV_PHP_LAUNCH_HELPER,
                          {root.string(), std::to_string(*port), "3306", (dir / ("out " + who)).string()}, ro);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    ASSERT_EQ(ran->exit_code, 0u) << ran->err << ran->out;
    EXPECT_TRUE(test::read_text(dir / ("out " + who) / "answer").ends_with("served by " + who));
  }
  for (const auto& [root, who] : shops) {
    const Path own = own_folder(root);
    EXPECT_EQ(test::read_text(own / "rt" / "app" / "index.php"), "<?php echo 'served by " + who + "';");
    const auto cached = compiled_scripts_below(own / "opcache");
    EXPECT_FALSE(cached.empty()) << "PHP compiled nothing into " << own / "opcache";
    for (const Path& bin : cached) {
      // Only this installation's own scripts.
      EXPECT_EQ(bin.string().find(shops[who == "A" ? 1 : 0].first.filename().string()), std::string::npos) << bin;
    }
  }
  // No compiled script of decrypted code anywhere but beside its tree.
  for (const Path& bin : compiled_scripts_below(dir.path())) {
    EXPECT_TRUE(!c.tmpfs && (below(bin, own_folder(shops[0].first)) || below(bin, own_folder(shops[1].first))))
        << bin;
  }

  // The stop of A removes its App-data directory, and only that.
  std::error_code ec;
  fs::remove_all(app_data_dir(shops[0].first), ec);
  EXPECT_TRUE(fs::is_regular_file(own_folder(shops[1].first) / "rt" / "app" / "index.php"));
  EXPECT_FALSE(compiled_scripts_below(own_folder(shops[1].first) / "opcache").empty());
  fs::remove_all(app_data_dir(shops[1].first), ec);
  EXPECT_EQ(compiled_scripts_below(dir.path()), std::vector<Path>{}) << "compiled scripts left on disk";
  EXPECT_EQ(compiled_scripts_below(local), std::vector<Path>{});

  if (c.tmpfs) fs::remove_all(holder, ec);
}

INSTANTIATE_TEST_SUITE_P(Folders, BundledInstallations,
                         ::testing::Values(FolderCase{"app_data_directory", false}, FolderCase{"tmpfs", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kv
