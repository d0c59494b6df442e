/*
 * Tests reading and writing of tar archives against real folders. Entry names are checked on their
 * own first; the other tests build an archive in memory, with TarWriter or pack_directory, unpack
 * it with extract_tar and read the results back from disk. TarDir gives each test a fresh
 * temporary folder with an empty target inside it, so source files can be placed next to the
 * target without mixing with what is extracted.
 */
#include "platform/tar_extract.h"
#include "platform/tar_write.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

// An expected nullopt means the name is refused. An empty string is an accepted name that stands
// for the target folder itself, as for "./".
struct PathCase {
  const char* name;
  std::optional<std::string> expected;
};

class SafeEntryPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(SafeEntryPath, MapsOrRefusesTheName) {
  EXPECT_EQ(safe_entry_path(GetParam().name), GetParam().expected) << GetParam().name;
}

// Dot parts and doubled slashes drop out, so "././app//sub/./x" gives "app/sub/x". A ".." part is
// refused even when the path would stay inside, as in "app/..", while "a..b/..c" passes because
// its dots are only part of longer names. The names with backslashes and colons are refused
// because Windows reads those as separators, drives or streams.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeEntryPath,
    ::testing::Values(PathCase{"app/x.php", "app/x.php"}, PathCase{"./app/x.php", "app/x.php"},
                      PathCase{"././app//sub/./x", "app/sub/x"}, PathCase{"app/", "app"}, PathCase{"./", ""},
                      PathCase{".", ""}, PathCase{"..", std::nullopt}, PathCase{"../x", std::nullopt},
                      PathCase{"app/../../x", std::nullopt}, PathCase{"app/..", std::nullopt},
                      PathCase{"/etc/passwd", std::nullopt}, PathCase{"app\\..\\x", std::nullopt},
                      PathCase{"\\abs", std::nullopt}, PathCase{"", std::nullopt}, PathCase{"a..b/..c", "a..b/..c"},
                      PathCase{"C:/Windows/x", std::nullopt}, PathCase{"C:x", std::nullopt},
                      PathCase{"app/C:x", std::nullopt}, PathCase{"app/x.php:stream", std::nullopt}));

class TarDir : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "t"); }
  fs::path target() const { return root_ / "t"; }
  test::TempDir dir_{"kv_tar"};
  // Must stay below dir_: members are initialised in the order they are declared, and this one
  // copies the path of dir_.
  fs::path root_ = dir_.path();
};

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST_F(TarDir, WritesFilesWithTheFixedTimeAndReplacesExistingOnes) {
  TarWriter w;
  // This time lies in 2001, so finding 2024 on the extracted entries shows that fixed_mtime
  // replaces the time stored in the archive.
  w.set_mtime(1000000000);
  ASSERT_TRUE(w.add_directory("./app"));
  ASSERT_TRUE(w.add_file("./app/index.php", std::string_view("<?php echo 1;")));
  ASSERT_TRUE(w.add_file("vendor/lib/a.php", std::string_view("a")));  // parent not listed
  auto tar = w.finish();
  ASSERT_TRUE(tar.has_value()) << tar.error();

  fs::create_directories(target() / "app");
  // Longer than the new contents on purpose: overwriting without truncating would leave a tail of
  // the old text.
  std::ofstream(target() / "app" / "index.php") << "old contents that are longer";

  const auto fixed = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
  auto r = extract_tar(*tar, target(), {.fixed_mtime = fixed});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->files_written, 2u);
  EXPECT_EQ(r->entries_skipped, 0u);
  EXPECT_EQ(slurp(target() / "app" / "index.php"), "<?php echo 1;");
  EXPECT_EQ(slurp(target() / "vendor" / "lib" / "a.php"), "a");
  // Folders are checked too, also the unlisted "vendor". Creating an entry in a folder changes the
  // folder's own time, so its time has to be set after its contents are written.
  for (const fs::path& p : {target() / "app", target() / "app" / "index.php", target() / "vendor", target() / "vendor/lib/a.php"}) {
    EXPECT_EQ(std::chrono::file_clock::to_sys(fs::last_write_time(p)), fixed) << p;
  }
  // Decrypted files are private to their owner.
  EXPECT_EQ(fs::status(target() / "app" / "index.php").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TarDir, GarbageIsAReaderErrorAndEarlierEntriesStay) {
  TarWriter w;
  ASSERT_TRUE(w.add_file("first.txt", std::string_view("1")));
  ASSERT_TRUE(w.add_file("second.txt", std::string(5000, 'x')));
  auto tar = w.finish();
  ASSERT_TRUE(tar.has_value());
  // Cut inside the second file's data.
  std::vector<std::uint8_t> cut(tar->begin(), tar->begin() + 512 * 3 + 100);
  // Header and data each fill whole 512-byte blocks: first.txt takes two, the header of second.txt
  // a third, and only 100 of its 5000 bytes are left.
  auto r = extract_tar(cut, target());
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
  // Extraction is not undone on failure, so a caller has to expect files from before the error.
  EXPECT_EQ(slurp(target() / "first.txt"), "1");

  const std::vector<std::uint8_t> noise(2048, 0x5a);
  auto g = extract_tar(noise, target());
  ASSERT_FALSE(g.has_value());
  EXPECT_FALSE(g.error().message.empty());
}

TEST_F(TarDir, PackDirectoryRoundTrips) {
  fs::create_directories(root_ / "src" / "app" / "Config");
  std::ofstream(root_ / "src" / "app" / "Config" / "App.php") << "cfg";
  std::ofstream(root_ / "src" / "top.txt") << "top";
  fs::create_symlink("/etc/passwd", root_ / "src" / "link");
  auto packed = pack_directory(root_ / "src");
  ASSERT_TRUE(packed.has_value()) << packed.error();
  EXPECT_EQ(packed->files, 2u);
  // These are "app" and "app/Config"; the packed folder itself is not counted.
  EXPECT_EQ(packed->directories, 2u);
  EXPECT_EQ(packed->skipped, 1u);
  auto r = extract_tar(packed->archive, target());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->files_written, 2u);
  EXPECT_EQ(slurp(target() / "app" / "Config" / "App.php"), "cfg");
  // symlink_status looks at the link itself. A plain exists on the path would follow a link and
  // report its target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "link")));
}

}  // namespace
}  // namespace kv::platform
