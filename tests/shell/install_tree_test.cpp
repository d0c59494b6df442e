#include <gtest/gtest.h>

#include <algorithm>

#include "platform/os.h"
#include "platform/private_dir.h"
#include "shell/install_tree.h"
#include "shell/splash_page.h"
#include "support/case_names.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

struct LangCase {
  std::string bytes;
  std::string lang;
};
void PrintTo(const LangCase& c, std::ostream* os) { *os << test::shown_text(c.bytes); }
class SplashLanguage : public ::testing::TestWithParam<LangCase> {};
TEST_P(SplashLanguage, PicksArabicUnlessFrenchOrEnglish) {
  EXPECT_EQ(splash_language_from(GetParam().bytes), GetParam().lang);
}
INSTANTIATE_TEST_SUITE_P(Cases, SplashLanguage,
                         ::testing::Values(LangCase{"FR\n", "fr"}, LangCase{"English", "en"},
                                           LangCase{"  EN-us  ", "en"}, LangCase{"en", "en"}, LangCase{"de", "ar"},
                                           LangCase{"", "ar"}, LangCase{"e", "ar"}, LangCase{" f \n", "ar"},
                                           LangCase{"ar_EG", "ar"}, LangCase{"fr\xff", "ar"},
                                           LangCase{"\xE2\x80\x83" "fr_CA", "fr"}));

TEST(SplashLanguage, MissingFileGivesArabic) {
  test::TempDir root;
  EXPECT_EQ(read_splash_language(root.path()), "ar");
  test::write_text(root / "tmp/kestavion_lang", "fr\r\n");
  EXPECT_EQ(read_splash_language(root.path()), "fr");
}

TEST(PrepareInstallTree, CreatesFoldersSweepsCachesAndWritesTheSplashPage) {
  test::TempDir root;
  const auto cache = root / "app/writable/cache";
  // Only the exact-case prefixes are swept; Windows file names know no case,
  // so there the lower-case twin is the same file.
  const bool cased = platform::this_os() == platform::OsFamily::posix;
  // "FileLocator.php" is here as a near miss: it shares its start with "FileLocatorCache_x" but
  // lacks the full prefix, so it has to survive the sweep.
  for (const char* name : {"FactoriesCache_config", "FileLocatorCache_x", "routes_mig_ok.json", "FileLocator.php",
                           "keep.txt"})
    test::write_text(cache / name, "x");
  if (cased) test::write_text(cache / "factoriescache_config", "x");
  test::write_text(root / "public/.kv_ready", "1");
  // A marker of the same name in a second place. Only the one directly under public is removed, so
  // the removal must not search the tree by file name.
  test::write_text(root / "app/public/.kv_ready", "1");
  // An existing page with other content shows that the splash page is rewritten on each call and
  // not only when it is missing.
  test::write_text(root / "tmp/splash.html", "old");

  prepare_install_tree(root.path());

  for (const char* dir : {"app/writable/cache", "app/writable/logs", "app/writable/session", "app/writable/uploads",
                          "app/writable/debugbar", "tmp/sessions"})
    EXPECT_TRUE(std::filesystem::is_directory(root / dir)) << dir;
  EXPECT_FALSE(std::filesystem::exists(cache / "FactoriesCache_config"));
  EXPECT_FALSE(std::filesystem::exists(cache / "FileLocatorCache_x"));
  EXPECT_FALSE(std::filesystem::exists(cache / "routes_mig_ok.json"));
  if (cased) {
    EXPECT_TRUE(std::filesystem::exists(cache / "factoriescache_config"));
  }
  EXPECT_TRUE(std::filesystem::exists(cache / "FileLocator.php"));
  EXPECT_TRUE(std::filesystem::exists(cache / "keep.txt"));
  EXPECT_FALSE(std::filesystem::exists(root / "public/.kv_ready"));
  EXPECT_TRUE(std::filesystem::exists(root / "app/public/.kv_ready"));
  EXPECT_EQ(test::read_text(root / "tmp/splash.html"), std::string(splash_page_bytes()));
}

// Session files are named by the sign-in cookie: nobody but the owner may
// list them. Folders an earlier version left open are narrowed, once, with
// one log line.
TEST(PrepareInstallTree, PrivateFoldersAreOwnerOnlyAndWiderOnesAreNarrowedWithOneLine) {
  if (!platform::has_owner_and_mode()) GTEST_SKIP() << "access lists, not modes, on this system";
  test::TempDir root;
  std::filesystem::create_directories(root / "app/public");
  // Only mariadb/bin is made here, yet mariadb/data is checked below, as is public: the call
  // itself has to create both, already closed to everyone but the owner.
  std::filesystem::create_directories(root / "mariadb/bin");
  prepare_install_tree(root.path());
  for (const char* dir : {"tmp", "tmp/sessions", "app/writable", "app/writable/session", "app/writable/logs",
                          "mariadb/data", "public"})
    EXPECT_EQ(platform::entry_facts(root / dir)->mode & 0777, 0700u) << dir;
  EXPECT_FALSE(std::filesystem::exists(root / "tmp/kestavion_server.log")) << "nothing to say on a fresh root";

  // The folders are widened after the first call, so the second one meets existing folders and has
  // to correct their modes. Setting the mode only on creation would not pass.
  std::filesystem::permissions(root / "tmp/sessions", std::filesystem::perms(0755));
  std::filesystem::permissions(root / "app/writable/session", std::filesystem::perms(0777));
  prepare_install_tree(root.path());
  EXPECT_EQ(platform::entry_facts(root / "tmp/sessions")->mode & 0777, 0700u);
  EXPECT_EQ(platform::entry_facts(root / "app/writable/session")->mode & 0777, 0700u);
  const std::string log = test::read_text(root / "tmp/kestavion_server.log");
  EXPECT_NE(log.find("] Access narrowed to the owner only: "), std::string::npos) << log;
  EXPECT_NE(log.find("tmp/sessions (was 0755)"), std::string::npos) << log;
  EXPECT_NE(log.find("app/writable/session (was 0777)"), std::string::npos) << log;
  // Two folders were narrowed but the log holds a single newline, so both must be named in one
  // line. As the first call wrote no log, that line comes from the second call alone.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
}  // namespace kv
