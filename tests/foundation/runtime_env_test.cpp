#include <gtest/gtest.h>

#include <map>

#include "foundation/runtime_env.h"
#include "platform/private_dir.h"
#include "support/case_names.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

struct FlagCase {
  std::string value;
  bool expected;
};
void PrintTo(const FlagCase& c, std::ostream* os) { *os << test::shown_text(c.value); }
class FlagValue : public ::testing::TestWithParam<FlagCase> {};
TEST_P(FlagValue, OnlyTheFourWordsAreTrue) { EXPECT_EQ(is_true_flag_value(GetParam().value), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(Cases, FlagValue,
                         ::testing::Values(FlagCase{"1", true}, FlagCase{"on", true}, FlagCase{" Yes ", true},
                                           FlagCase{"TRUE", true}, FlagCase{"\xE2\x80\x83true\n", true},
                                           FlagCase{"0", false}, FlagCase{"y", false}, FlagCase{"enabled", false},
                                           FlagCase{"TRUE1", false}, FlagCase{"", false}, FlagCase{"  ", false},
                                           FlagCase{"\xff", false}, FlagCase{"\xC3\x96N", false}));

TEST(EnvFlag, ReadsTheEnvironment) {
  test::ScopedEnv a("KV_TEST_FLAG", " Yes ");
  EXPECT_TRUE(env_flag("KV_TEST_FLAG"));
  // Text that is not valid UTF-8 must read as false and not raise an error.
  test::ScopedEnv b("KV_TEST_FLAG", "\xff\xfe");
  EXPECT_FALSE(env_flag("KV_TEST_FLAG"));
  test::ScopedEnv c("KV_TEST_FLAG", nullptr);
  EXPECT_FALSE(env_flag("KV_TEST_FLAG"));
}

// Markers at levels of a deep tree: root = base/l1/l2/l3/l4/l5 (level 0 is root).
struct LanCase {
  // Null for either variable means unset, which differs from "0": that one is set but not true.
  const char* disable_env;
  const char* enable_env;
  std::vector<std::pair<int, std::string>> markers;  // (level, marker name)
  bool expected;
};
void PrintTo(const LanCase& c, std::ostream* out) {
  auto& os = *out;
  const auto env = [](const char* v) { return v ? test::shown_text(v) : std::string("unset"); };
  os << "disable=" << env(c.disable_env) << ",enable=" << env(c.enable_env);
  for (const auto& [level, name] : c.markers) os << "," << level << ":" << name;
}
class LanExposure : public ::testing::TestWithParam<LanCase> {};

TEST_P(LanExposure, FollowsTheOrderOfSources) {
  test::TempDir base;
  std::filesystem::path levels[6];
  levels[5] = base.path();
  // Fills the levels from the outside in: i = 4 gives base/l1 and i = 0 gives base/l1/l2/l3/l4/l5.
  // A higher index is therefore a folder further up, with level 5 as the temporary folder itself.
  for (int i = 4; i >= 0; --i) levels[i] = levels[i + 1] / ("l" + std::to_string(5 - i));
  std::filesystem::create_directories(levels[0]);
  for (const auto& [level, name] : GetParam().markers) {
    // A trailing slash asks for a folder of that name instead of a file, and substr cuts the slash
    // off. One case uses it to show that a marker counts whatever kind of entry it is.
    if (name.ends_with("/"))
      std::filesystem::create_directories(levels[level] / "tmp" / name.substr(0, name.size() - 1));
    else
      test::write_text(levels[level] / "tmp" / name, "");
  }
  // Both variables are set or unset in every case, so values from the machine running the tests
  // cannot change the outcome.
  test::ScopedEnv d("KESTAVION_DISABLE_LAN", GetParam().disable_env);
  test::ScopedEnv e("KESTAVION_ENABLE_LAN", GetParam().enable_env);
  EXPECT_EQ(lan_enabled(levels[0]), GetParam().expected);
}

// The order shown is: a true disable variable, a true enable variable, then markers, and LAN
// access is on when nothing speaks. A variable that is not true, like "0", leaves the decision to
// the markers. Within one folder "disabled" wins over "enabled", but a nearer folder wins over one
// further up. The search takes in the root and four parents: a marker at level 4 counts and one at
// level 5 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanExposure,
    ::testing::Values(
        LanCase{nullptr, nullptr, {}, true}, LanCase{" Yes ", nullptr, {}, false}, LanCase{"1", "1", {}, false},
        LanCase{nullptr, "1", {{0, "kestavion_lan_disabled"}}, true},
        LanCase{"0", nullptr, {{0, "kestavion_lan_disabled"}}, false},
        LanCase{"TRUE1", nullptr, {}, true},
        LanCase{nullptr, nullptr, {{0, "kestavion_lan_disabled"}, {0, "kestavion_lan_enabled"}}, false},
        LanCase{nullptr, nullptr, {{0, "kestavion_lan_enabled"}, {1, "kestavion_lan_disabled"}}, true},
        LanCase{nullptr, nullptr, {{4, "kestavion_lan_disabled"}}, false},
        LanCase{nullptr, nullptr, {{5, "kestavion_lan_disabled"}}, true},
        LanCase{nullptr, nullptr, {{2, "kestavion_lan_disabled/"}}, false}));

// Works down the chain by unsetting one source at a time. The ScopedEnv objects must all stay
// alive to the end, because each step relies on the earlier sources still being out of the way.
TEST(LocalDataBase, FallsBackInOrder) {
  if (platform::this_os() == platform::OsFamily::windows) GTEST_SKIP() << "the POSIX chain (Windows: see below)";
  test::ScopedEnv a("LOCALAPPDATA", "/data/local");
  EXPECT_EQ(local_data_base(), "/data/local");
  test::ScopedEnv b("LOCALAPPDATA", nullptr);
  test::ScopedEnv c("XDG_CACHE_HOME", "/xdg");
  EXPECT_EQ(local_data_base(), "/xdg");
  test::ScopedEnv d("XDG_CACHE_HOME", nullptr);
  test::ScopedEnv e("HOME", "/home/shop");
  EXPECT_EQ(local_data_base(), "/home/shop/.cache");
  test::ScopedEnv f("HOME", nullptr);
  test::ScopedEnv g("TEMP", "/t");
  if (platform::this_os() == platform::OsFamily::posix) {
    // A shared temporary folder is never the per-user area: the home folder
    // of the user database comes next (or a private folder made in /tmp).
    const auto home = platform::home_from_user_database();
    // An account may have no home folder in the user database. What follows then depends on the
    // machine, so nothing is asserted.
    if (home) {
      EXPECT_EQ(local_data_base(), *home / ".cache");
    }
    return;
  }
  EXPECT_EQ(local_data_base(), "/t");
  test::ScopedEnv h("TEMP", nullptr);
  test::ScopedEnv i("TMPDIR", nullptr);
  EXPECT_EQ(local_data_base(), ".");
  EXPECT_EQ(app_data_dir("/srv/shop"), Path("./Kestavion") / installation_key("/srv/shop"));
}

// Backups are kept below the data folder, never the cache that cleaners
// empty; LOCALAPPDATA (Windows, and the tests' own folder) still comes first.
TEST(LocalDataHome, DataFolderNotTheCache) {
  test::ScopedEnv a("LOCALAPPDATA", "/data/local");
  test::ScopedEnv c("XDG_CACHE_HOME", "/xdg-cache");
  test::ScopedEnv d("XDG_DATA_HOME", "/xdg-data");
  test::ScopedEnv e("HOME", "/home/shop");
  // All four variables are set at this point, so the result shows precedence and not just a
  // fallback.
  EXPECT_EQ(local_data_home(), "/data/local");
  if (platform::this_os() == platform::OsFamily::windows) return;
  test::ScopedEnv b("LOCALAPPDATA", nullptr);
  EXPECT_EQ(local_data_home(), "/xdg-data");
  // The same environment gives two different folders, which is what keeps backups out of the
  // cache.
  EXPECT_EQ(local_data_base(), "/xdg-cache");
  {
    // The inner scope limits the relative value to this one check.
    test::ScopedEnv relative("XDG_DATA_HOME", "data");  // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(local_data_home(), Path("/home/shop") / ".local" / "share");
  }
  test::ScopedEnv f("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(local_data_home(), Path("/home/shop") / ".local" / "share");
  test::ScopedEnv g("HOME", nullptr);
  // With neither XDG_DATA_HOME nor HOME there is no data folder to name, so the cache's chain is
  // used after all. XDG_CACHE_HOME is still set from above, so both calls give /xdg-cache.
  EXPECT_EQ(local_data_home(), local_data_base());
}


// One made-up environment for a given system and the folder expected from it. Variables left out
// of the map count as unset.
struct BaseCase {
  const char* name;
  platform::OsFamily os;
  std::map<std::string, std::string> env;
  const char* expected;
};
// GoogleTest finds this by argument type when it prints a parameter. Without it a failure would
// show the raw bytes of the struct.
void PrintTo(const BaseCase& c, std::ostream* os) { *os << c.name; }
class LocalDataBaseChain : public ::testing::TestWithParam<BaseCase> {};

// Windows has the documented chain alone: the POSIX stand-ins (XDG, HOME,
// TMPDIR) are never read there, even when something has set them.
TEST_P(LocalDataBaseChain, TakesTheFirstSetVariableOfThePlatformsChain) {
  const auto& c = GetParam();
  // "/xdg" names no drive: it is not an absolute path on Windows.
  if (c.os == platform::OsFamily::posix && platform::this_os() == platform::OsFamily::windows)
    GTEST_SKIP() << "POSIX paths are not absolute on Windows";
  // Stands in for the real environment. It keeps "not set" (no value) apart from "set to nothing"
  // (an empty string), so the chain itself has to skip the empty LOCALAPPDATA in one of the cases.
  const auto env = [&](const std::string& name) -> std::optional<std::string> {
    auto it = c.env.find(name);
    return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // The expected text is UTF-8. Building a path straight from a narrow string on Windows would use
  // the system's code page and could garble the Arabic folder name.
  EXPECT_EQ(local_data_base_for(c.os, env), path_from_utf8(c.expected));
}

using platform::OsFamily;
// In the two POSIX cases that set TEMP, it is passed over for XDG_CACHE_HOME or for .cache below
// HOME. When no variable of the chain is set, both systems end at ".", the current folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalDataBaseChain,
    ::testing::Values(
        BaseCase{"win_localappdata", OsFamily::windows, {{"LOCALAPPDATA", "C:\\L"}, {"TEMP", "C:\\T"}}, "C:\\L"},
        BaseCase{"win_empty_localappdata", OsFamily::windows, {{"LOCALAPPDATA", ""}, {"TEMP", "C:\\T"}}, "C:\\T"},
        BaseCase{"win_no_xdg_or_home",
                 OsFamily::windows,
                 {{"XDG_CACHE_HOME", "/xdg"}, {"HOME", "/home/shop"}, {"TMPDIR", "/tmp"}},
                 "."},
        BaseCase{"win_arabic_profile", OsFamily::windows,
                 {{"LOCALAPPDATA", "C:\\Users\\\xd8\xb3\xd8\xa7\xd8\xb1\xd8\xa9\\AppData\\Local"}},
                 "C:\\Users\\\xd8\xb3\xd8\xa7\xd8\xb1\xd8\xa9\\AppData\\Local"},
        BaseCase{"posix_xdg", OsFamily::posix, {{"XDG_CACHE_HOME", "/xdg"}, {"TEMP", "/t"}}, "/xdg"},
        BaseCase{"posix_home", OsFamily::posix, {{"HOME", "/home/shop"}, {"TEMP", "/t"}}, "/home/shop/.cache"},
        BaseCase{"posix_nothing", OsFamily::posix, {}, "."}),
    [](const auto& p) { return std::string(p.param.name); });

// On Windows one folder has many spellings: they share one key there, and
// stay apart where case and separators matter.
TEST(InstallationFolders, WindowsSpellingsOfOneFolderShareTheKey) {
  using platform::OsFamily;
  // Naming the system explicitly lets the Windows rules be checked on any machine.
  const auto win = [](const char* p) { return installation_key(p, OsFamily::windows); };
  // Here three things differ at once: letter case, the kind of slash and the slash at the end.
  // None of them may change the key.
  EXPECT_EQ(win("C:\\Kestavion\\Shop"), win("c:/kestavion/shop/"));
  EXPECT_EQ(win("C:\\Kestavion\\Shop"), win("C:\\KESTAVION\\shop\\"));
  EXPECT_NE(win("C:\\Kestavion\\Shop"), win("C:\\Kestavion\\Shop 2"));
  EXPECT_NE(installation_key("/srv/Shop", OsFamily::posix), installation_key("/srv/shop", OsFamily::posix));
}

TEST(InstallationFolders, EachInstallationHasItsOwnAndTheyStayPut) {
  test::ScopedEnv a("LOCALAPPDATA", "/data/local");
  const Path shop = "/srv/shop", other = "/srv/shop 2";
  // The key names the Install root's path, the same on every run.
  if (platform::this_os() == platform::OsFamily::posix) {
    // The literal pins the key's exact value. The key is part of the folder names below, so a
    // different way of computing it would leave existing installations looking in new, empty
    // folders.
    EXPECT_EQ(installation_key(shop), "23924b8039499120");
  }
  EXPECT_NE(installation_key(shop), installation_key(other));
  const std::string key = installation_key(shop);
  EXPECT_EQ(app_data_dir(shop), Path("/data/local") / "Kestavion" / key);
  EXPECT_EQ(app_data_tree_dir(shop), Path("/data/local") / "Kestavion" / key / "rt");
  // The key comes last here, below a shared "opcache" folder, whereas app_data_dir ends in the key
  // itself. That puts the cache beside the installation's folder, not in it.
  EXPECT_EQ(opcache_root(shop), Path("/data/local") / "Kestavion" / "opcache" / key);
  // The kept cache is never inside what a stop deletes, of this installation or another.
  for (const Path& root : {shop, other}) {
    // A relative path that starts with ".." leaves the folder. For the shop's own root, going from
    // Kestavion/<key> to Kestavion/opcache/<key> gives ../opcache/<key>. An empty result means no
    // relative path exists, which also rules out being inside.
    const Path rel = opcache_root(shop).lexically_relative(app_data_dir(root));
    EXPECT_TRUE(rel.empty() || *rel.begin() == "..") << rel;
  }
  // A decrypted tree's cache sits beside the tree, wherever that is.
  EXPECT_EQ(opcache_root_beside(app_data_tree_dir(shop)), app_data_dir(shop) / "opcache");
  // The slash at the end is the point of this case: parent_path of ".../rt/" is ".../rt", so
  // taking it as it stands would put the cache inside the tree.
  EXPECT_EQ(opcache_root_beside("/run/user/1000/kestavion-23924b8039499120/rt/"),
            "/run/user/1000/kestavion-23924b8039499120/opcache");
}

}  // namespace
}  // namespace kv
