// Owner-only folders and files: made, narrowed, and never taken over.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/private_dir.h"
#include "support/temp_dir.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

TEST(PrivateDir, ReportsWhatItMadeAndWhatItNarrowed) {
  test::TempDir dir("kv-private");
  auto made = make_private_dir(dir / "new");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->created);
  EXPECT_FALSE(made->narrowed_from);
  EXPECT_EQ(entry_facts(dir / "new")->mode, 0700u);
  ::chmod((dir / "new").c_str(), 0755);
  // The folder now exists with mode 0755. It is kept, cut back to 0700, and its earlier mode is
  // handed back in narrowed_from.
  made = make_private_dir(dir / "new");
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->created);
  EXPECT_EQ(made->narrowed_from, 0755u);
  EXPECT_EQ(entry_facts(dir / "new")->mode, 0700u);
}

TEST(PrivateDir, AUniqueFolderIsAlwaysANewOne) {
  test::TempDir dir("kv-private");
  auto a = make_unique_private_dir(dir.path(), "kestavion-x-");
  auto b = make_unique_private_dir(dir.path(), "kestavion-x-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& p : {*a, *b}) {
    EXPECT_TRUE(p.filename().string().starts_with("kestavion-x-"));
    // Six characters follow the 12-character prefix, so each name is 18 long.
    EXPECT_EQ(p.filename().string().size(), std::string("kestavion-x-").size() + 6);
    EXPECT_EQ(entry_facts(p)->mode, 0700u);
  }
}

TEST(NarrowToOwner, FilesAndFoldersLoseOthersAccessLinksAreLeftAlone) {
  test::TempDir dir("kv-private");
  test::write_text(dir / "f", "x");
  ::chmod((dir / "f").c_str(), 0664);
  auto r = narrow_to_owner(dir / "f");
  ASSERT_TRUE(r);
  // The result holds the mode from before the call: 0664 becomes 0600, losing the group's read and
  // write and the others' read.
  EXPECT_EQ(*r, 0664u);
  EXPECT_EQ(entry_facts(dir / "f")->mode, 0600u);
  r = narrow_to_owner(dir / "f");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "nothing more to take away";

  test::write_text(dir / "target", "x");
  ::chmod((dir / "target").c_str(), 0644);
  fs::create_symlink(dir / "target", dir / "link");
  r = narrow_to_owner(dir / "link");
  // A link counts as success with nothing narrowed. A plain chmod follows links, so going through
  // this one would have changed the target, which has to keep its 0644.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(entry_facts(dir / "target")->mode, 0644u);
  EXPECT_TRUE(entry_facts(dir / "link")->link);
}

}  // namespace
}  // namespace kv::platform
