/*
 * Unpacks archives into temporary folders and looks at the result on disk: contents, times,
 * permissions and counts. The TarDir tests build their input with TarWriter or pack_directory and
 * give it to unpack_tar. The random test has no expected values of its own: libarchive writes an
 * archive, both readers unpack the same bytes through the same kind of writer into two folders,
 * and folders and counts have to agree, for archives cut short as well.
 */
#include "appserver/tar_unpack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "appserver/tar_reference.h"
#include "platform/tar_write.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using platform::TarWriter;

const auto kFixed = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};

class TarDir : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "t"); }
  fs::path target() const { return root_ / "t"; }
  test::TempDir dir_{"kv_tar"};
  // Initialised from dir_, so it has to stay declared after it.
  fs::path root_ = dir_.path();
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST_F(TarDir, WritesFilesWithTheFixedTimeAndReplacesExistingOnes) {
  TarWriter w;
  // Differs from kFixed, so the times checked below can come from the stamp alone.
  w.set_mtime(1000000000);
  ASSERT_TRUE(w.add_directory("./app"));
  ASSERT_TRUE(w.add_file("./app/index.php", std::string_view("<?php echo 1;")));
  ASSERT_TRUE(w.add_file("vendor/lib/a.php", std::string_view("a")));  // parent not listed
  ASSERT_TRUE(w.add_file("app/index.php", std::string_view("<?php echo 2;")));  // listed twice: the last wins
  auto tar = w.finish();
  ASSERT_TRUE(tar.has_value()) << tar.error();

  fs::create_directories(target() / "app");
  // Longer than the new text, so a write that did not shorten the file would leave a tail.
  std::ofstream(target() / "app" / "index.php") << "old contents that are longer";

  auto r = unpack_tar(*tar, target(), kFixed);
  ASSERT_TRUE(r.has_value()) << tar_error_text(r.error());
  // The file listed twice counts twice; with a.php that makes three. vendor and vendor/lib are
  // made on the way but do not count as folders, as the archive does not list them.
  EXPECT_EQ(r->files, 3u);
  EXPECT_EQ(r->folders, 1u);
  EXPECT_EQ(r->skipped, 0u);
  EXPECT_EQ(slurp(target() / "app" / "index.php"), "<?php echo 2;");
  EXPECT_EQ(slurp(target() / "vendor" / "lib" / "a.php"), "a");
  for (const fs::path& p : {target() / "app", target() / "app" / "index.php", target() / "vendor",
                            target() / "vendor/lib", target() / "vendor/lib/a.php"}) {
    EXPECT_EQ(std::chrono::file_clock::to_sys(fs::last_write_time(p)), kFixed) << p;
  }
  // Decrypted files and folders are private to their owner.
  EXPECT_EQ(fs::status(target() / "app" / "index.php").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(target() / "vendor" / "lib").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(TarDir, GarbageIsAReaderErrorAndEarlierEntriesStay) {
  TarWriter w;
  ASSERT_TRUE(w.add_file("first.txt", std::string_view("1")));
  ASSERT_TRUE(w.add_file("second.txt", std::string(5000, 'x')));
  auto tar = w.finish();
  ASSERT_TRUE(tar.has_value());
  // Cut inside the second file's data.
  std::vector<std::uint8_t> cut(tar->begin(), tar->begin() + 512 * 3 + 100);
  // These are 1636 bytes: header and data block of the first file, the header of the second, and
  // 100 of its 5000 data bytes.
  auto r = unpack_tar(cut, target(), kFixed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TarErrorKind::truncated);
  EXPECT_EQ(slurp(target() / "first.txt"), "1");

  const std::vector<std::uint8_t> noise(2048, 0x5a);
  auto g = unpack_tar(noise, target(), kFixed);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().kind, TarErrorKind::not_tar);
}

TEST_F(TarDir, PackDirectoryRoundTrips) {
  fs::create_directories(root_ / "src" / "app" / "Config");
  std::ofstream(root_ / "src" / "app" / "Config" / "App.php") << "cfg";
  std::ofstream(root_ / "src" / "top.txt") << "top";
  fs::create_symlink("/etc/passwd", root_ / "src" / "link");
  auto packed = platform::pack_directory(root_ / "src");
  ASSERT_TRUE(packed.has_value()) << packed.error();
  EXPECT_EQ(packed->files, 2u);
  EXPECT_EQ(packed->directories, 2u);
  EXPECT_EQ(packed->skipped, 1u);
  auto r = unpack_tar(packed->archive, target(), kFixed);
  ASSERT_TRUE(r.has_value()) << tar_error_text(r.error());
  EXPECT_EQ(r->files, 2u);
  EXPECT_EQ(slurp(target() / "app" / "Config" / "App.php"), "cfg");
  // symlink_status looks at the name itself, so a link would be found even if its target did not
  // exist.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "link")));
}

// A failed write stops the reader with the system's text.
TEST_F(TarDir, AWriteFailureIsTheReadersError) {
  TarWriter w;
  ASSERT_TRUE(w.add_file("app", std::string_view("a file named like the folder below")));
  ASSERT_TRUE(w.add_file("app/x.php", std::string_view("x")));
  auto tar = w.finish();
  ASSERT_TRUE(tar.has_value());
  // The first entry makes app a file, so the folder that app/x.php needs cannot be made.
  auto r = unpack_tar(*tar, target(), kFixed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TarErrorKind::write);
  EXPECT_NE(tar_error_text(r.error()).find("app"), std::string::npos) << tar_error_text(r.error());
}

TEST(FoldersDeepestFirst, EveryFolderComesAfterEverythingBelowIt) {
  // app-b and app.d sort before app/Config, because a hyphen and a dot come before a slash, so in
  // the set the folders below app do not follow it directly.
  const std::set<std::string> folders = {"app", "app/Config", "app-b", "app/Config/x", "app.d", "app/a", "vendor",
                                         "vendor/z/y"};
  const auto order = folders_deepest_first(folders);
  ASSERT_EQ(order.size(), folders.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::size_t j = i + 1; j < order.size(); ++j) {
      // The added slash keeps app-b from passing for something below app.
      EXPECT_FALSE(order[j].starts_with(order[i] + "/")) << order[i] << " is stamped before " << order[j];
    }
  }
}

// Random archives written by libarchive in each of its tar formats, whole or
// cut short, give the same files and counts from the reader (fed in random
// pieces) as from libarchive's own reading.
TEST(TarRandomArchives, ReadLikeLibarchive) {
  // A fixed seed gives the same archives in each run. The draws form one sequence, so a pick added
  // or removed changes everything after it.
  std::mt19937 rng(20240101);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Folder names; files and other entries end in names of their own, so that
  // few archives stop early on a file and a folder of one name.
  const char* const kParts[] = {"app", "vendor", "a", "Config", ".", "..", "long-component-name-for-paths"};
  const int kFormats[] = {ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE,
                          ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FORMAT_TAR_GNUTAR};
  test::TempDir sandbox("kv_tar_random");
  // 1704067200 is midnight UTC on 1 January 2024, the same instant as kFixed.
  const auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(1704067200));

  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The format goes round in fours and the cut below in threes, so in 12 rounds each format is
    // cut once.
    const int format = kFormats[round % 4];
    std::vector<std::uint8_t> bytes;
    {
      struct Free {
        void operator()(::archive* a) const { archive_write_free(a); }
      };
      std::unique_ptr<::archive, Free> out(archive_write_new());
      ASSERT_EQ(archive_write_set_format(out.get(), format), ARCHIVE_OK);
      // With 1 the end is not padded to a full output block, which would draw many of the cuts
      // into zero filling.
      archive_write_set_bytes_in_last_block(out.get(), 1);
      ASSERT_EQ(archive_write_open(
                    out.get(), &bytes, nullptr,
                    [](::archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
                      auto* v = static_cast<std::vector<std::uint8_t>*>(client);
                      v->insert(v->end(), static_cast<const std::uint8_t*>(buf),
                                static_cast<const std::uint8_t*>(buf) + n);
                      return static_cast<la_ssize_t>(n);
                    },
                    nullptr),
                ARCHIVE_OK);
      const int entries = 1 + pick(25);
      for (int e = 0; e < entries; ++e) {
        std::string name = pick(12) == 0 ? "/" : "";
        const int depth = pick(5);
        for (int d = 0; d < depth; ++d) {
          name += kParts[pick(7)];
          // One part in six gets 20 to 109 more letters, which takes some names past the 100 bytes
          // of a tar header's name field.
          if (pick(6) == 0) name += std::string(static_cast<std::size_t>(20 + pick(90)), 'n');
          name += '/';
        }
        // Of ten values two make folders, one a symlink, one a hard link, one a fifo or device,
        // and five make regular files.
        const int kind = pick(10);
        if (kind < 2) {
          name += kParts[pick(7)];
        } else {
          name += pick(8) == 0 ? std::string("x.php") : "e" + std::to_string(e) + ".php";  // x.php: replaced
        }
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), name.c_str());
        archive_entry_set_mtime(entry.get(), 1300000000, 0);
        std::string data;
        switch (kind) {
          case 0:
          case 1:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
            break;
          case 2:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), pick(2) ? "../../etc" : "x.php");
            break;
          case 3:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_hardlink(entry.get(), "app/x.php");
            break;
          case 4:
            archive_entry_set_filetype(entry.get(), pick(2) ? AE_IFIFO : AE_IFCHR);
            break;
          default: {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            // Sizes on and beside the 512-byte block edge; about one draw in three takes a size
            // below 9000 instead.
            const std::size_t sizes[] = {0, 1, 511, 512, 513, 1024, 70000};
            const std::size_t size = pick(3) ? sizes[pick(7)] : static_cast<std::size_t>(pick(9000));
            // The pattern repeats after 26 bytes, which does not divide 512, so blocks in the
            // wrong order change the contents.
            for (std::size_t i = 0; i < size; ++i) data += static_cast<char>('a' + (i * 7 + e) % 26);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
          }
        }
        // A format that cannot hold an entry (a long name in ustar) refuses it.
        if (archive_write_header(out.get(), entry.get()) < ARCHIVE_WARN) continue;
        if (!data.empty()) archive_write_data(out.get(), data.data(), data.size());
      }
      // Closing writes the end of the archive into bytes, so it comes before the cut and before
      // the writer is freed.
      ASSERT_EQ(archive_write_close(out.get()), ARCHIVE_OK);
    }

    // Every third archive is cut short somewhere: both stop at the same
    // place with the same partial result.
    if (round % 3 == 2) bytes.resize(static_cast<std::size_t>(pick(static_cast<int>(bytes.size()))));

    const fs::path ours = sandbox / ("ours-" + std::to_string(round));
    const fs::path theirs = sandbox / ("theirs-" + std::to_string(round));
    fs::create_directories(ours);
    fs::create_directories(theirs);
    // About half the rounds use pieces of up to 600 bytes, the others up to 70000.
    const std::size_t piece = 1 + static_cast<std::size_t>(pick(pick(2) ? 600 : 70000));
    const auto a = test::reader_unpack(bytes, ours, stamp, piece);
    const auto b = test::libarchive_unpack(bytes, theirs, stamp);
    // The two readers word their errors differently, so just success or failure is compared.
    EXPECT_EQ(a.ok, b.ok) << a.error << " / " << b.error;
    EXPECT_EQ(a.counts.files, b.counts.files);
    EXPECT_EQ(a.counts.folders, b.counts.folders);
    EXPECT_EQ(a.counts.skipped, b.counts.skipped);
    EXPECT_EQ(test::tree_of(ours), test::tree_of(theirs));
    fs::remove_all(ours);
    fs::remove_all(theirs);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace kv
