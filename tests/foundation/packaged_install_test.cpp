// The packaged program's per-user Install root: made at the first start,
// brought up to a new package version, the shop's data never touched.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/packaged_install.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

// The package is Linux's: its paths are POSIX ones.
#ifndef _WIN32
namespace fs = std::filesystem;

// Its 64 characters contrast with the four-character key the parser refuses below. The upgrade
// test swaps it for 64 times another letter, so neither key can turn up inside the other when the
// settings are searched.
const std::string kKey(64, 'a');

// A text is taken whole or not at all: one unsound field makes ok false, even when the other
// fields are good.
struct InfoCase {
  const char* name;
  const char* text;
  bool ok;
};
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class PackageInfoText : public ::testing::TestWithParam<InfoCase> {};

// error() is read only when parsing failed, since a parsed result holds none. A case that fails
// against expectation therefore prints the parser's own reason.
TEST_P(PackageInfoText, IsTakenOnlyWhenEveryFieldIsSound) {
  const auto parsed = parse_package_info(GetParam().text);
  EXPECT_EQ(parsed.has_value(), GetParam().ok) << (parsed ? "" : parsed.error());
}

// The refused texts each break a single rule: a name with a path separator, a missing name or
// version, a share folder that is not absolute, or a key of the wrong length. The key may be left
// out altogether, as "whole" shows, but once given it has to be sound.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageInfoText,
    ::testing::Values(InfoCase{"whole", "name = shop-pos\nversion = 1.2.3\nshare = /usr/share/shop-pos\n", true},
                      InfoCase{"with_key",
                               "name = shop\nversion = 1\nshare = /usr/share/shop\nbundle_key = "
                               "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n",
                               true},
                      InfoCase{"name_leaves_the_folder", "name = ../evil\nversion = 1\nshare = /usr/share/x\n", false},
                      InfoCase{"name_with_separator", "name = a/b\nversion = 1\nshare = /usr/share/x\n", false},
                      InfoCase{"no_name", "version = 1\nshare = /usr/share/x\n", false},
                      InfoCase{"no_version", "name = shop\nshare = /usr/share/x\n", false},
                      InfoCase{"relative_share", "name = shop\nversion = 1\nshare = usr/share/x\n", false},
                      InfoCase{"short_key", "name = shop\nversion = 1\nshare = /usr/share/x\nbundle_key = abcd\n",
                               false}),
    [](const auto& c) { return std::string(c.param.name); });

// The first argument stands for XDG_DATA_HOME and the second for HOME. An absolute first value is
// returned as it is, while the home folder gets .local/share appended.
TEST(PackagedInstall, UserDataFolderFollowsTheXdgRule) {
  EXPECT_EQ(*user_data_folder(std::string("/data/me"), std::string("/home/me")), Path("/data/me"));
  // A relative XDG_DATA_HOME is ignored, as the base-directory rule says.
  EXPECT_EQ(*user_data_folder(std::string("rel"), std::string("/home/me")), Path("/home/me/.local/share"));
  EXPECT_EQ(*user_data_folder(std::nullopt, std::string("/home/me")), Path("/home/me/.local/share"));
  // With neither value there is no folder to fall back on, and the caller gets an empty result
  // instead of a guess.
  EXPECT_FALSE(user_data_folder(std::nullopt, std::nullopt).has_value());
  // The home folder has to be absolute too: an empty XDG_DATA_HOME does not count as a folder, and
  // "home" is relative, so nothing usable is left.
  EXPECT_FALSE(user_data_folder(std::string(""), std::string("home")).has_value());
}

// A package's shared folder, the system's programs and a user's root, all
// below one temporary folder.
class UserRoot : public ::testing::Test {
 protected:
  // Lays out version 1 of the package. The programs are only named, their files are never created,
  // so the links made to them dangle. That is why the tests compare link targets with
  // read_symlink: fs::exists follows a link and would report false here.
  void SetUp() override {
    share_ = dir_.path() / "usr/share/shop";
    test::write_text(share_ / "app/public/index.php", "<?php echo 'v1';");
    test::write_text(share_ / "app/app/code.php", "<?php // v1");
    test::write_text(share_ / "app/writable/seed.txt", "seed");
    test::write_text(share_ / "data/schema.sql", "CREATE TABLE t (a INT);");
    test::write_text(share_ / "router.php", "<?php // router v1");
    programs_.php = dir_.path() / "bin/php";
    programs_.mariadbd = dir_.path() / "sbin/mariadbd";
    programs_.client_dir = dir_.path() / "bin";
    package_.name = "shop";
    package_.version = "1.0.0";
    package_.share = share_;
    root_ = dir_.path() / "home/.local/share/shop";
    // The root exists but is empty, as at a first start. The refresh check must answer yes for
    // such a folder, not only for a missing one.
    fs::create_directories(root_);
  }

  // The other paths all lie below this folder. GoogleTest builds a new fixture for each test, so a
  // test may change share_ and package_ without affecting the next one.
  test::TempDir dir_;
  Path share_;
  Path root_;
  SystemPrograms programs_;
  PackageInfo package_;
};

// The refresh check is asked before and after: it must say yes for the empty root and no once
// make_user_root has run with the same package and programs.
TEST_F(UserRoot, FirstStartMakesLinksCopiesAndSettings) {
  EXPECT_TRUE(user_root_needs_refresh(root_, package_, programs_));
  ASSERT_TRUE(make_user_root(root_, package_, programs_).has_value());
  EXPECT_EQ(fs::read_symlink(root_ / "php/php"), programs_.php);
  EXPECT_EQ(fs::read_symlink(root_ / "mariadb/bin/mariadbd"), programs_.mariadbd);
  // Client tools are not listed one by one in SystemPrograms; their link targets come from
  // client_dir joined with the tool's name.
  EXPECT_EQ(fs::read_symlink(root_ / "mariadb/bin/mariadb-install-db"), programs_.client_dir / "mariadb-install-db");
  EXPECT_EQ(test::read_text(root_ / "app/app/code.php"), "<?php // v1");
  EXPECT_EQ(test::read_text(root_ / "app/writable/seed.txt"), "seed");
  EXPECT_EQ(test::read_text(root_ / "data/schema.sql"), "CREATE TABLE t (a INT);");
  EXPECT_TRUE(fs::exists(root_ / "kestavion.conf"));
  // The settings can hold the database password and the bundle key, so the owner alone may read
  // and write them (mode 0600). The mask with perms::all drops the set-id and sticky bits before
  // comparing.
  EXPECT_EQ(fs::status(root_ / "kestavion.conf").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(user_root_needs_refresh(root_, package_, programs_));
  // Nothing half-made is left beside the copies.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".kv-new") || name.ends_with(".kv-old")) << e.path();
  }
}

// Simulates use by the shop between two versions, then checks both sides: the code must match the
// new package exactly, and what the shop wrote must survive.
TEST_F(UserRoot, UpgradeRefreshesTheCodeAndKeepsTheShopsData) {
  ASSERT_TRUE(make_user_root(root_, package_, programs_).has_value());
  // The shop's own: its database, settings (the password), writable files.
  test::write_text(root_ / "mariadb/data/ibdata1", "sales");
  test::write_text(root_ / "kestavion.conf", "db_root_password = Secret123\n");
  // This file is in the package as well as in the root. Copying the app folder afresh would put
  // "seed" back, so what already lies in writable has to win over the package's copy.
  test::write_text(root_ / "app/writable/seed.txt", "changed by the shop");
  test::write_text(root_ / "app/writable/uploads/logo.png", "png");
  test::write_text(root_ / "tmp/kestavion_server.log", "log");
  // The next version: new code, a file gone, the router gone.
  test::write_text(share_ / "app/app/code.php", "<?php // v2");
  // Copying new files over the old ones would not be enough: a file the package has dropped must
  // disappear from the root too, in a folder (index.php) as well as at the top level (router.php).
  fs::remove(share_ / "app/public/index.php");
  test::write_text(share_ / "app/public/main.php", "<?php echo 'v2';");
  fs::remove(share_ / "router.php");
  package_.version = "2.0.0";

  EXPECT_TRUE(user_root_needs_refresh(root_, package_, programs_));
  ASSERT_TRUE(make_user_root(root_, package_, programs_).has_value());
  EXPECT_EQ(test::read_text(root_ / "app/app/code.php"), "<?php // v2");
  EXPECT_FALSE(fs::exists(root_ / "app/public/index.php"));
  EXPECT_TRUE(fs::exists(root_ / "app/public/main.php"));
  EXPECT_FALSE(fs::exists(root_ / "router.php"));
  EXPECT_EQ(test::read_text(root_ / "mariadb/data/ibdata1"), "sales");
  EXPECT_EQ(test::read_text(root_ / "kestavion.conf"), "db_root_password = Secret123\n");
  EXPECT_EQ(test::read_text(root_ / "app/writable/seed.txt"), "changed by the shop");
  EXPECT_EQ(test::read_text(root_ / "app/writable/uploads/logo.png"), "png");
  EXPECT_EQ(test::read_text(root_ / "tmp/kestavion_server.log"), "log");
  // The refresh must also record the new version, or the next start would do the whole work again.
  EXPECT_FALSE(user_root_needs_refresh(root_, package_, programs_));
}

// The package's version stays the same here, so comparing versions cannot be enough: the check has
// to look at the links themselves. Repairing also shows that make_user_root can run on a root that
// is already complete.
TEST_F(UserRoot, AMissingProgramLinkIsMadeAgain) {
  ASSERT_TRUE(make_user_root(root_, package_, programs_).has_value());
  fs::remove(root_ / "mariadb/bin/mariadb-dump");
  EXPECT_TRUE(user_root_needs_refresh(root_, package_, programs_));
  ASSERT_TRUE(make_user_root(root_, package_, programs_).has_value());
  EXPECT_EQ(fs::read_symlink(root_ / "mariadb/bin/mariadb-dump"), programs_.client_dir / "mariadb-dump");
}

// A package may carry its code as one bundle instead of the app/app folder. The root then gets the
// bundle, no app/app, and the key in its settings.
TEST_F(UserRoot, TheBundlesKeyReachesTheSettingsAndANewKeyReplacesIt) {
  fs::remove_all(share_ / "app/app");
  test::write_text(share_ / "app_bundle.kvpk", "bundle");
  package_.bundle_key = kKey;
  ASSERT_TRUE(make_user_root(root_, package_, programs_).has_value());
  EXPECT_FALSE(fs::exists(root_ / "app/app"));
  EXPECT_EQ(test::read_text(root_ / "app_bundle.kvpk"), "bundle");
  EXPECT_NE(test::read_text(root_ / "kestavion.conf").find("bundle_key = " + kKey), std::string::npos);

  // The password line stands for a setting the shop has made. Writing the settings afresh for the
  // new key would lose it, so only the bundle_key line may change.
  test::write_text(root_ / "kestavion.conf", "bundle_key = " + kKey + "\ndb_root_password = Secret123\n");
  package_.bundle_key = std::string(64, 'b');
  package_.version = "2";
  ASSERT_TRUE(make_user_root(root_, package_, programs_).has_value());
  const std::string conf = test::read_text(root_ / "kestavion.conf");
  // Adding the new key is not enough: the old one has to be gone, so that the file does not hold
  // two bundle_key values.
  EXPECT_EQ(conf.find(kKey), std::string::npos);
  EXPECT_NE(conf.find("bundle_key = " + package_.bundle_key), std::string::npos);
  EXPECT_NE(conf.find("db_root_password = Secret123"), std::string::npos);
}
#endif

}  // namespace
}  // namespace kv
