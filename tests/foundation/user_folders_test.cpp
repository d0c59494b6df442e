// Per-user folders used only when they are the user's alone, and the
// installation's private folders made and kept owner-only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/user_folders.h"
#include "platform/private_dir.h"
#include "platform/system.h"
#include "support/temp_dir.h"
#include "support/test_user.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using platform::EntryFacts;

// Invented user ids. The chain is judged from the facts handed in, so these cases need neither
// real accounts nor real folders.
constexpr std::uint32_t kMe = 1000;
constexpr std::uint32_t kOther = 1001;

// Describes an existing folder: the first flag says that the entry is a folder, and the
// file_in_the_way case sets it to false.
ChainEntry dir(const char* path, std::uint32_t owner, unsigned mode) {
  return ChainEntry{path, EntryFacts{owner, mode, true, false}};
}

struct ChainCase {
  const char* name;
  // Runs from the root folder downwards, one entry for each level of the path.
  std::vector<ChainEntry> chain;
  // Position of the per-user area in the chain. It equals the chain's length when the area does
  // not exist yet, as in planned_area_in_tmp with two entries and index 2.
  std::size_t base_index;
  std::uint32_t uid;
  // True for a folder that this user has just created under a unique name, which is what makes a
  // shared parent such as /tmp acceptable.
  bool made_here;
  std::optional<FolderFault> fault;
  // The path that the problem must name. It is not looked at when no fault is expected.
  const char* at;
};
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

// The same /tmp with mode 01777 gives different results. It is refused as the direct parent of a
// named area, accepted when the area was made here, and accepted higher up when a folder of the
// system lies between. Without the sticky bit a world-writable folder above is refused in any
// case, because others could rename what is inside it.
const ChainCase kChainCases[] = {
    {"home_cache",
     {dir("/", 0, 0755), dir("/home", 0, 0755), dir("/home/u", kMe, 0755), dir("/home/u/.cache", kMe, 0700),
      dir("/home/u/.cache/Kestavion", kMe, 0700)},
     3, kMe, false, std::nullopt, ""},
    // Checked from the first folder the user owns, not only from the area.
    {"group_writable_home",
     {dir("/", 0, 0755), dir("/home", 0, 0755), dir("/home/u", kMe, 0775), dir("/home/u/.cache", kMe, 0700)}, 3, kMe,
     false, FolderFault::writable_by_others, "/home/u"},
    // The attack: $TMPDIR as the area, where another user had made the
    // compiled-script folders world-writable.
    {"others_opcache_in_tmp",
     {dir("/", 0, 0755), dir("/tmp", 0, 01777), dir("/tmp/Kestavion", kOther, 0777),
      dir("/tmp/Kestavion/opcache", kMe, 0700)},
     1, kMe, false, FolderFault::foreign_owner, "/tmp"},
    {"others_folder_below_our_area",
     {dir("/", 0, 0755), dir("/home", 0, 0755), dir("/home/u", kMe, 0700), dir("/home/u/.cache", kMe, 0700),
      dir("/home/u/.cache/Kestavion", kOther, 0777)},
     3, kMe, false, FolderFault::foreign_owner, "/home/u/.cache/Kestavion"},
    // Our own folder directly in /tmp, not made by us as a new one.
    {"own_folder_named_in_tmp",
     {dir("/", 0, 0755), dir("/tmp", 0, 01777), dir("/tmp/Kestavion", kMe, 0700)}, 2, kMe, false,
     FolderFault::shared_parent, "/tmp"},
    // Not there yet: what exists is judged, and /tmp is still no parent.
    {"planned_area_in_tmp", {dir("/", 0, 0755), dir("/tmp", 0, 01777)}, 2, kMe, false, FolderFault::shared_parent,
     "/tmp"},
    {"planned_area_in_home", {dir("/", 0, 0755), dir("/home", 0, 0755), dir("/home/u", kMe, 0700)}, 3, kMe, false,
     std::nullopt, ""},
    {"unique_folder_made_in_tmp",
     {dir("/", 0, 0755), dir("/tmp", 0, 01777), dir("/tmp/kestavion-1000-data-Ab3xZ9", kMe, 0700),
      dir("/tmp/kestavion-1000-data-Ab3xZ9/Kestavion", kMe, 0700)},
     2, kMe, true, std::nullopt, ""},
    // Deeper below a sticky shared folder, behind folders of the system's own.
    {"below_a_system_folder_in_tmp",
     {dir("/", 0, 0755), dir("/tmp", 0, 01777), dir("/tmp/ci", 0, 0755), dir("/tmp/ci/u", kMe, 0700)}, 3, kMe, false,
     std::nullopt, ""},
    {"world_writable_without_sticky_above",
     {dir("/", 0, 0755), dir("/srv", 0, 0777), dir("/srv/u", kMe, 0700)}, 2, kMe, false,
     FolderFault::writable_by_others, "/srv"},
    {"another_users_folder_above",
     {dir("/", 0, 0755), dir("/srv", kOther, 0755), dir("/srv/u", kMe, 0700)}, 2, kMe, false,
     FolderFault::foreign_owner, "/srv"},
    {"group_writable_area",
     {dir("/", 0, 0755), dir("/home", 0, 0755), dir("/home/u", kMe, 0700), dir("/home/u/.cache", kMe, 0770)}, 3, kMe,
     false, FolderFault::writable_by_others, "/home/u/.cache"},
    {"missing_folder",
     {dir("/", 0, 0755), ChainEntry{"/gone", std::nullopt}}, 1, kMe, false, FolderFault::missing, "/gone"},
    {"file_in_the_way",
     {dir("/", 0, 0755), ChainEntry{"/f", EntryFacts{kMe, 0600, false, false}}}, 1, kMe, false,
     FolderFault::not_a_folder, "/f"},
    // The administrator owns every system folder: only the area is his own
    // part, and /tmp is still no parent of it.
    {"root_below_tmp_named",
     {dir("/", 0, 0755), dir("/tmp", 0, 01777), dir("/tmp/Kestavion", 0, 0700)}, 2, 0, false,
     FolderFault::shared_parent, "/tmp"},
    {"root_home_cache",
     {dir("/", 0, 0755), dir("/root", 0, 0700), dir("/root/.cache", 0, 0775)}, 2, 0, false,
     FolderFault::writable_by_others, "/root/.cache"},
};

class FolderChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(FolderChain, IsJudgedAlongTheWholePath) {
  const ChainCase& c = GetParam();
  auto got = judge_folder_chain(c.chain, c.base_index, c.uid, c.made_here);
  // Has to stop the test on a mismatch, since the next lines read the expected fault, which is
  // empty for the accepted chains.
  ASSERT_EQ(got.has_value(), c.fault.has_value()) << (got ? folder_problem_text(*got) : "");
  if (got) {
    EXPECT_EQ(got->fault, *c.fault);
    EXPECT_EQ(got->where, Path(c.at));
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, FolderChain, ::testing::ValuesIn(kChainCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// 0755 for a rejected folder would read as a wide mode, not as "writable".
TEST(FolderChain, MessagesNameOwnerAndMode) {
  const FolderProblem p{FolderFault::writable_by_others, "/home/u/.cache", 0, 0777};
  EXPECT_EQ(folder_problem_text(p), "/home/u/.cache can be changed by other users (owned by root, mode 0777)");
  // The path appears twice because the folder that is refused and the folder at fault can differ:
  // a home that is group-writable spoils the .cache below it.
  EXPECT_EQ(folder_refused_message("/home/u/.cache", p, "/tmp/kestavion-0-data-x"),
            "WARNING: per-user folder /home/u/.cache not used: /home/u/.cache can be changed by other users (owned "
            "by root, mode 0777); using /tmp/kestavion-0-data-x instead");
}

TEST(LocalDataCandidates, PosixNeverFallsBackToASharedFolder) {
  DataBaseEnv env;
  env.local_app_data = "/data/local";
  // A relative path is passed over, as it would depend on the current folder. The list goes on
  // with .cache below the home folder, and the two temporary folders do not appear in it.
  env.xdg_cache_home = "relative/cache";
  env.home = "/home/shop";
  env.temp = "/tmp";
  env.tmpdir = "/tmp";
  env.home_from_user_database = Path("/home/shop");
  EXPECT_EQ(local_data_candidates(env, platform::OsFamily::posix),
            (std::vector<Path>{"/data/local", "/home/shop/.cache"}));
  env.local_app_data.reset();
  env.xdg_cache_home = "/xdg";
  // Without HOME in the environment, the home folder from the user database takes its place.
  env.home.reset();
  env.home_from_user_database = Path("/var/lib/shop");
  EXPECT_EQ(local_data_candidates(env, platform::OsFamily::posix),
            (std::vector<Path>{"/xdg", "/var/lib/shop/.cache"}));
  // Windows keeps its own chain, temporary folders included.
  env.home = "C:\\Users\\u";
  EXPECT_EQ(local_data_candidates(env, platform::OsFamily::windows).back(), Path("/tmp"));
}

TEST(AccessAdvice, SaysOwnerModeAndWhoRuns) {
  EXPECT_EQ(posix_access_advice(AccessNeeded::write, "/srv/k/tmp", OwnerAndMode{"root", 0755}, "alice"),
            "/srv/k/tmp is owned by root, mode 0755; Kestavion runs as alice and needs write access to it.");
  // When owner and mode could not be found out, the advice leaves them out and still names the
  // user and the access needed.
  EXPECT_EQ(posix_access_advice(AccessNeeded::read, "/srv/k/kestavion.conf", std::nullopt, "alice"),
            "Kestavion runs as alice and needs read access to /srv/k/kestavion.conf.");
}

TEST(NarrowedMessage, NamesTheFirstFewAndCountsTheRest) {
  std::vector<Narrowed> n{{"tmp", 0755}, {"tmp/sessions", 0755}};
  EXPECT_EQ(narrowed_message(n), "Access narrowed to the owner only: tmp (was 0755), tmp/sessions (was 0755)");
  for (int i = 0; i < 6; ++i) n.push_back({"app/writable/logs/log-" + std::to_string(i) + ".log", 0644});
  // Two entries from before and six log files make eight. Six are named and the remaining two are
  // counted.
  EXPECT_TRUE(narrowed_message(n).ends_with(" and 2 more")) << narrowed_message(n);
}

// Keeps the permission bits together with setuid, setgid and sticky, so a comparison with 0700
// also notices a stray special bit. The entry must exist, as the result is used without a check.
unsigned mode_of(const Path& p) { return platform::entry_facts(p)->mode & 07777; }

class UserFolders : public ::testing::Test {
 protected:
  test::TempDir dir{"kv-userfolders"};
};

TEST_F(UserFolders, MadeForTheOwnerOnlyAndChecked) {
  const Path base = dir / "home" / ".cache";
  // Neither the area nor its parent exists yet, so the call has to create the whole path. The area
  // itself and the levels below it are then checked for mode 0700.
  auto made = make_user_folder(base, Path("Kestavion") / "opcache" / "k");
  ASSERT_TRUE(made) << folder_problem_text(made.error());
  for (const Path& p : {base, base / "Kestavion", base / "Kestavion/opcache", *made}) EXPECT_EQ(mode_of(p), 0700u) << p;
}

TEST_F(UserFolders, WideFolderBelowTheAreaIsNarrowedButAWideAreaIsRefused) {
  const Path base = dir / "cache";
  // The modes are set explicitly after creation, because the umask of whoever runs the tests would
  // otherwise decide them.
  fs::create_directories(base / "Kestavion");
  ::chmod(base.c_str(), 0700);
  ::chmod((base / "Kestavion").c_str(), 0777);
  // Below the area the folder is the program's own, so a wide mode is corrected and the call
  // succeeds.
  ASSERT_TRUE(make_user_folder(base, "Kestavion"));
  EXPECT_EQ(mode_of(base / "Kestavion"), 0700u);
  // The user's own folder is not ours to change: it is refused.
  ::chmod(base.c_str(), 0777);
  auto refused = make_user_folder(base, "Kestavion");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault, FolderFault::writable_by_others);
  EXPECT_EQ(mode_of(base), 0777u);
}

TEST_F(UserFolders, ALinkOutOfTheAreaIsRefused) {
  const Path base = dir / "cache";
  fs::create_directories(base);
  fs::create_directories(dir / "elsewhere");
  // The target belongs to the same user, so its owner cannot be the reason for the refusal; the
  // link itself is.
  fs::create_directory_symlink(dir / "elsewhere", base / "Kestavion");
  EXPECT_FALSE(make_user_folder(base, "Kestavion"));
}

TEST_F(UserFolders, AnotherUsersFoldersAreNeverUsed) {
  std::string why;
  // Needs a second real account. Where none can be set up, the test is skipped and shows the
  // reason.
  auto other = test::TestUser::make(&why);
  if (!other) GTEST_SKIP() << why;
  // His folder in the middle of ours, and his world-writable folder as ours.
  const Path base = dir / "cache";
  fs::create_directories(base);
  ::chmod(base.c_str(), 0700);
  other->make_folder(base, "Kestavion", 0777);
  auto r = make_user_folder(base, Path("Kestavion") / "opcache");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, FolderFault::foreign_owner);
  // The problem names the folder in the middle, where the chain breaks, and not the opcache folder
  // that was asked for.
  EXPECT_EQ(r.error().where, base / "Kestavion");
}

TEST_F(UserFolders, ThePrivateTemporaryAreaIsOursAndFoundAgain) {
  auto first = private_temp_base();
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(*first), 0700u);
  EXPECT_TRUE(first->filename().string().starts_with("kestavion-" + std::to_string(platform::effective_user_id()) +
                                                    "-data-"));
  // The last argument says that the folder was made here. It matters because the parent is
  // normally the shared temporary folder, which is refused for other areas.
  EXPECT_TRUE(check_user_folder(*first, *first, true));
  // A second call must return the same folder; a new one at each call would scatter the data and
  // leave folders behind.
  EXPECT_EQ(private_temp_base(), first);
  // Gone (a cleaner emptied /tmp): made again.
  std::error_code ec;
  // The form with an error code does not throw, so a failed removal shows up in the checks and
  // does not abort the test.
  fs::remove_all(*first, ec);
  auto again = private_temp_base();
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::is_directory(*again));
  // This folder lies outside the fixture's own temporary folder, so the test has to remove it
  // itself.
  fs::remove_all(*again, ec);
}

TEST_F(UserFolders, UnusableCandidatesAreSkippedWithTheirReason) {
  const Path wide = dir / "wide";
  fs::create_directories(wide);
  ::chmod(wide.c_str(), 0777);
  const Path good = dir / "good";
  test::ScopedEnv a("LOCALAPPDATA", wide.c_str());
  test::ScopedEnv b("XDG_CACHE_HOME", good.c_str());
  std::vector<RefusedFolder> refused;
  // The first variable points to a folder with mode 0777, which is skipped and recorded; the
  // second names a folder that does not exist yet and is judged by what lies above it.
  EXPECT_EQ(choose_local_data_base(&refused), good);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].folder, wide);
  EXPECT_EQ(refused[0].problem.fault, FolderFault::writable_by_others);
  // Choosing makes nothing; the folders are made where they are used.
  EXPECT_FALSE(fs::exists(good));
}

// The installation's own folders.
TEST_F(UserFolders, InstallFoldersAreMadeOwnerOnlyWithoutALogLine) {
  fs::create_directories(dir / "app" / "public");
  fs::create_directories(dir / "mariadb" / "bin");
  const auto narrowed = secure_install_folders(dir.path());
  // Folders created by the call are not reported. The list is for entries that were there before
  // with wider access.
  EXPECT_TRUE(narrowed.empty()) << narrowed_message(narrowed);
  for (const Path& rel : private_install_entries()) EXPECT_EQ(mode_of(dir / rel), 0700u) << rel;
}

TEST_F(UserFolders, WiderInstallFoldersAndTheirFilesAreNarrowed) {
  fs::create_directories(dir / "app" / "public");
  fs::create_directories(dir / "mariadb" / "bin");
  fs::create_directories(dir / "tmp" / "sessions");
  fs::create_directories(dir / "app" / "writable" / "logs");
  test::write_text(dir / "tmp" / "sessions" / "sess_abc", "x");
  test::write_text(dir / "tmp" / "kestavion_server.log", "x");
  test::write_text(dir / "app" / "writable" / "logs" / "log.php", "x");
  test::write_text(dir / ".kestavion_port_db", "50000");
  // Folders get 0755 and files 0644, set explicitly so that the result does not depend on the
  // umask.
  for (const char* p : {"tmp", "tmp/sessions", "app/writable", "app/writable/logs"}) ::chmod((dir / p).c_str(), 0755);
  for (const char* p : {"tmp/sessions/sess_abc", "tmp/kestavion_server.log", "app/writable/logs/log.php",
                        ".kestavion_port_db"})
    ::chmod((dir / p).c_str(), 0644);
  // A link inside is neither followed nor changed.
  test::write_text(dir / "outside", "x");
  ::chmod((dir / "outside").c_str(), 0644);
  // Changing the mode through a link would change its target, so the mode of the outside file
  // shows whether the link was followed.
  fs::create_symlink(dir / "outside", dir / "tmp" / "link");

  const auto narrowed = secure_install_folders(dir.path());
  std::vector<std::string> names;
  // The entries are relative to the installation folder. The generic form uses forward slashes,
  // which lets them be compared with the literals below.
  for (const auto& n : narrowed) names.push_back(n.entry.generic_string());
  for (const char* p : {"tmp", "tmp/sessions", "tmp/sessions/sess_abc", "tmp/kestavion_server.log", "app/writable",
                        "app/writable/logs", "app/writable/logs/log.php", ".kestavion_port_db"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), p), names.end()) << p;
    // Looks at the bits for group and others alone, because folders and files keep different bits
    // for their owner.
    EXPECT_EQ(mode_of(dir / p) & 077, 0u) << p;
  }
  EXPECT_EQ(mode_of(dir / "outside"), 0644u);
  // Once narrowed, a second start has nothing to say.
  EXPECT_TRUE(secure_install_folders(dir.path()).empty());
}

}  // namespace
}  // namespace kv
