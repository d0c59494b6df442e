#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "demo_root.h"
#include "platform/system.h"
#include "supervision/http_ready.h"

namespace kv::test {

using namespace std::chrono_literals;

namespace {

std::uint16_t db_port_of(const DemoRoot& root) {
  return static_cast<std::uint16_t>(std::stoi(read_text(root.path() / ".kestavion_port_db")));
}

// Runs SQL in ospos through the installation's own client, as root over TCP.
std::string sql(const DemoRoot& root, const std::string& statement) {
  platform::LaunchOptions lo;
  lo.stdout_to = platform::OutputTo::capture;
  lo.stderr_to = platform::OutputTo::capture;
  lo.env_add = {{"MYSQL_PWD", kTemplatePassword}};
  auto r = platform::run(root.path() / "mariadb/bin/mariadb",
                         {"--no-defaults", "--user=root", "--host=127.0.0.1",
                          "--port=" + std::to_string(db_port_of(root)), "-N", "-B", "ospos", "-e", statement},
                         lo);
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
  return r ? r->out : "";
}

std::uint16_t php_port_of(const DemoRoot& root) {
  auto memo = read_text(root.path() / ".kestavion_port_php");
  return static_cast<std::uint16_t>(std::stoi(memo));
}

// Compiled scripts (OPcache's file cache) below `folder`.
std::size_t compiled_scripts_in(const std::filesystem::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().string().ends_with(".php.bin")) ++n;
  }
  return n;
}

// Asks the program to stop and expects a clean end with nothing left behind.
void stop_cleanly(const DemoRoot& root, platform::Process& program) {
  ASSERT_TRUE(platform::request_termination(program.pid()));
  auto code = program.wait_for(60s);
  ASSERT_TRUE(code && code->has_value()) << "the program did not stop";
  EXPECT_EQ(**code, 0u);
  EXPECT_FALSE(std::filesystem::exists(root.path() / ".kestavion_ports"));
  for (int i = 0; i < 50 && !root.own_processes().empty(); ++i) std::this_thread::sleep_for(100ms);
  for (const auto& p : root.own_processes()) ADD_FAILURE() << "left running: " << p.exe << " pid " << p.pid;
}

TEST(Program, FirstRunServesTheAppStopsCleanlyAndStartsWarmNextTime) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = false, .warm_database = false});
  {
    auto program = root.start();
    ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 180s)) << root.log();
    const std::string l = root.log();
    EXPECT_NE(l.find("] First run: setting root password via --skip-grant-tables\n"), std::string::npos);
    EXPECT_NE(l.find("] init_database: schema import verified OK\n"), std::string::npos);
    EXPECT_EQ(read_text(root.path() / "mariadb/data/.kestavion_pw_ok"), "ok");
    EXPECT_EQ(read_text(root.path() / "mariadb/data/.kv_schema_ok"), "1");
    EXPECT_TRUE(http_ready(php_port_of(root), 10s));
    sql(root, "INSERT INTO ospos_people (first_name) VALUES ('kept across restarts')");
    stop_cleanly(root, program);
  }
  const std::size_t before = root.log().size();
  auto program = root.start();
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 120s, before)) << root.log();
  const std::string second = root.log().substr(before);
  EXPECT_EQ(second.find("First run"), std::string::npos);
  EXPECT_NE(second.find("] init_database: database already initialized \xE2\x80\x94 skipping\n"), std::string::npos);
  EXPECT_EQ(sql(root, "SELECT COUNT(*) FROM ospos_people WHERE first_name = 'kept across restarts'"), "1\n");
  stop_cleanly(root, program);
}

// A service manager's notification socket, as systemd listens on it.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    bound_ = fd_ >= 0 && path.native().size() < sizeof sa.sun_path &&
             ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The next datagram, or nullopt after `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Datagrams until one holds `needle` (that one included); empty if none came.
  std::vector<std::string> until(const std::string& needle, std::chrono::seconds limit) {
    std::vector<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = next(500ms);
      if (!m) continue;
      seen.push_back(*m);
      if (m->find(needle) != std::string::npos) return seen;
    }
    return {};
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Under a service manager (systemd's Type=notify): the stages as its status,
// READY=1 only once the application answers, STOPPING=1 when the stop begins.
TEST(Program, TellsAServiceManagerWhenItIsReadyAndWhenItStops) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = false, .warm_database = true});
  NotifySocket manager(root.path() / "notify");
  ASSERT_TRUE(manager.bound());
  auto program = root.start({}, {{"NOTIFY_SOCKET", (root.path() / "notify").string()}});
  const auto before_ready = manager.until("READY=1", 120s);
  ASSERT_FALSE(before_ready.empty()) << root.log();
  EXPECT_TRUE(http_ready(php_port_of(root), 2s)) << "READY=1 but the application does not answer";
  EXPECT_EQ(before_ready.back(), "READY=1\nSTATUS=Ready at http://127.0.0.1:" + std::to_string(php_port_of(root)));
  bool saw_stage = false;
  for (const auto& m : before_ready) saw_stage = saw_stage || m == "STATUS=Stage: php_starting";
  EXPECT_TRUE(saw_stage) << "no stage reached the service manager";

  ASSERT_TRUE(platform::request_termination(program.pid()));
  const auto stopping = manager.until("STOPPING=1", 30s);
  ASSERT_FALSE(stopping.empty());
  auto code = program.wait_for(60s);
  ASSERT_TRUE(code && code->has_value());
  EXPECT_EQ(**code, 0u);
}

// Windows installs live under "C:\\Program Files\\...": spaces, quotes and
// letters beyond ASCII in the Install root's path work for a first start.
TEST(Program, FirstStartInAFolderWithSpacesQuotesAndAccents) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = false, .warm_database = false, .folder = "kv it's \"Ça\" root"});
  auto program = root.start();
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 180s)) << root.log();
  EXPECT_EQ(sql(root, "SELECT COUNT(*) >= 0 FROM ospos_people"), "1\n");
  stop_cleanly(root, program);
}

TEST(Program, BundledApplicationIsServedFromTheDecryptedTree) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = true, .warm_database = true});
  ASSERT_FALSE(std::filesystem::exists(root.path() / "app/app"));
  auto program = root.start();
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 120s)) << root.log();
  EXPECT_NE(root.log().find("] [crypto] decrypted "), std::string::npos) << root.log();
  EXPECT_TRUE(http_ready(php_port_of(root), 10s));
  // The decrypted code's compiled scripts exist while it runs (beside the
  // tree: in the per-user folder here, or on a tmpfs) and go with the stop.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const auto compiled = [&] {
    return compiled_scripts_in(root.path()) + (runtime ? compiled_scripts_in(runtime) : 0);
  };
  EXPECT_GT(compiled(), 0u);
  stop_cleanly(root, program);
  EXPECT_EQ(compiled(), 0u);
}

// A settings file of tens of megabytes of lines that are not settings: the
// start goes on, and the log says so once, in one line.
TEST(Program, HugeMalformedSettingsFileIsOneLogLine) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = false, .warm_database = true});
  std::string text = std::string("db_root_password = ") + kTemplatePassword + "\n";
  const std::string junk = "this line is not a setting at all, just noise\n";
  text.reserve(50u << 20);
  std::size_t count = 0;
  for (; text.size() < (50u << 20); ++count) text += junk;
  write_text(root.path() / "kestavion.conf", text);
  // Owner-only already, as the program keeps it (a wider file would be
  // named once more, in the line that narrows it).
  std::filesystem::permissions(root.path() / "kestavion.conf",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto program = root.start();
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 120s)) << root.log().substr(0, 4000);
  stop_cleanly(root, program);
  const std::string log = root.log();
  ASSERT_LT(log.size(), 64u * 1024) << "the log grew with the file";
  std::size_t about_it = 0;
  for (std::size_t at = 0; (at = log.find("kestavion.conf", at)) != std::string::npos; ++at) ++about_it;
  EXPECT_EQ(about_it, 1u) << log;
  EXPECT_NE(log.find("] [settings] kestavion.conf: " + std::to_string(count) + " lines are not a 'name = value' setting (lines 2, 3, 4, 5, 6, ...); ignored\n"), std::string::npos) << log;
  // The file is left as it was.
  EXPECT_EQ(read_text(root.path() / "kestavion.conf").size(), text.size());
}

// A bundle that cannot be opened (here: the wrong key) and no plain code: a
// failed start that names the cause, not a server that never becomes ready.
TEST(Program, UnusableBundleWithoutAppFolderFailsWithItsCause) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = true, .warm_database = true});
  ASSERT_FALSE(std::filesystem::exists(root.path() / "app/app"));
  write_text(root.path() / "kestavion.conf", std::string("bundle_key = ") + std::string(64, 'a') +
                                                 "\ndb_root_password = " + kTemplatePassword + "\n");
  const auto r = root.run_to_end();
  EXPECT_EQ(r.exit_code, 1u);
  const std::string cause =
      "The application code could not be opened: decryption failed (bad key or tampered bundle), and there is no "
      "app folder";
  EXPECT_NE(r.err.find("ERROR: " + cause), std::string::npos) << r.err;
  EXPECT_NE(root.log().find("] FATAL PHP: " + cause + "\n"), std::string::npos) << root.log();
  EXPECT_TRUE(root.own_processes().empty());
}

TEST(Program, FailedStartExitsWithStatusOneAndSaysWhy) {
  DemoRoot root({.bundle = false, .warm_database = false});
  std::filesystem::remove(root.path() / "php/php");
  const auto r = root.run_to_end();
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_NE(r.err.find("[Kestavion] ERROR: PHP binary missing at " + root.path().string() + "/php/php"),
            std::string::npos)
      << r.err;
  EXPECT_NE(root.log().find("] PREFLIGHT FAIL: PHP binary missing at "), std::string::npos);
}

}  // namespace
}  // namespace kv::test
