/*
 * Checks which MariaDB processes count as this installation's own, and what stopping them removes
 * and leaves. The first tables try the rules on made-up process data: file names, pid texts and
 * ownership by program, data directory or pid file. The RealServers tests then start servers from
 * Debian's MariaDB and run kill_stale_mariadb() and shutdown_services() against them. The Shutdown
 * tests use helper children or none, and plant folders that must go beside others that must stay.
 * Tests that reach shutdown_services() first point LOCALAPPDATA at a temporary folder, because the
 * installation's App-data directory is removed there.
 */
#include "database/process_cleanup.h"
#include "support/installation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "database/mariadb_lifecycle.h"
#include "foundation/child_processes.h"
#include "foundation/install_layout.h"
#include "foundation/runtime_env.h"
#include "platform/private_dir.h"
#include "platform/system.h"
#include "support/mariadb_fixture.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using platform::ProcessInfo;

// Test names from a text: letters and digits kept, the rest as '_'.
inline std::string case_name(std::string s) {
  // std::isalnum is undefined for negative values, which a plain char can hold, hence the cast.
  // For example "our program, replaced on disk" becomes "our_program__replaced_on_disk".
  for (auto& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

// --- the rules -----------------------------------------------------------------

struct NameCase {
  const char* name;
  bool pid_file;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in a failure instead of
// the raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
class PidFileName : public ::testing::TestWithParam<NameCase> {};
TEST_P(PidFileName, EndsInLowerCaseDotPid) { EXPECT_EQ(is_pid_file_name(GetParam().name), GetParam().pid_file); }
// The index keeps the test names unique and non-empty: "" at index 9 becomes "n9_", and ".pid" at
// index 2 becomes "n2__pid".
INSTANTIATE_TEST_SUITE_P(Names, PidFileName,
                         ::testing::Values(NameCase{"vm.pid", true}, NameCase{"my.host.name.pid", true},
                                           NameCase{".pid", true}, NameCase{"a.PID", false},
                                           NameCase{"x.Pid", false}, NameCase{"pid", false},
                                           NameCase{"pid.txt", false}, NameCase{"x.pidx", false},
                                           NameCase{"mariadb.pid.bak", false}, NameCase{"", false}),
                         [](const auto& p) { return "n" + std::to_string(p.index) + "_" + case_name(p.param.name); });

// Blanks and line ends around the number are accepted. Zero, a sign, trailing letters and a number
// too large for 32 bits (99999999999 is above 4294967295) give no pid, so a damaged file cannot
// name some process by accident.
TEST(PidFileText, IsOneDecimalNumber) {
  EXPECT_EQ(parse_pid_file("14454\n"), 14454u);
  EXPECT_EQ(parse_pid_file("  7 \r\n"), 7u);
  EXPECT_EQ(parse_pid_file(""), std::nullopt);
  EXPECT_EQ(parse_pid_file("0"), std::nullopt);
  EXPECT_EQ(parse_pid_file("12a"), std::nullopt);
  EXPECT_EQ(parse_pid_file("-5"), std::nullopt);
  EXPECT_EQ(parse_pid_file("99999999999"), std::nullopt);
}

// In order: the installation's server programs, its data directory, and the pids read from its pid
// files. The cases below use pid 4242 wherever the pid file is meant to matter.
const InstallationServers kOurs{{"/i/mariadb/bin/mariadbd", "/i/mariadb/bin/mysqld"}, {"/i/mariadb/data"}, {4242}};

struct OwnerCase {
  const char* what;
  // Given as pid, program file and argument list. The program file and the first argument can
  // differ, as when a server is started through a link.
  ProcessInfo process;
  bool ours;
};
void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.what; }
class Ownership : public ::testing::TestWithParam<OwnerCase> {};
TEST_P(Ownership, IsDecidedByProgramDataDirectoryOrPidFile) {
  EXPECT_EQ(belongs_to_installation(GetParam().process, kOurs), GetParam().ours) << GetParam().what;
}
// A pid file alone is weak evidence, since the system can give an old pid to a new process. So
// 4242 counts as ours with a relative or no data directory, but not when it names another absolute
// one, and not when the program is no server (vim). Data directories match despite a trailing
// slash or a "/./" inside, and the last --datadir decides. " (deleted)" is what Linux appends to
// the program path of a process whose file was replaced.
INSTANTIATE_TEST_SUITE_P(
    Processes, Ownership,
    ::testing::Values(
        OwnerCase{"the system's server", {100, "/usr/sbin/mariadbd", {"/usr/sbin/mariadbd", "--datadir=/var/lib/mysql"}},
                  false},
        OwnerCase{"another installation's", {101, "/usr/sbin/mariadbd", {"/j/mariadb/bin/mariadbd", "--datadir=/j/mariadb/data"}},
                  false},
        OwnerCase{"started through our program link",
                  {102, "/usr/sbin/mariadbd", {"/i/mariadb/bin/mariadbd", "--no-defaults", "--port=1"}}, true},
        OwnerCase{"our own program file", {103, "/i/mariadb/bin/mysqld", {"mysqld"}}, true},
        OwnerCase{"our program, replaced on disk", {104, "/i/mariadb/bin/mariadbd (deleted)", {"mariadbd"}}, true},
        OwnerCase{"our data directory", {105, "/usr/sbin/mariadbd", {"mariadbd", "--datadir=/i/mariadb/data/"}}, true},
        OwnerCase{"our data directory, separate argument",
                  {106, "/usr/sbin/mariadbd", {"mariadbd", "--datadir", "/i/mariadb/./data"}}, true},
        OwnerCase{"named by our pid file, relative data directory",
                  {4242, "/usr/sbin/mariadbd", {"mariadbd", "--datadir=data"}}, true},
        OwnerCase{"named by our pid file, no data directory", {4242, "/usr/sbin/mariadbd", {"mariadbd"}}, true},
        OwnerCase{"named by our stale pid file, another data directory",
                  {4242, "/usr/sbin/mariadbd", {"mariadbd", "--datadir=/j/mariadb/data"}}, false},
        OwnerCase{"not a server", {4242, "/usr/bin/vim", {"vim", "--datadir=/i/mariadb/data"}}, false},
        OwnerCase{"our client", {107, "/usr/bin/mariadb", {"/i/mariadb/bin/mariadb", "--port=1"}}, false},
        OwnerCase{"last data directory counts",
                  {108, "/usr/sbin/mariadbd", {"mariadbd", "--datadir=/j/data", "--datadir=/i/mariadb/data"}}, true}),
    [](const auto& p) { return case_name(p.param.what); });

// Without a resolver the paths are compared as text, so /link/data is foreign. With one that maps
// it to /i/mariadb/data, the same process becomes ours.
TEST(Ownership, FollowsLinksOnlyThroughTheResolver) {
  const ProcessInfo p{109, "/usr/sbin/mariadbd", {"mariadbd", "--datadir=/link/data"}};
  EXPECT_FALSE(belongs_to_installation(p, kOurs));
  auto resolve = [](const Path& x) { return x == Path("/link/data") ? Path("/i/mariadb/data") : x; };
  EXPECT_TRUE(belongs_to_installation(p, kOurs, resolve));
}

// --- real servers ------------------------------------------------------------------

class RealServers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests below may rely on the
    // server programs being there.
    if (!test::debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
  }
};

// Whether a .pid file has appeared in `dir` within `limit` (a server may
// accept connections a moment before it writes it).
bool wait_for_pid_file(const Path& dir, std::chrono::milliseconds limit) {
  // The folder is looked at before the time is, so even a zero limit gets one look. The error code
  // keeps a folder that is not there yet from throwing; it just counts as no file found.
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (is_pid_file_name(e.path().filename().string())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool running(platform::Process& p) {
  // True only if the query worked and gave no exit result. A failed query counts as not running,
  // so EXPECT_TRUE(running(...)) cannot pass on an error.
  auto s = p.try_wait();
  return s && !*s;
}

TEST_F(RealServers, KillStaleEndsOnlyThisInstallationsServersAndItsPidFiles) {
  test::DbRoot ours, theirs;
  ours.use_template();
  theirs.use_template();
  const Path data = full_data_dir(ours.path());

  // Ours, started from this installation's program (with the file folder
  // its start prepares); theirs from the shared one.
  ASSERT_TRUE(prepare_secure_file_dir(data));
  const std::uint16_t our_port = test::free_port();
  auto mine = spawn_hidden(*find_mariadb_tool(ours.path(), ToolKind::server),
                           server_command(ServerRole::production, our_port, data, mariadb_server_platform(data)));
  ASSERT_TRUE(mine);
  const std::uint16_t their_port = test::free_port();
  auto foreign = test::spawn_plain_server(theirs.data_dir().string(), their_port, theirs.path() / "s.sock");
  ASSERT_TRUE(foreign);
  // Both servers must be up before the cleanup runs; otherwise the foreign one could survive
  // merely because it had not started yet.
  ASSERT_TRUE(wait_for_port(our_port, 20s));
  ASSERT_TRUE(wait_for_port(their_port, 20s));
  // Only old.pid has the exact ending and must go; the other two must stay. All three hold pid 1,
  // which is not to be counted as one of our servers: the result below is still 1.
  for (const char* name : {"old.pid", "keep.PID", "pid.txt"}) test::write_text(ours.data_dir() / name, "1");

  EXPECT_EQ(kill_stale_mariadb(ours.path()), 1u);

  // Two checks are needed: the wait itself can fail, or it can succeed with an empty result when
  // the time runs out.
  auto ended = mine->wait_for(5s);
  ASSERT_TRUE(ended && *ended) << "our server still runs";
  EXPECT_TRUE(running(*foreign));
  // Being alive is not enough: the other installation's server must still answer a query, and so
  // be undisturbed.
  EXPECT_TRUE(theirs.query(their_port, "SELECT 1").has_value());
  for (const auto& e : std::filesystem::directory_iterator(ours.data_dir()))
    EXPECT_FALSE(is_pid_file_name(e.path().filename().string())) << e.path();
  EXPECT_TRUE(std::filesystem::exists(ours.data_dir() / "keep.PID"));
  EXPECT_TRUE(std::filesystem::exists(ours.data_dir() / "pid.txt"));
  (void)foreign->kill();
  (void)foreign->wait();
}

TEST_F(RealServers, KillStaleFindsAServerByItsPidFile) {
  test::DbRoot ours;
  ours.use_template();
  // Started from the shared program with a data directory relative to its
  // base folder: only the .pid file it writes tells that it is ours.
  const std::uint16_t port = test::free_port();
  // "data" is relative to the base folder given last, so neither the program path nor the
  // --datadir text leads to this installation.
  auto server = test::spawn_plain_server("data", port, ours.path() / "s.sock", ours.path() / "mariadb");
  ASSERT_TRUE(server);
  ASSERT_TRUE(wait_for_port(port, 20s));
  // An open port does not prove that the pid file is written. Without this wait the cleanup could
  // run before the only sign of ownership exists.
  ASSERT_TRUE(wait_for_pid_file(ours.data_dir(), 20s));

  EXPECT_EQ(kill_stale_mariadb(ours.path()), 1u);
  auto ended = server->wait_for(5s);
  ASSERT_TRUE(ended && *ended);
  if (!(ended && *ended)) (void)server->kill();
}

TEST_F(RealServers, ShutdownLetsMariaDbEndOnItsOwnAndLeavesNothingBehind) {
  test::DbRoot root;
  root.use_template();
  test::TempDir appdata("kvappdata");
  // Must come before shutdown_services(), which removes the installation's folder below this
  // directory; `own` is that folder.
  test::ScopedEnv local("LOCALAPPDATA", appdata.path().c_str());
  const Path own = appdata / "Kestavion" / installation_key(root.path());
  test::write_text(own / "rt/app/index.php", "<?php");
  test::write_text(root.path() / ".kestavion_ports", "{}");

  StartOptions fast;
  fast.attempt_pause = 50ms;
  auto db = start_mariadb(test::installation_of(root.path()), fast);
  ASSERT_TRUE(db) << db.error().message();
  // Stands in for the PHP process. It would sleep for a minute, so an emptied php_child right
  // after the shutdown means it was ended and not awaited.
  auto php = spawn_hidden(KV_TEST_CHILD, {"sleep:60000"});
  ASSERT_TRUE(php);

  ServerRecord rec;
  rec.install_root = root.path();
  rec.db_port = db->port;
  // The record takes over both child handles. shutdown_services() empties them again, which the
  // test checks after the call.
  rec.db_child = std::move(db->child);
  rec.php_child = std::move(*php);
  const ShutdownOutcome out = shutdown_services(rec, test::installation_of(rec.install_root));

  EXPECT_TRUE(out.asked_db);
  EXPECT_TRUE(out.db_ended_on_its_own);
  EXPECT_EQ(out.db_exit_code, 0u);
  EXPECT_FALSE(rec.db_child.has_value());
  EXPECT_FALSE(rec.php_child.has_value());
  EXPECT_FALSE(std::filesystem::exists(root.path() / ".kestavion_ports"));
  EXPECT_FALSE(std::filesystem::exists(own));
  // Returns how many servers it still had to kill on this data directory; zero proves that the
  // shutdown itself left none.
  EXPECT_EQ(test::kill_servers_on(full_data_dir(root.path())), 0) << "a server was left behind";
}

TEST(Shutdown, WithoutChildrenOnlyRemovesFiles) {
  test::TempDir root("kvshut");
  test::TempDir appdata("kvappdata");
  test::ScopedEnv local("LOCALAPPDATA", appdata.path().c_str());
  // This installation's App-data directory (its decrypted tree and that
  // tree's compiled scripts) goes; another installation's, the kept cache of
  // the plain application and the shared folders stay.
  const Path own = appdata / "Kestavion" / installation_key(root.path());
  const Path neighbour = appdata / "Kestavion" / installation_key(root.path() / "other");
  // Carries the same installation key as `own` but lies under the shared opcache folder, so
  // removal by key must be limited to the key folder directly below Kestavion.
  const Path kept_cache = appdata / "Kestavion" / "opcache" / installation_key(root.path()) / "v1.1.0_plaintext";
  test::write_text(own / "rt/app/index.php", "x");
  test::write_text(own / "opcache/v1.1.0_10_20/sys/index.php.bin", "x");
  test::write_text(neighbour / "rt/app/index.php", "x");
  test::write_text(kept_cache / "sys/index.php.bin", "x");
  test::write_text(appdata / "Kestavion/webview/state", "x");
  test::write_text(root / ".kestavion_ports", "{}");
  // The tool is there on purpose: an empty call list then shows that nobody was asked, not that
  // there was nothing to ask with.
  test::write_fake_tool(root.path(), "mariadb-admin", {{0, ""}});

  ServerRecord rec;
  rec.install_root = root.path();
  // A port without a db_child must not lead to a shutdown request, since some other server could
  // be listening on it.
  rec.db_port = 50000;
  const ShutdownOutcome out = shutdown_services(rec, test::installation_of(rec.install_root));
  EXPECT_FALSE(out.asked_db);
  EXPECT_TRUE(test::fake_tool_calls(root.path(), "mariadb-admin").empty());
  EXPECT_FALSE(std::filesystem::exists(root / ".kestavion_ports"));
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(neighbour / "rt/app/index.php"));
  EXPECT_TRUE(std::filesystem::exists(kept_cache / "sys/index.php.bin"));
  EXPECT_TRUE(std::filesystem::exists(appdata / "Kestavion/webview/state"));

  // A second call finds nothing to do and changes nothing.
  (void)shutdown_services(rec, test::installation_of(rec.install_root));
  EXPECT_TRUE(std::filesystem::exists(neighbour / "rt/app/index.php"));
}

// The root is empty, so no mariadb-admin can be found. The database cannot be asked and is killed
// along with the PHP child, instead of sleeping out its minute.
TEST(Shutdown, WithoutAdminToolKillsBothChildren) {
  test::TempDir root("kvshut");
  test::TempDir appdata("kvappdata");
  test::ScopedEnv local("LOCALAPPDATA", appdata.path().c_str());
  auto php = spawn_hidden(KV_TEST_CHILD, {"sleep:60000"});
  auto db = spawn_hidden(KV_TEST_CHILD, {"sleep:60000"});
  ASSERT_TRUE(php && db);
  // Read before the handles move into the record, which is emptied by the shutdown.
  const auto php_pid = php->pid(), db_pid = db->pid();

  ServerRecord rec;
  rec.install_root = root.path();
  rec.php_child = std::move(*php);
  rec.db_child = std::move(*db);
  const ShutdownOutcome out = shutdown_services(rec, test::installation_of(rec.install_root));
  EXPECT_FALSE(out.asked_db);
  EXPECT_FALSE(out.db_ended_on_its_own);
  EXPECT_FALSE(platform::pid_alive(php_pid));
  EXPECT_FALSE(platform::pid_alive(db_pid));
  EXPECT_FALSE(rec.php_child || rec.db_child);
}

// Socket folders of unique names (made when /tmp/kestavion-<uid> is held by
// someone else) are this installation's leftovers once its server is gone:
// the stop removes them, and another installation's or a stranger's stay.
TEST(Shutdown, RemovesThisInstallationsUniqueSocketFoldersOnly) {
  test::TempDir root("kvshut");
  test::TempDir appdata("kvappdata");
  test::ScopedEnv local("LOCALAPPDATA", appdata.path().c_str());
  const std::uint32_t uid = platform::effective_user_id();
  const Path data = full_data_dir(root.path());
  const Path tmp("/tmp");
  // The same prefix twice gives two folders with different endings, so the stop has to find them
  // all by prefix and not stop at the first.
  auto ours1 = platform::make_unique_private_dir(tmp, unique_socket_dir_prefix(uid, data));
  auto ours2 = platform::make_unique_private_dir(tmp, unique_socket_dir_prefix(uid, data));
  // The prefix depends on the data directory, so this one belongs to another installation of the
  // same user.
  auto neighbours = platform::make_unique_private_dir(tmp, unique_socket_dir_prefix(uid, data / "other"));
  ASSERT_TRUE(ours1 && ours2 && neighbours);
  test::write_text(*ours1 / socket_file_name(data), "");
  test::write_text(*neighbours / socket_file_name(data / "other"), "");
  // One of our names that others could enter is not trusted to be ours.
  test::TempDir elsewhere("kvsockets");
  // Has our prefix and a made-up ending, but is a link to a folder elsewhere. If the stop followed
  // it, the file "keep" would be lost; both the link and its target must stay.
  const Path planted = tmp / (unique_socket_dir_prefix(uid, data) + "Zz9Zz9");
  std::filesystem::create_directory_symlink(elsewhere.path(), planted);
  test::write_text(elsewhere / "keep", "x");

  ServerRecord rec;
  rec.install_root = root.path();
  (void)shutdown_services(rec, test::installation_of(rec.install_root));
  EXPECT_FALSE(std::filesystem::exists(*ours1));
  EXPECT_FALSE(std::filesystem::exists(*ours2));
  EXPECT_TRUE(std::filesystem::exists(*neighbours / socket_file_name(data / "other")));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "keep"));
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
  // These two outlive the stop by design, so the test removes them itself. remove() deletes the
  // link and not the folder it points to.
  std::error_code ec;
  std::filesystem::remove_all(*neighbours, ec);
  std::filesystem::remove(planted, ec);
}

}  // namespace
}  // namespace kv
