/*
 * Checks that unpacking into an existing folder writes the right content, times and permissions,
 * and stays inside that folder. Each test opens a target on a temporary folder, drives it by
 * relative paths, then inspects the disk through std::filesystem rather than through the target
 * itself. A file is written in a fixed order: begin_file, any number of write calls, then end_file
 * with its time. A sibling folder outside the target holds a file that must stay as it was, which
 * shows whether a link was followed.
 */
#include "platform/unpack_target.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

// Whole seconds, so the time read back compares equal even where the file system stores no
// fractions.
const auto kStamp = std::chrono::system_clock::time_point(std::chrono::seconds(1704067200));

// The span only borrows the characters, so the text must outlive the call that uses it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class UnpackTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(target_);
    fs::create_directories(outside_);
    test::write_text(outside_ / "victim.txt", "untouched");
  }
  // Returns the first error and skips the later steps, so after a failed write the file is not
  // ended.
  std::expected<void, std::string> write_file(UnpackTarget& t, std::string_view rel, std::string_view data) {
    if (auto r = t.begin_file(rel); !r) return r;
    if (auto r = t.write(as_bytes(data)); !r) return r;
    return t.end_file(kStamp);
  }
  // Must be declared before the two paths, which are initialised from it in declaration order.
  test::TempDir sandbox_{"kv_unpack_target"};
  fs::path target_ = sandbox_.path() / "t";
  fs::path outside_ = sandbox_.path() / "outside";
};

TEST_F(UnpackTargetTest, WritesPrivateFilesAndFoldersWithTheirTime) {
  auto t = UnpackTarget::open(target_);
  ASSERT_TRUE(t.has_value()) << t.error();
  ASSERT_TRUE(t->make_folder("app/Config"));
  ASSERT_TRUE(t->begin_file("app/Config/App.php"));
  ASSERT_TRUE(t->write(as_bytes("<?php ")));
  ASSERT_TRUE(t->write(as_bytes("// in pieces")));
  ASSERT_TRUE(t->end_file(kStamp));
  ASSERT_TRUE(write_file(*t, "vendor/lib/x.php", "x"));  // parents made on the way
  // Stamped after the file inside was made, because adding an entry changes the folder's own
  // modification time.
  ASSERT_TRUE(t->set_folder_time("app/Config", kStamp));

  EXPECT_EQ(test::read_text(target_ / "app/Config/App.php"), "<?php // in pieces");
  EXPECT_EQ(std::chrono::file_clock::to_sys(fs::last_write_time(target_ / "app/Config/App.php")), kStamp);
  EXPECT_EQ(std::chrono::file_clock::to_sys(fs::last_write_time(target_ / "app/Config")), kStamp);
  // The mask keeps the nine read, write and execute bits; the file must have exactly 0600, and the
  // folders below 0700.
  EXPECT_EQ(fs::status(target_ / "app/Config/App.php").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const char* folder : {"app", "app/Config", "vendor", "vendor/lib"}) {
    EXPECT_EQ(fs::status(target_ / folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
  // A folder that is not there is not made by stamping it.
  EXPECT_FALSE(t->set_folder_time("missing", kStamp));
  EXPECT_FALSE(fs::exists(target_ / "missing"));
}

// Links already in the target are never followed: not as a folder on the
// way, not as the file to replace.
TEST_F(UnpackTargetTest, NeverWritesThroughALink) {
  // Both links are planted before the target is opened: one stands where a parent folder is
  // needed, the other where a file will be written.
  fs::create_directory_symlink(outside_, target_ / "app");
  fs::create_symlink(outside_ / "victim.txt", target_ / "file.php");
  auto t = UnpackTarget::open(target_);
  ASSERT_TRUE(t.has_value());

  EXPECT_FALSE(t->begin_file("app/x.php"));
  EXPECT_FALSE(t->make_folder("app/sub"));
  ASSERT_TRUE(write_file(*t, "file.php", "replaced"));

  EXPECT_EQ(test::read_text(outside_ / "victim.txt"), "untouched");
  // One entry means only victim.txt is there, so neither refused call left a file or folder behind
  // the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::is_symlink(target_ / "file.php"));
  EXPECT_EQ(test::read_text(target_ / "file.php"), "replaced");
}

TEST_F(UnpackTargetTest, AFileCannotReplaceAFolderNorAFolderAFile) {
  auto t = UnpackTarget::open(target_);
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->make_folder("app"));
  ASSERT_TRUE(write_file(*t, "x.php", "x"));
  auto r = t->begin_file("app");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("app"), std::string::npos) << r.error();
  EXPECT_FALSE(t->make_folder("x.php/sub"));
  EXPECT_TRUE(fs::is_directory(target_ / "app"));
  EXPECT_EQ(test::read_text(target_ / "x.php"), "x");
  // The refused begin_file left no file open, so there is nothing to write to.
  EXPECT_FALSE(t->write(as_bytes("no file is open")));
}

// Open descriptors of this process, where the system lists them.
std::size_t open_descriptors() {
  std::error_code ec;
  fs::directory_iterator it("/proc/self/fd", ec);
  // Without such a listing both counts are 0 and the comparison holds trivially. Otherwise the
  // count includes the iterator's own descriptor, which cancels out as it is there both times.
  return ec ? 0 : static_cast<std::size_t>(std::distance(it, fs::directory_iterator()));
}

// Paths deeper than the folders kept open, visited in turns, land where they
// should, and nothing stays open afterwards.
TEST_F(UnpackTargetTest, DeepPathsAndNoLeakedDescriptors) {
  const std::size_t before = open_descriptors();
  std::string deep;
  // Builds d0/d1/.../d9/d0/... with 150 folders. Each takes three characters with its slash, so
  // the first 200 characters used below are 66 such groups plus "d6": a clean cut after 67
  // folders.
  for (int i = 0; i < 150; ++i) deep += (i ? "/d" : "d") + std::to_string(i % 10);
  {
    // The inner scope destroys the target before the descriptors are counted again.
    auto t = UnpackTarget::open(target_);
    ASSERT_TRUE(t.has_value());
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(write_file(*t, deep + "/a" + std::to_string(round), "deep"));
      ASSERT_TRUE(write_file(*t, "top" + std::to_string(round), "top"));
      ASSERT_TRUE(write_file(*t, deep.substr(0, 200) + "/mid" + std::to_string(round), "mid"));
      ASSERT_TRUE(t->set_folder_time(deep, kStamp));
    }
    ASSERT_TRUE(t->begin_file("left-open.php"));  // an unfinished file is closed with the target
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(test::read_text(target_ / deep / "a2"), "deep");
  EXPECT_EQ(test::read_text(target_ / (deep.substr(0, 200) + "/mid1")), "mid");
  EXPECT_EQ(std::chrono::file_clock::to_sys(fs::last_write_time(target_ / deep)), kStamp);
  EXPECT_TRUE(fs::is_regular_file(target_ / "left-open.php"));
}

TEST_F(UnpackTargetTest, AMissingTargetIsAnError) {
  auto t = UnpackTarget::open(sandbox_.path() / "absent");
  ASSERT_FALSE(t.has_value());
  // The message must name the path, so that a user can tell which folder was missing.
  EXPECT_NE(t.error().find("absent"), std::string::npos) << t.error();
}

}  // namespace
}  // namespace kv::platform
