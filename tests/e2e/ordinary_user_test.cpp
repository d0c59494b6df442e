// The whole program run by an ordinary user of a shared till, with a second
// local user playing a hostile one: nothing of the installation or of the
// per-user folders can be read or listed by him, his squatted socket folder
// costs nothing, and no socket folder of ours is left behind.
#include <gtest/gtest.h>

#include <thread>

#include "database/mariadb_commands.h"
#include "demo_root.h"
#include "foundation/runtime_env.h"
#include "platform/private_dir.h"
#include "platform/system.h"
#include "support/test_user.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<Path> our_socket_folders(std::uint32_t uid, const Path& data_dir) {
  std::vector<Path> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/tmp", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (is_unique_socket_dir_name(it->path().filename().string(), uid, data_dir)) found.push_back(it->path());
  return found;
}

std::vector<Path> private_temp_areas(std::uint32_t uid) {
  std::vector<Path> found;
  const std::string prefix = "kestavion-" + std::to_string(uid) + "-data-";
  std::error_code ec;
  for (auto it = fs::directory_iterator("/tmp", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
  return found;
}

struct UserCase {
  const char* name;
  bool with_home;  // HOME set to the user's home folder; else no HOME and no account
};
void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }

class OrdinaryUser : public ::testing::TestWithParam<UserCase> {};

TEST_P(OrdinaryUser, AnotherLocalUserCanReadAndListNothingOfIt) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  std::string why;
  auto shop = TestUser::make(&why);
  auto hostile = TestUser::make(&why);
  if (!shop || !hostile) GTEST_SKIP() << why;

  DemoRoot root({.bundle = false, .warm_database = true, .folder = "kv-ordinary"});
  // Left open by an earlier version of the program: narrowed at start.
  fs::create_directories(root.path() / "tmp" / "sessions");
  fs::permissions(root.path() / "tmp" / "sessions", fs::perms(0777));
  test::write_text(root.path() / "tmp" / "sessions" / "sess_0123456789abcdef", "user|s:4:\"till\";");
  shop->take(root.path());
  TempDir homes("kv-homes");
  const Path home = shop->make_folder(homes.path(), "shop", 0700);

  // The hostile user holds /tmp/kestavion-<uid> and has planted compiled
  // scripts where a shared fallback would look for them.
  const Path squatted = hostile->make_folder("/tmp", "kestavion-" + std::to_string(shop->uid()), 0777);
  const Path data_dir = full_data_dir(root.path());
  // A socket folder of ours from a start that was killed.
  const Path stale = shop->make_folder("/tmp", unique_socket_dir_prefix(shop->uid(), data_dir) + "St4le0", 0700);

  platform::LaunchOptions lo;
  lo.env_add = {{"KESTAVION_HEADLESS", "1"}, {"KESTAVION_DISABLE_LAN", "1"}, {"KESTAVION_ENABLE_LAN", "0"}};
  std::vector<std::string> unset{"LOCALAPPDATA", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "TMPDIR"};
  if (GetParam().with_home)
    lo.env_add.emplace_back("HOME", home.string());
  else
    unset.emplace_back("HOME");
  lo.working_dir = root.path().parent_path();
  platform::Process program = shop->start(root.path() / "kestavion-server", {}, lo, unset);
  ASSERT_TRUE(program.valid());
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 120s)) << root.log();

  // Our stale socket folder went at start; the running server's is a new one.
  EXPECT_FALSE(fs::exists(stale));
  const auto running = our_socket_folders(shop->uid(), data_dir);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(platform::entry_facts(running[0])->mode, 0700u);

  // The per-user area: the home folder's cache, or (without any home) a
  // private folder the program made itself.
  Path area = home / ".cache";
  if (!GetParam().with_home) {
    const auto made = private_temp_areas(shop->uid());
    ASSERT_EQ(made.size(), 1u);
    area = made[0];
    EXPECT_EQ(platform::entry_facts(area)->mode, 0700u);
    EXPECT_EQ(platform::entry_facts(area)->owner, shop->uid());
  }
  EXPECT_TRUE(fs::is_directory(area / "Kestavion" / "opcache" / installation_key(root.path()))) << root.log();

  for (const char* dir : {"tmp", "tmp/sessions", "app/writable", "app/writable/session", "app/writable/logs",
                          "mariadb/data", "mariadb/tmp", "public"}) {
    EXPECT_EQ(platform::entry_facts(root.path() / dir)->mode & 077, 0u) << dir;
    EXPECT_FALSE(hostile->can_list(root.path() / dir)) << dir;
  }
  for (const char* file : {"tmp/kestavion_server.log", "tmp/sessions/sess_0123456789abcdef", ".kestavion_ports",
                           ".kestavion_port_db", ".kestavion_port_php", "kestavion.conf"}) {
    EXPECT_TRUE(fs::exists(root.path() / file)) << file;
    EXPECT_EQ(platform::entry_facts(root.path() / file)->mode & 077, 0u) << file;
    EXPECT_FALSE(hostile->can_read(root.path() / file)) << file;
  }
  EXPECT_FALSE(hostile->can_list(area / "Kestavion"));
  EXPECT_FALSE(hostile->can_list(running[0]));
  // The one line about the narrowed folder.
  const std::string log = root.log();
  const auto narrowed = log.find("] Access narrowed to the owner only: ");
  ASSERT_NE(narrowed, std::string::npos) << log;
  EXPECT_NE(log.find("tmp/sessions (was 0777)", narrowed), std::string::npos) << log;
  EXPECT_EQ(log.find("] Access narrowed", narrowed + 1), std::string::npos) << "one line: " << log;
  EXPECT_EQ(log.find("WARNING: per-user folder"), std::string::npos) << log;
  EXPECT_EQ(root.log().find("Administrator"), std::string::npos) << root.log();
  EXPECT_EQ(root.log().find("ImDisk"), std::string::npos) << root.log();

  ASSERT_TRUE(platform::request_termination(program.pid()));
  auto code = program.wait_for(60s);
  ASSERT_TRUE(code && code->has_value());
  EXPECT_EQ(**code, 0u) << root.log();
  EXPECT_EQ(our_socket_folders(shop->uid(), data_dir), std::vector<Path>{}) << "socket folder left behind";

  std::error_code ec;
  fs::remove_all(squatted, ec);
  for (const Path& p : private_temp_areas(shop->uid())) fs::remove_all(p, ec);
  for (const Path& p : our_socket_folders(shop->uid(), data_dir)) fs::remove_all(p, ec);
}

INSTANTIATE_TEST_SUITE_P(Users, OrdinaryUser,
                         ::testing::Values(UserCase{"with_home", true}, UserCase{"without_home", false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kv::test
