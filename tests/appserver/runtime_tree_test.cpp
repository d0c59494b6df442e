/*
 * Runs the preparation of the runtime tree end to end: an install root with a sealed bundle goes
 * in, and the decrypted folders, the provider calls and the log lines come out. The table walks
 * the chain of steps, first the RAM disk, then the fallback folder, then no decrypted tree at all,
 * with a recording provider in place of a real disk. Two tests use the platform's own provider,
 * steered through LOCALAPPDATA and XDG_RUNTIME_DIR. The last ones fix the wording of the message
 * for a machine without a RAM disk and how often it is logged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "appserver/bundle.h"
#include "support/installation.h"
#include "appserver/bundle_fixture.h"
#include "appserver/ramdisk_provider.h"
#include "foundation/runtime_env.h"
#include "platform/system.h"
#include "platform/tar_write.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Seals the bundles and is also the key put into the configuration, so a failed decryption of the
// corrupt bundle comes from its altered bytes and not from a wrong key.
const BundleKey kKey = test::test_key(0x52);

// Gives the same answer to each mount and notes in order what is done with the disk afterwards.
// The table uses this to see that a mounted disk is either retained or released, never both.
class RecordingProvider final : public RamDiskProvider {
 public:
  explicit RecordingProvider(RamDiskOutcome answer) : answer_(std::move(answer)) {}
  RamDiskOutcome mount() override {
    calls.push_back("mount");
    return answer_;
  }
  void retain(const RamDisk& d) override { calls.push_back("retain " + d.where); }
  void release(const RamDisk& d) override { calls.push_back("release " + d.where); }
  std::vector<std::string> calls;

 private:
  RamDiskOutcome answer_;
};

enum class BundleKind { none, version2, ten_bytes, corrupt, sparse_100_gb, good, no_vendor, hostile };
enum class Disk { attached, not_available, failed, unwritable };
enum class Where { nowhere, ram, fallback };

struct TreeCase {
  const char* name;
  BundleKind bundle;
  bool key_configured;
  Disk disk;
  std::vector<std::string> calls;
  // {ram}: the RAM disk target, {fb}: the App-data target, {where}: the disk's name
  std::vector<std::string> log;
  Where app;
  Where vendor;
};

// Without this a failed row would be printed as the raw bytes of the struct.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

const std::string kAuth = "decryption failed (bad key or tampered bundle)";
const std::string kMounted = "[ramdisk] mounted at {where} \u2014 runtime decrypt target = {ram}";
// On this system the stand-in's own words (the Windows text is checked in
// RamDiskMessages below).
const std::string kNotAvailable = "[ramdisk] no private tmpfs: using {fb}";

std::string failed_at(const std::string& where, const std::string& e) {
  return "[crypto] decrypt failed at " + where + ": " + e + " \u2014 retrying %LOCALAPPDATA%";
}
std::string fallback_failed(const std::string& e) {
  return "[crypto] fallback decrypt failed: " + e + " \u2014 falling back to plaintext app tree";
}

// A bundle that is absent or has version 2 stops the work before the mount, so those rows have
// neither calls nor log lines. The other bundle faults appear only after the mount: they are
// logged for the RAM disk, met again in the fallback folder and logged once more. A disk on which
// the decryption worked is retained; one on which it failed is released, even when the fallback
// then succeeds.
const TreeCase kTreeCases[] = {
    {"no_bundle", BundleKind::none, true, Disk::attached, {}, {}, Where::nowhere, Where::nowhere},
    {"version_2", BundleKind::version2, true, Disk::attached, {}, {}, Where::nowhere, Where::nowhere},
    {"ten_bytes", BundleKind::ten_bytes, true, Disk::attached, {"mount", "release {where}"},
     {kMounted, failed_at("{ram}", "bundle truncated"), fallback_failed("bundle truncated")}, Where::nowhere,
     Where::nowhere},
    {"corrupt_ciphertext", BundleKind::corrupt, true, Disk::attached, {"mount", "release {where}"},
     {kMounted, failed_at("{ram}", kAuth), fallback_failed(kAuth)}, Where::nowhere, Where::nowhere},
    // A valid header and then a 100 GB hole: refused by its length, nothing read.
    {"sparse_100_gb", BundleKind::sparse_100_gb, true, Disk::attached, {"mount", "release {where}"},
     {kMounted, failed_at("{ram}", kAuth), fallback_failed(kAuth)}, Where::nowhere, Where::nowhere},
    {"good_on_ram_disk", BundleKind::good, true, Disk::attached, {"mount", "retain {where}"},
     {kMounted, "[crypto] decrypted 3 files to {ram}"}, Where::ram, Where::ram},
    {"good_without_ram_disk", BundleKind::good, true, Disk::not_available, {"mount"},
     {kNotAvailable, "[crypto] decrypted 3 files to {fb}"}, Where::fallback, Where::fallback},
    {"good_after_mount_failure", BundleKind::good, true, Disk::failed, {"mount"},
     {"[ramdisk] mount failed: no free drive letter for RAM disk \u2014 falling back to %LOCALAPPDATA%",
      "[crypto] decrypted 3 files to {fb}"},
     Where::fallback, Where::fallback},
    {"ram_disk_unwritable", BundleKind::good, true, Disk::unwritable, {"mount", "release {where}"},
     {kMounted, failed_at("{ram}", "io: Not a directory"), "[crypto] fallback decrypted 3 files to {fb}"},
     Where::fallback, Where::fallback},
    {"no_vendor_folder", BundleKind::no_vendor, true, Disk::attached, {"mount", "retain {where}"},
     {kMounted, "[crypto] decrypted 2 files to {ram}"}, Where::ram, Where::nowhere},
    {"hostile_entries_counted", BundleKind::hostile, true, Disk::not_available, {"mount"},
     {kNotAvailable, "[crypto] decrypted 1 files to {fb}",
      "[crypto] skipped 3 bundle entries that are not plain files or folders below {fb}"},
     Where::fallback, Where::nowhere},
    {"no_key_configured", BundleKind::good, false, Disk::attached, {"mount", "release {where}"},
     {kMounted, failed_at("{ram}", "no bundle key configured (bundle_key in kestavion.conf)"),
      fallback_failed("no bundle key configured (bundle_key in kestavion.conf)")},
     Where::nowhere, Where::nowhere},
};

std::string fill(std::string s, const std::string& key, const std::string& value) {
  // The search goes on behind the inserted value, so a value that contains the key is not replaced
  // again and the loop ends.
  for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) {
    s.replace(at, key.size(), value);
  }
  return s;
}

Bytes bundle_bytes(BundleKind kind) {
  switch (kind) {
    case BundleKind::none:
      return {};
    case BundleKind::ten_bytes:
      // The magic and the version are right, but a header takes 20 bytes, so this must fail as
      // truncated and not be passed over like version 2.
      return {'K', 'V', 'P', 'K', 1, 0, 0, 0, 0, 0};
    case BundleKind::version2: {
      Bytes b = test::seal(kKey, test::three_file_tar());
      // Byte 4 holds the version. The rest of the bundle is still good, so only the version can be
      // the reason to stop.
      b[4] = 2;
      return b;
    }
    case BundleKind::corrupt: {
      Bytes b = test::seal(kKey, test::three_file_tar());
      b[20 + 100] ^= 0x01;
      return b;
    }
    case BundleKind::sparse_100_gb:
      return {'K', 'V', 'P', 'K', 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    case BundleKind::good:
      return test::seal(kKey, test::three_file_tar());
    case BundleKind::no_vendor:
      return test::seal(kKey, test::three_file_tar(false));
    // One plain file and three entries that must not be unpacked: a symlink, a path that climbs
    // out of the target and a hard link. This gives the 1 and the 3 in the expected log lines. The
    // vendor link is skipped, so the row expects no vendor folder.
    case BundleKind::hostile: {
      platform::TarWriter w;
      EXPECT_TRUE(w.add_file("app/index.php", std::string_view("ok")));
      EXPECT_TRUE(w.add_symlink("vendor", "/usr/share"));
      EXPECT_TRUE(w.add_file("../escape.php", std::string_view("x")));
      EXPECT_TRUE(w.add_hardlink("app/passwd", "/etc/passwd"));
      return test::seal(kKey, *w.finish());
    }
  }
  return {};
}

// sandbox_ comes first because the paths after it are initialised from it, in declaration order.
// The fixture creates none of those paths; ram_root_ in particular is missing until the test or
// the unpacking makes it. Inside this suite the short name RuntimeTree means the fixture, so the
// product's type has to be written kv::RuntimeTree.
class RuntimeTree : public ::testing::TestWithParam<TreeCase> {
 protected:
  test::TempDir sandbox_{"kv_rtree"};
  fs::path root_ = sandbox_.path() / "install";
  fs::path ram_root_ = sandbox_.path() / "ram";
  fs::path fallback_ = sandbox_.path() / "local" / "Kestavion" / "rt";
};

TEST_P(RuntimeTree, FallsBackStepByStepAndLogsEachStep) {
  const TreeCase& c = GetParam();
  test::make_install_root(root_, c.key_configured ? std::optional(kKey) : std::nullopt);
  if (c.bundle != BundleKind::none) test::write_bytes(root_ / "app_bundle.kvpk", bundle_bytes(c.bundle));
  // Stretches the bare 20-byte header to 100 * 2^30 bytes. Code that read the bundle into memory
  // before checking its length would try to take 100 GiB here.
  if (c.bundle == BundleKind::sparse_100_gb) fs::resize_file(root_ / "app_bundle.kvpk", std::uint64_t{100} << 30);

  RamDiskOutcome answer = RamDiskNotAvailable{};
  if (c.disk == Disk::attached) answer = RamDisk{"R:", ram_root_, std::nullopt};
  if (c.disk == Disk::unwritable) {
    // A file in the place of a directory makes the creation of rt below it fail with "Not a
    // directory". Removing permissions would not do, since root ignores them.
    test::write_text(ram_root_, "a file where the disk's root should be");
    answer = RamDisk{"R:", ram_root_, std::nullopt};
  }
  if (c.disk == Disk::failed) answer = RamDiskFailed{"no free drive letter for RAM disk"};
  RecordingProvider provider(answer);

  const kv::RuntimeTree tree = prepare_runtime_tree(root_, kv::test::installation_of(root_).settings.bundle_key, provider, fallback_);

  const fs::path ram_target = ram_root_ / "rt";
  auto expand = [&](const std::string& s) {
    return fill(fill(fill(s, "{ram}", ram_target.string()), "{fb}", fallback_.string()), "{where}", "R:");
  };
  std::vector<std::string> calls, log;
  for (const auto& s : c.calls) calls.push_back(expand(s));
  for (const auto& s : c.log) log.push_back(expand(s));
  EXPECT_EQ(provider.calls, calls);
  EXPECT_EQ(test::log_messages(root_), log);

  auto where = [&](Where w, const char* sub) -> std::optional<Path> {
    if (w == Where::ram) return ram_target / sub;
    if (w == Where::fallback) return fallback_ / sub;
    return std::nullopt;
  };
  EXPECT_EQ(tree.app_dir, where(c.app, "app"));
  EXPECT_EQ(tree.vendor_dir, where(c.vendor, "vendor"));
  // The compiled scripts of decrypted code stay beside it.
  const std::optional<Path> cache = c.app == Where::ram        ? std::optional(ram_root_ / "opcache")
                                    : c.app == Where::fallback ? std::optional(fallback_.parent_path() / "opcache")
                                                               : std::nullopt;
  // The cache is a sibling of rt on the same storage, for example ram/rt and ram/opcache. With no
  // decrypted app there is no cache folder to name.
  EXPECT_EQ(tree.opcache_root, cache);
  if (tree.app_dir) {
    EXPECT_TRUE(fs::is_regular_file(*tree.app_dir / "index.php"));
  }
  EXPECT_FALSE(fs::exists(root_ / "escape.php"));
  // From the fallback folder, ../escape.php would land exactly here.
  EXPECT_FALSE(fs::exists(fallback_.parent_path() / "escape.php"));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RuntimeTree, ::testing::ValuesIn(kTreeCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The real providers of this platform, chosen from the environment.
TEST(RuntimeTreeDefaults, AppDataDirectoryWithoutTmpfsRuntimeDir) {
  test::TempDir sandbox("kv_rtree_env");
  const fs::path root = sandbox.path() / "install";
  test::make_install_root(root, kKey);
  test::write_bytes(root / "app_bundle.kvpk", test::seal(kKey, test::three_file_tar()));
  const std::string local = (sandbox.path() / "local").string();
  test::ScopedEnv lad("LOCALAPPDATA", local.c_str());
  test::ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);

  const kv::RuntimeTree tree = prepare_runtime_tree(root, kv::test::installation_of(root).settings.bundle_key);
  // The folder name is derived from the install root, which keeps the unpacked tree of one
  // installation apart from that of another under the same user.
  const fs::path own = fs::path(local) / "Kestavion" / installation_key(root);
  const fs::path rt = own / "rt";
  EXPECT_EQ(tree.app_dir, rt / "app");
  EXPECT_EQ(tree.vendor_dir, rt / "vendor");
  EXPECT_EQ(tree.opcache_root, own / "opcache");
  EXPECT_EQ(platform::file_mode(rt), 0700u);
  EXPECT_EQ(test::log_messages(root),
            (std::vector<std::string>{fill(kNotAvailable, "{fb}", rt.string()), "[crypto] decrypted 3 files to " +
                                                                                   rt.string()}));
}

TEST(RuntimeTreeDefaults, TmpfsRuntimeDirHoldsTheTreeAndKeepsIt) {
  if (!platform::is_memory_filesystem("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
  test::TempDir sandbox("kv_rtree_shm");
  // A runtime folder as the system makes one: the user's own, in a folder
  // of the system's (never directly in the shared /dev/shm).
  const fs::path holder = fs::path("/dev/shm") / ("kv_rtree_" + sandbox.path().filename().string());
  const fs::path xdg = holder / "run";
  fs::create_directories(xdg);
  fs::permissions(holder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(xdg, fs::perms::owner_all);
  const fs::path root = sandbox.path() / "install";
  test::make_install_root(root, kKey);
  test::write_bytes(root / "app_bundle.kvpk", test::seal(kKey, test::three_file_tar()));
  // Points into the sandbox so that a fallback to disk would be visible: the test checks later
  // that this folder was never made.
  test::ScopedEnv lad("LOCALAPPDATA", (sandbox.path() / "local").c_str());
  test::ScopedEnv env("XDG_RUNTIME_DIR", xdg.c_str());

  const kv::RuntimeTree first = prepare_runtime_tree(root, kv::test::installation_of(root).settings.bundle_key);
  const kv::RuntimeTree again = prepare_runtime_tree(root, kv::test::installation_of(root).settings.bundle_key);  // a restart unpacks afresh in the same place
  const fs::path folder = xdg / tmpfs_folder_name(root);
  EXPECT_EQ(first.app_dir, folder / "rt" / "app");
  EXPECT_EQ(again.app_dir, folder / "rt" / "app");
  EXPECT_EQ(again.opcache_root, folder / "opcache");
  EXPECT_TRUE(fs::is_regular_file(folder / "rt" / "app" / "index.php"));
  EXPECT_EQ(platform::file_mode(folder), 0700u);
  EXPECT_FALSE(fs::exists(sandbox.path() / "local")) << "nothing decrypted to disk";
  const auto log = test::log_messages(root);
  // The restart mounts and decrypts again, so two runs give four lines; the texts are compared for
  // the first run.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "[ramdisk] mounted at " + folder.string() + " \u2014 runtime decrypt target = " +
                        (folder / "rt").string());
  EXPECT_EQ(log[1], "[crypto] decrypted 3 files to " + (folder / "rt").string());
  fs::remove_all(holder);
}

// The system is passed as an argument, so both texts are checked on whichever platform runs the
// test. The Windows text names %LOCALAPPDATA% and leaves out the path it is given.
TEST(RamDiskMessages, EachSystemSaysItInItsOwnWords) {
  EXPECT_EQ(ramdisk_not_available_message(platform::OsFamily::posix, "/home/u/.cache/Kestavion/k/rt"),
            "[ramdisk] no private tmpfs: using /home/u/.cache/Kestavion/k/rt");
  EXPECT_EQ(ramdisk_not_available_message(platform::OsFamily::windows, "C:\\x"),
            "[ramdisk] ImDisk not detected \u2014 falling back to %LOCALAPPDATA%. Plaintext decrypted files WILL "
            "exist on disk during runtime. Install ImDisk to upgrade to RAM-only protection.");
}

// A standing condition of the machine is said once per start, however often
// PHP is (re)started.
TEST(RamDiskMessages, NoTmpfsIsSaidOncePerStart) {
  test::TempDir sandbox("kv_rtree_once");
  const fs::path root = sandbox.path() / "install";
  test::make_install_root(root, kKey);
  test::write_bytes(root / "app_bundle.kvpk", test::seal(kKey, test::three_file_tar()));
  RecordingProvider provider(RamDiskNotAvailable{});
  const fs::path fallback = sandbox.path() / "local" / "Kestavion" / "rt";
  for (int i = 0; i < 3; ++i)
    (void)prepare_runtime_tree(root, kv::test::installation_of(root).settings.bundle_key, provider, fallback);
  const auto log = test::log_messages(root);
  // The table rows with no RAM disk expect this line too, each in its own sandbox, so one flag for
  // the whole process would break them when the tests share a process. The log size is printed to
  // help when the count is off.
  EXPECT_EQ(std::count(log.begin(), log.end(), fill(kNotAvailable, "{fb}", fallback.string())), 1) << log.size();
}

}  // namespace
}  // namespace kv
