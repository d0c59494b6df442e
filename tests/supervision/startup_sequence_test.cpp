/*
 * Checks the startup sequence from preflight to the ready window, against a throwaway Install root
 * and with helper child processes in place of MariaDB and PHP. The first part tests the building
 * blocks alone: the order and wording of the preflight checks, the choice of the folder that needs
 * write access, and the exit status text. The rest goes through one fixture, which hands the
 * sequence scripted services, a recording window and a recording host. A test sets the fixture's
 * fields first, then calls run(), then compares the returned end with the recorded scripts, log,
 * files and server record. Helpers still running are ended in TearDown.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "foundation/child_processes.h"
#include "foundation/firewall.h"
#include "foundation/ports_file.h"
#include "platform/net.h"
#include "platform/os.h"
#include "platform/process.h"
#include "shell/splash_view.h"
#include "shell/stage_protocol.h"
#include "supervision/startup_sequence.h"
#include "platform/private_dir.h"
#include "support/mariadb_fixture.h"
#include "support/scripted_services.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Records every script and window request of the sequence.
class RecordingShell final : public SplashView {
 public:
  void eval_in_splash(std::string script) override {
    std::lock_guard l(m);
    scripts.push_back(std::move(script));
  }
  std::expected<void, std::string> create_main_window(const std::string& address) override {
    std::lock_guard l(m);
    // The address is recorded before the failure is decided, so a refused window still shows which
    // address was asked for.
    windows.push_back(address);
    if (fail_window) return std::unexpected("no window today");
    return {};
  }
  void report_attempt(bool first) override {
    {
      std::lock_guard l(m);
      first_runs.push_back(first);
    }
    // The lock's block has ended by now. The base class may send its script through
    // eval_in_splash, which takes the same non-recursive mutex, so holding it across this call
    // could deadlock.
    SplashView::report_attempt(first);
  }
  void report_failure(const StartupFailure& f) override {
    {
      std::lock_guard l(m);
      failures.push_back(f);
    }
    SplashView::report_failure(f);
  }
  std::mutex m;
  std::vector<bool> first_runs;
  std::vector<StartupFailure> failures;
  std::vector<std::string> scripts;
  std::vector<std::string> windows;
  bool fail_window = false;
};

// Probing port 0 lets the system pick an unused port, whose number is then passed on to a helper
// child.
std::uint16_t free_port() { return *platform::probe_listen_loopback(0); }

// This system's file names of the server and of PHP.
Path server_program(const Path& root) {
  return layout::mariadb_bin(root) / mariadb_tool_names(ToolKind::server).first;
}
// The second of the two names under which the server program is accepted; the case only_mysqld
// leaves just this one in place.
Path fallback_server_program(const Path& root) {
  return layout::mariadb_bin(root) / mariadb_tool_names(ToolKind::server).second;
}

// A message as this system writes it: "{root}" is the Install root, "{exe}"
// the programs' suffix, and '/' in the rest the system's separator.
std::string native_message(std::string text, const Path& root) {
  // The order of the three steps matters: separators are converted while the root is still a
  // placeholder, so the root goes in exactly as root.string() gives it. On Windows
  // "{root}/php/php{exe}" first gets its suffix, then its backslashes, then the root.
  for (auto at = text.find("{exe}"); at != std::string::npos; at = text.find("{exe}"))
    text.replace(at, 5, std::string(platform::executable_suffix(platform::this_os())));
  if (platform::this_os() == platform::OsFamily::windows)
    for (auto& c : text)
      if (c == '/') c = '\\';
  for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}"))
    text.replace(at, 6, root.string());
  return text;
}

// A minimal Install root that passes the preflight checks.
void make_install_root(const Path& root) {
  // Empty files are enough here, because the preflight passes with them. Neither tmp nor
  // mariadb/data is made, so the case "ok" also covers a root where both folders are still absent.
  test::write_text(server_program(root), "");
  test::write_text(layout::php_program(root), "");
  test::write_text(root / "app/public/index.php", "<?php\n");
  std::filesystem::create_directories(root / "public");
}

struct PreflightCase {
  // Becomes part of the test's name, so it has to be unique within the list and made of letters,
  // digits and underscores.
  std::string name;
  // Runs on a complete root and takes away or blocks what the case is about.
  std::function<void(const Path&)> spoil;
  // Empty means that the check must pass. Otherwise only the beginning is compared, because some
  // messages go on with the system's own error text.
  std::string expected_prefix;  // with {root} for the Install root
};
// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in place
// of a dump of its bytes.
void PrintTo(const PreflightCase& c, std::ostream* os) { *os << c.name; }

class Preflight : public ::testing::TestWithParam<PreflightCase> {};

TEST_P(Preflight, FirstFailingCheckGivesTheMessage) {
  // The space and the accented letter make each case run with a path that needs correct quoting
  // and encoding.
  test::TempDir dir("kv preflight é");
  make_install_root(dir.path());
  GetParam().spoil(dir.path());
  auto r = preflight_check(dir.path());
  const std::string expected = native_message(GetParam().expected_prefix, dir.path());
  if (expected.empty()) {
    EXPECT_TRUE(r) << r.error();
    // The write check must clean up after itself: no probe file may stay behind in either folder
    // after a pass.
    EXPECT_FALSE(std::filesystem::exists(dir / "tmp/.kv_write_probe"));
    EXPECT_FALSE(std::filesystem::exists(dir / "mariadb/data/.kv_write_probe"));
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
}

// Two rows spoil two things at once to pin the order of the checks: with both programs gone the
// MariaDB message wins, and with both folders blocked the one about tmp does.
INSTANTIATE_TEST_SUITE_P(
    Cases, Preflight,
    ::testing::Values(
        PreflightCase{"ok", [](const Path&) {}, ""},
        PreflightCase{"no_mariadb_no_php",
                      [](const Path& r) {
                        // PHP is removed too, so this row fails if the PHP check ever moves ahead
                        // of the MariaDB check.
                        std::filesystem::remove(server_program(r));
                        std::filesystem::remove(layout::php_program(r));
                      },
                      "MariaDB binary missing at {root}/mariadb/bin \xE2\x80\x94 antivirus may have quarantined it. "
                      "Reinstall the application."},
        PreflightCase{"only_mysqld", [](const Path& r) {
                        // The rename leaves only the second accepted name, and the empty expected
                        // text says that this still counts as an installed server.
                        std::filesystem::rename(server_program(r), fallback_server_program(r));
                      }, ""},
        PreflightCase{"no_php", [](const Path& r) { std::filesystem::remove(layout::php_program(r)); },
                      "PHP binary missing at {root}/php/php{exe} \xE2\x80\x94 reinstall the application."},
        PreflightCase{"no_index", [](const Path& r) { std::filesystem::remove(r / "app/public/index.php"); },
                      "Application files missing at {root}/app/public \xE2\x80\x94 reinstall the application."},
        PreflightCase{"tmp_not_writable",
                      [](const Path& r) {
                        // A file where the folder should be: not writable, whoever runs the test.
                        test::write_text(r / "tmp", "");
                        // The database folder is blocked as well; the expected message names only
                        // tmp, which is therefore checked first.
                        test::write_text(r / "mariadb/data", "");
                      },
                      "Cannot write to installation folder ({root}/tmp): cannot create a file in {root}/tmp: "},
        PreflightCase{"data_not_writable", [](const Path& r) { test::write_text(r / "mariadb/data", ""); },
                      "Cannot write to database folder ({root}/mariadb/data): cannot create a file in "
                      "{root}/mariadb/data: "}),
    [](const auto& param_info) { return param_info.param.name; });

// A plain TEST, registered under "Preflight", while the table above runs as "Cases/Preflight"; the
// shared name does not clash.
TEST(Preflight, WriteFailureMessagesEndWithTheirAdvice) {
  test::TempDir dir;
  make_install_root(dir.path());
  test::write_text(dir / "tmp", "");
  auto r = preflight_check(dir.path());
  ASSERT_FALSE(r);
  const bool posix = platform::this_os() == platform::OsFamily::posix;
  // POSIX names the entry's owner and mode and who runs the program; the
  // installer's advice is Windows' own.
  const std::string me = platform::user_name(platform::effective_user_id());
  // The POSIX message quotes the entry's mode, so it is set to a known value rather than left to
  // the umask. With 0640 the text must say "mode 0640". The owner can still write to it; the check
  // fails because tmp is a file and not a folder.
  std::filesystem::permissions(dir / "tmp", std::filesystem::perms(0640));
  r = preflight_check(dir.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with(
      posix ? ". " + (dir / "tmp").string() + " is owned by " + me + ", mode 0640; Kestavion runs as " + me +
                  " and needs write access to it."
            : std::string(". The installer did not grant write access \xE2\x80\x94 run the installer again as "
                          "Administrator.")))
      << r.error();
  EXPECT_EQ(r.error().find("Administrator"), posix ? std::string::npos : r.error().find("Administrator"));
  // Only entries that are there: never the probe file that could not be made.
  if (posix) {
    // The probe file was never created, so it has no owner or mode to report, and naming it would
    // mislead.
    EXPECT_EQ(r.error().find(".kv_write_probe"), std::string::npos) << r.error();
  }
  // The blocked tmp has to go first, since its failure would be reported before the database
  // folder is looked at.
  std::filesystem::remove(dir / "tmp");
  test::write_text(dir / "mariadb/data", "");
  r = preflight_check(dir.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with(posix ? std::string(" and needs write access to it.")
                                        : std::string(". Run the installer again as Administrator.")))
      << r.error();
}

// Where write access is missing: the folder itself, or (not made yet) the
// nearest folder above it, in which it would have to be made.
struct WriteTargetCase {
  const char* name;
  const char* dir;
  std::vector<const char*> present;
  const char* expected;
};
void PrintTo(const WriteTargetCase& c, std::ostream* os) { *os << c.name; }

class FolderToWrite : public ::testing::TestWithParam<WriteTargetCase> {};

TEST_P(FolderToWrite, IsTheNearestFolderThatIsThere) {
  std::vector<Path> present;
  for (const char* p : GetParam().present) present.emplace_back(p);
  // The existence test is passed in, which lets a case describe any folder tree without creating
  // it.
  const Path got = folder_to_write(Path(GetParam().dir), [&](const Path& p) {
    return std::find(present.begin(), present.end(), p) != present.end();
  });
  EXPECT_EQ(got, Path(GetParam().expected));
}

// In two_levels, neither /srv/shop/mariadb/data nor /srv/shop/mariadb is present, so the climb
// ends at /srv/shop. The last two rows have nothing present: the climb then stops at the topmost
// path there is, "/" for an absolute path and "shop" for the relative "shop/tmp".
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderToWrite,
    ::testing::Values(WriteTargetCase{"there", "/srv/shop/tmp", {"/", "/srv", "/srv/shop", "/srv/shop/tmp"},
                                      "/srv/shop/tmp"},
                      WriteTargetCase{"fresh_root", "/srv/shop/tmp", {"/", "/srv", "/srv/shop"}, "/srv/shop"},
                      WriteTargetCase{"two_levels", "/srv/shop/mariadb/data", {"/", "/srv", "/srv/shop"}, "/srv/shop"},
                      WriteTargetCase{"nothing", "/srv/shop/tmp", {}, "/"},
                      WriteTargetCase{"relative", "shop/tmp", {}, "shop"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StartupTexts, ExitStatus) {
  EXPECT_EQ(describe_exit_status(3), "exit code: 3");
  EXPECT_EQ(describe_exit_status(0), "exit code: 0");
  // Small codes such as 3 are printed in decimal, while this large one is printed as lower-case
  // hexadecimal with its 0x prefix.
  EXPECT_EQ(describe_exit_status(0xC0000005u), "exit code: 0xc0000005");
}

// Scripted services: MariaDB is a plain listener, PHP an HTTP answerer.
class StartupSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_install_root(root.path());
    // The Server log that log() reads is written in this folder.
    std::filesystem::create_directories(root / "tmp");
    // A random free port: parallel tests would otherwise all scan upward
    // from 49152 and race for the same one.
    test::write_text(root / ".kestavion_port_php", std::to_string(free_port()));
    state = make_server_state(root.path());
    // Short limits let the tests of a PHP that never gets ready finish within seconds. A test that
    // needs other limits changes them before run().
    timings.php_listen = 1500ms;
    timings.restart_listen = 1500ms;
    timings.readiness = 1s;
    timings.http.pause = 20ms;
    services.database = [this](const Installation&,
                               std::stop_token) -> std::expected<RunningDatabase, DatabaseStartError> {
      if (db_error) return std::unexpected(*db_error);
      // Kept in the fixture so that tests can compare it with the port in the ports file, the
      // record and the monitor's arguments.
      db_port = free_port();
      auto c = spawn_hidden(KV_TEST_CHILD, {"listen:" + std::to_string(db_port) + ":0"});
      if (!c) return std::unexpected(DatabaseStartError{});
      // Noted before the child is handed over, so TearDown can find it whatever the sequence does
      // with it.
      spawned.push_back(c->pid());
      return RunningDatabase{std::move(*c), db_port};
    };
    services.php = [this](const Installation&, std::uint16_t php, std::uint16_t db, std::stop_token)
        -> std::expected<platform::Process, PhpStartError> {
      // Counted before any failure is returned, so the size of this list is the number of launches
      // tried, failed ones included.
      php_starts.push_back(db);
      // The stop is requested in the middle of the launch, and the child is still started and
      // returned. The sequence therefore meets the request while it holds a new child that it must
      // record.
      if (stop_after_php) stop.request_stop();
      if (!php_error.empty()) return std::unexpected(test::php_failure(php_error));
      const std::size_t n = php_starts.size() - 1;
      // Launch n uses entry n, and launches past the end repeat the last entry. With {"die",
      // "200"} the first PHP exits and each later one answers 200; with {"die"} all of them exit.
      const std::string how = n < php_script.size() ? php_script[n] : php_script.back();
      // "die" becomes a helper that exits with status 3 and never listens; other entries are the
      // HTTP status that the helper answers with on the given port.
      std::vector<std::string> args{how == "die" ? "exit:3" : "http:" + std::to_string(php) + ":" + how};
      // "late": listens only after a while, answering 200.
      if (how == "late") args = {"sleep:300", "http:" + std::to_string(php) + ":200"};
      auto c = spawn_hidden(KV_TEST_CHILD, args);
      if (!c) return std::unexpected(test::php_failure(c.error()));
      spawned.push_back(c->pid());
      return std::move(*c);
    };
    services.schema = [this](const Installation&, std::uint16_t) {
      // Counted apart from the result, because a schema step that returns false does not end the
      // start.
      ++init_calls;
      return init_result;
    };
  }
  void TearDown() override {
    // Only our own helper children that still run (a pid may have been reused).
    for (const auto& p : platform::list_processes())
      for (auto pid : spawned)
        if (p.pid == pid && p.exe == std::filesystem::canonical(KV_TEST_CHILD)) platform::kill_pid(pid);
  }
  // Returns when the sequence has ended. The recording host starts no threads of its own, so tests
  // read the recorded fields afterwards without locking.
  StartupEnd run() {
    return run_startup_sequence(shell, root.path(), state, services, host, timings, stop.get_token());
  }
  std::string log() { return test::read_text(root / "tmp/kestavion_server.log"); }
  // Reduces the scripts sent to the splash to short tags, in order. Stage scripts must match
  // exactly, while error and ready scripts are known by the function they call. A script that fits
  // none of these becomes "?", so an unexpected one makes the comparison of the whole list fail.
  std::vector<std::string> stages_and_errors() {
    std::vector<std::string> out;
    for (const auto& s : shell.scripts) {
      std::string tag = "?";
      for (auto st : {stage::db_ready, stage::verifying, stage::php_starting, stage::php_ready})
        if (s == stage_script(st)) tag = std::string(st);
      if (s.find("__kvError") != std::string::npos) tag = "error";
      if (s.find("__kvReady") != std::string::npos) tag = "ready";
      // Attempt scripts are left out of the list; first_runs and the first raw script are checked
      // for them instead.
      if (s.find("__kvAttempt") != std::string::npos) continue;
      out.push_back(tag);
    }
    return out;
  }

  // The background threads the sequence asks for, recorded.
  struct RecordingHost final : StartupHost {
    explicit RecordingHost(StartupSequenceTest& test) : t(test) {}
    // Must be called before start_health_monitor, which compares its own pointer with the one kept
    // here.
    void keep_installation(std::shared_ptr<const Installation> inst) override { t.installation = std::move(inst); }
    DiscoveryStart start_discovery(const Installation&, std::uint16_t) override {
      ++t.discovery_starts;
      return t.discovery_result;
    }
    bool start_warmup(const Installation&, std::uint16_t) override {
      ++t.warmups;
      return true;
    }
    bool start_health_monitor(std::shared_ptr<const Installation> inst, std::uint16_t php,
                              std::uint16_t db) override {
      t.monitor_ports.emplace_back(php, db);
      // Compares the pointers, not the contents: a second Installation read from the same files
      // would not pass.
      t.monitor_shares_the_installation = inst == t.installation;
      // The children are recorded before the monitor starts.
      auto g = t.state->lock();
      t.monitor_saw_children = g->php_child.has_value() && g->db_child.has_value();
      return t.monitor_thread_ok;
    }
    StartupSequenceTest& t;
  };

  test::TempDir root;
  ServerStateHolder state;
  test::ScriptedServices services;
  // Built before the members below it exist. That works because the constructor only binds the
  // reference; nothing goes through it until run().
  RecordingHost host{*this};
  StartupTimings timings;
  RecordingShell shell;
  std::optional<DatabaseStartError> db_error;
  std::string php_error;
  std::shared_ptr<const Installation> installation;
  bool monitor_shares_the_installation = false;
  // One entry for each PHP launch, the last one repeating. It must not be empty, because the
  // service falls back on back().
  std::vector<std::string> php_script{"200"};
  bool init_result = true;
  std::uint16_t db_port = 0;
  // The database port given to each PHP launch, in order.
  std::vector<std::uint16_t> php_starts;
  std::vector<std::uint32_t> spawned;
  int init_calls = 0, discovery_starts = 0, warmups = 0;
  // As it stands by default, discovery counts as running; a reason set in not_broadcasting makes
  // it a failed one.
  DiscoveryStart discovery_result;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> monitor_ports;
  bool monitor_saw_children = false;
  bool monitor_thread_ok = true;
  bool stop_after_php = false;
  std::stop_source stop;
};

TEST_F(StartupSequenceTest, FirstRunReachesReadyWithEveryStageAndFile) {
  test::ScopedEnv lan("KESTAVION_DISABLE_LAN", "1");
  test::ScopedEnv warm("KESTAVION_ENABLE_WARMUP", nullptr);
  EXPECT_EQ(run(), StartupEnd::ready);
  // Without the schema marker "verifying" is shown twice, before PHP is started and again after
  // it. A later run shows only the second.
  EXPECT_EQ(stages_and_errors(),
            (std::vector<std::string>{"db_ready", "verifying", "php_starting", "verifying", "php_ready"}));
  EXPECT_EQ(shell.first_runs, std::vector<bool>{true});
  EXPECT_EQ(shell.scripts.front(), attempt_script(true, 1));
  ASSERT_EQ(shell.windows.size(), 1u);
  ASSERT_EQ(monitor_ports.size(), 1u);
  // The sequence chooses the PHP port itself, so the test takes it from the monitor's arguments.
  // The window address, the ports file, the remembered port and the last log line must then all
  // agree with it.
  const std::uint16_t php_port = monitor_ports[0].first;
  EXPECT_EQ(monitor_ports[0].second, db_port);
  EXPECT_TRUE(monitor_saw_children);
  // The monitor gets the start's own installation, read once.
  EXPECT_TRUE(installation && monitor_shares_the_installation);
  EXPECT_EQ(shell.windows[0], "http://127.0.0.1:" + std::to_string(php_port));
  EXPECT_EQ(test::read_text(root / ".kestavion_ports"),
            ports_file_text(php_port, db_port, platform::current_pid()));
  EXPECT_EQ(test::read_text(root / "public/.kv_ready"), "1");
  EXPECT_EQ(test::read_text(root / "mariadb/data/.kv_schema_ok"), "1");
  EXPECT_EQ(test::read_text(root / ".kestavion_port_php"), std::to_string(php_port));
  EXPECT_EQ(discovery_starts, 0);
  EXPECT_EQ(warmups, 0);
  const std::string l = log();
  for (const char* line : {"] Preflight OK \xE2\x80\x94 starting backend services\n",
                           "] [discovery] disabled for local-only startup\n",
                           "] OPcache route warmup skipped (set KESTAVION_ENABLE_WARMUP=1 to opt in)\n"})
    EXPECT_NE(l.find(line), std::string::npos) << line;
  // "Ready at" must be the last line of the log, so nothing may be logged after it on this path.
  EXPECT_TRUE(l.ends_with("] Ready at http://127.0.0.1:" + std::to_string(php_port) + "\n"));
  auto g = state->lock();
  EXPECT_TRUE(g->php_child && g->db_child);
  EXPECT_EQ(g->db_port, db_port);
}

// On Windows a start with LAN exposure asked for stays local until the
// setup's firewall step has added this installation's rules (none exist
// for the tests' folders): the Server log and the page say which step other
// tills need, and discovery never starts. (The LAN-facing start with the
// rules in place is the Windows program test's, against a netsh double.)
bool lan_start_kept_local_by_the_firewall(const std::string& log, int discovery_starts) {
  // False sends the caller on to its checks of a LAN-facing start. True means that the local-only
  // outcome has been checked here and the caller should return.
  if (platform::this_os() != platform::OsFamily::windows) return false;
  EXPECT_EQ(discovery_starts, 0);
  EXPECT_NE(log.find(std::string(kOtherTillsNeedFirewallStep)), std::string::npos) << log;
  EXPECT_NE(log.find("] [discovery] disabled for local-only startup"), std::string::npos) << log;
  return true;
}

TEST_F(StartupSequenceTest, LaterRunSkipsTheFirstVerifyingStageAndKeepsTheMarker) {
  // The marker makes this a later run: the attempt is reported as not the first, and the first
  // "verifying" is left out.
  test::write_text(root / "mariadb/data/.kv_schema_ok", "1");
  // A schema step that returns false is only a warning in the log; the start still has to reach
  // ready.
  init_result = false;
  test::ScopedEnv lan("KESTAVION_DISABLE_LAN", nullptr);
  test::ScopedEnv lan2("KESTAVION_ENABLE_LAN", "1");
  // The spaces and capitals are deliberate: the value must still switch the warm-up on.
  test::ScopedEnv warm("KESTAVION_ENABLE_WARMUP", " TRUE ");
  EXPECT_EQ(run(), StartupEnd::ready);
  EXPECT_EQ(shell.first_runs, std::vector<bool>{false});
  EXPECT_EQ(init_calls, 1);
  EXPECT_NE(log().find("] WARNING: init_database returned false\n"), std::string::npos);
  // The checks above hold on both systems; those below need discovery to have been asked for,
  // which the Windows test folders never reach.
  if (lan_start_kept_local_by_the_firewall(log(), discovery_starts)) return;
  EXPECT_EQ(stages_and_errors(), (std::vector<std::string>{"db_ready", "php_starting", "verifying", "php_ready"}));
  EXPECT_EQ(discovery_starts, 1);
  EXPECT_EQ(warmups, 1);
  EXPECT_NE(log().find("] [discovery] broadcasting on UDP 53210, php_port="), std::string::npos);
}

// A discovery socket that cannot be set up (UDP 53210 held by another
// program) is said once, with its reason, instead of "broadcasting"; the
// start goes on to ready without it.
TEST_F(StartupSequenceTest, DiscoveryThatCannotRunIsOneLogLineAndTheStartGoesOn) {
  test::ScopedEnv lan("KESTAVION_DISABLE_LAN", nullptr);
  test::ScopedEnv lan2("KESTAVION_ENABLE_LAN", "1");
  const std::string why =
      "[discovery] not broadcasting: UDP 53210 cannot be bound (bind: Address already in use); going on without "
      "discovery";
  discovery_result.not_broadcasting = why;
  EXPECT_EQ(run(), StartupEnd::ready);
  if (lan_start_kept_local_by_the_firewall(log(), discovery_starts)) return;
  EXPECT_EQ(discovery_starts, 1);
  const std::string l = log();
  // Exactly one occurrence: the reason must be neither lost nor logged twice.
  EXPECT_EQ(test::count_of(l, why), 1) << l;
  EXPECT_EQ(l.find("[discovery] broadcasting"), std::string::npos) << l;
}

TEST_F(StartupSequenceTest, MissingPublicFolderLeavesTheMarkerUnwrittenAndWindowFailureNavigatesTheSplash) {
  // The ready marker belongs in this folder. Its absence must not stop the start, and the folder
  // must not be created just to hold the marker.
  std::filesystem::remove_all(root / "public");
  shell.fail_window = true;
  EXPECT_EQ(run(), StartupEnd::ready);
  EXPECT_FALSE(std::filesystem::exists(root / "public"));
  EXPECT_EQ(stages_and_errors().back(), "ready");
  ASSERT_EQ(shell.windows.size(), 1u);
  // When no main window can be made, the splash itself is sent to the address that the window was
  // asked to open.
  EXPECT_EQ(shell.scripts.back(), ready_script(shell.windows[0]));
}

TEST_F(StartupSequenceTest, DatabaseFailureEndsWithItsMessage) {
  // The scripted service reports the final outcome in a single call; the five attempts in the
  // message are not made here.
  db_error = DatabaseStartError{DatabaseStartFailure::all_attempts_failed};
  EXPECT_EQ(run(), StartupEnd::database_failed);
  ASSERT_EQ(shell.failures.size(), 1u);
  EXPECT_EQ(shell.failures[0].kind, FailureKind::database_failed);
  EXPECT_EQ(shell.failures[0].message, "MariaDB failed to start after 5 attempts");
  // No stage comes before the error, because db_ready is sent only once the database has started.
  EXPECT_EQ(stages_and_errors(), std::vector<std::string>{"error"});
  EXPECT_NE(log().find("] FATAL MariaDB: MariaDB failed to start after 5 attempts\n"), std::string::npos);
  EXPECT_TRUE(monitor_ports.empty());
  EXPECT_FALSE(state->lock()->db_child);
}

// The database started before PHP failed is already in the record, so the
// stop that follows a failed start ends it.
TEST_F(StartupSequenceTest, PhpFailureEndsWithItsMessageAndTheDatabaseStaysRecorded) {
  // The quotes and the backslash show that the text is escaped in the page script, while the log
  // and the recorded failure keep it unchanged.
  php_error = "PHP failed to start after 5 attempts: it's \"gone\" \\ away";
  EXPECT_EQ(run(), StartupEnd::php_failed);
  EXPECT_EQ(stages_and_errors(), (std::vector<std::string>{"db_ready", "verifying", "php_starting", "error"}));
  ASSERT_EQ(shell.failures.size(), 1u);
  EXPECT_EQ(shell.failures[0].kind, FailureKind::php_failed);
  EXPECT_EQ(shell.failures[0].message, php_error);
  EXPECT_NE(shell.scripts.back().find("__kvError('" + escape_for_page(php_error) + "',{kind:'php_failed',retry:true"),
            std::string::npos)
      << shell.scripts.back();
  EXPECT_NE(log().find("] FATAL PHP: " + php_error + "\n"), std::string::npos);
  EXPECT_TRUE(monitor_ports.empty());
  auto g = state->lock();
  EXPECT_TRUE(g->db_child);
  EXPECT_FALSE(g->php_child);
  EXPECT_EQ(g->db_port, db_port);
}

// A stop during the start: it ends at the next step, nothing more is
// launched, and what was launched is in the record for the stop to end.
TEST_F(StartupSequenceTest, StopRequestedDuringTheStartCancelsItWithEveryChildRecorded) {
  stop_after_php = true;
  EXPECT_EQ(run(), StartupEnd::cancelled);
  EXPECT_EQ(php_starts.size(), 1u);
  EXPECT_TRUE(monitor_ports.empty());
  EXPECT_TRUE(shell.windows.empty());
  EXPECT_EQ(log().find("Ready at"), std::string::npos);
  auto g = state->lock();
  EXPECT_TRUE(g->db_child && g->php_child);
}

// No monitor thread: the start fails (status 1 in the program) instead of
// running unsupervised.
TEST_F(StartupSequenceTest, MonitorThreadThatCannotBeCreatedFailsTheStart) {
  monitor_thread_ok = false;
  EXPECT_EQ(run(), StartupEnd::thread_failed);
  EXPECT_TRUE(startup_failed(StartupEnd::thread_failed));
  // An empty list also fixes the order: the monitor has to be running before the main window is
  // asked for.
  EXPECT_TRUE(shell.windows.empty());
  // The window says so too.
  ASSERT_EQ(shell.failures.size(), 1u);
  EXPECT_EQ(shell.failures[0].kind, FailureKind::internal);
}

// Settings that cannot be read stop the start before any server runs.
TEST_F(StartupSequenceTest, UnreadableSettingsFailInPreflight) {
  // A folder with the settings file's name cannot be read as a file, whichever user runs the test.
  std::filesystem::create_directories(root / "kestavion.conf");
  EXPECT_EQ(run(), StartupEnd::preflight_failed);
  EXPECT_TRUE(spawned.empty());
  ASSERT_EQ(shell.failures.size(), 1u);
  EXPECT_EQ(shell.failures[0].kind, FailureKind::settings_unreadable);
  EXPECT_NE(shell.scripts.back().find("Cannot read the installation settings"), std::string::npos);
  EXPECT_NE(log().find("] PREFLIGHT FAIL: Cannot read the installation settings ("), std::string::npos);
}

// Settings the caller has read already are not read again: an unreadable
// file no longer matters; without a password the file is read again to
// store a generated one.
TEST_F(StartupSequenceTest, GivenSettingsAreNotReadAgainUnlessAPasswordMustBeStored) {
  // The same obstacle fails the start in the test above, so reaching ready here proves that the
  // file was not needed.
  std::filesystem::create_directories(root / "kestavion.conf");
  InstallSettings given;
  given.db_root_password = "given-password";
  given.values["print_silently"] = "yes";
  EXPECT_EQ(run_startup_sequence(shell, root.path(), state, services, host, timings, stop.get_token(), given),
            StartupEnd::ready)
      << log();
  ASSERT_TRUE(installation);
  EXPECT_EQ(installation->settings.db_root_password, "given-password");
  EXPECT_EQ(installation->settings.values.at("print_silently"), "yes");
  EXPECT_EQ(log().find("PREFLIGHT FAIL"), std::string::npos);
}

TEST_F(StartupSequenceTest, GivenSettingsWithoutAPasswordHaveOneStored) {
  // The file holds the same setting as the given ones and no password, so the sequence has to
  // generate one and write it back.
  test::write_text(root / "kestavion.conf", "print_silently = yes\n");
  InstallSettings given;
  given.values["print_silently"] = "yes";
  EXPECT_EQ(run_startup_sequence(shell, root.path(), state, services, host, timings, stop.get_token(), given),
            StartupEnd::ready)
      << log();
  ASSERT_TRUE(installation);
  const std::string stored = installation->settings.db_root_password;
  EXPECT_EQ(stored.size(), 23u);  // a generated one
  // The password in memory and the one in the file must be the same, or the next start would read
  // a different one from the file.
  EXPECT_NE(test::read_text(root / "kestavion.conf").find("db_root_password = " + stored), std::string::npos);
}

TEST_F(StartupSequenceTest, PreflightFailureTouchesNothing) {
  std::filesystem::remove(layout::php_program(root.path()));
  EXPECT_EQ(run(), StartupEnd::preflight_failed);
  ASSERT_EQ(shell.failures.size(), 1u);
  EXPECT_EQ(shell.failures[0].kind, FailureKind::php_missing);
  // Trying again cannot bring back a missing program, so the page gets retry:false, whereas a PHP
  // that failed to start gets retry:true.
  EXPECT_FALSE(retry_can_help(shell.failures[0].kind));
  EXPECT_NE(shell.scripts.back().find("{kind:'php_missing',retry:false"), std::string::npos) << shell.scripts.back();
  EXPECT_NE(log().find("] PREFLIGHT FAIL: PHP binary missing at "), std::string::npos);
  EXPECT_EQ(php_starts.size(), 0u);
}

TEST_F(StartupSequenceTest, PhpThatDiesDuringTheProbeIsRestartedAndProbedAgain) {
  // The first PHP exits with status 3, so the port wait fails and restart 1/2 is logged. The
  // second answers 200 and the start is ready without using its other restart.
  php_script = {"die", "200"};
  EXPECT_EQ(run(), StartupEnd::ready);
  EXPECT_EQ(php_starts.size(), 2u);
  const std::string l = log();
  EXPECT_NE(l.find("] PHP not listening in time\n"), std::string::npos);
  EXPECT_NE(l.find("] PHP exited exit code: 3 during startup \xE2\x80\x94 restart 1/2\n"), std::string::npos);
  EXPECT_EQ(l.find("restart 2/2"), std::string::npos);
}

TEST_F(StartupSequenceTest, PhpThatKeepsDyingEndsNotReadyAfterTwoRestarts) {
  php_script = {"die"};
  EXPECT_EQ(run(), StartupEnd::not_ready);
  EXPECT_EQ(php_starts.size(), 3u);  // the start and two restarts, no third probe
  const std::string l = log();
  EXPECT_NE(l.find("restart 1/2"), std::string::npos);
  EXPECT_NE(l.find("restart 2/2"), std::string::npos);
  EXPECT_NE(l.find("] HTTP readiness failed \xE2\x80\x94 surfacing splash error, NOT navigating\n"),
            std::string::npos);
  ASSERT_EQ(shell.failures.size(), 1u);
  EXPECT_EQ(shell.failures[0].kind, FailureKind::not_ready);
  EXPECT_EQ(stages_and_errors().back(), "error");
  EXPECT_TRUE(shell.windows.empty());
  // Neither file may appear for a start that never became ready.
  EXPECT_FALSE(std::filesystem::exists(root / ".kestavion_ports"));
  EXPECT_FALSE(std::filesystem::exists(root / "public/.kv_ready"));
  ASSERT_EQ(monitor_ports.size(), 1u);  // supervised all the same
  EXPECT_TRUE(monitor_saw_children);
}

// The port wait and the readiness probe run as soon as PHP listens, though
// each of their pauses would outlast its budget.
TEST_F(StartupSequenceTest, PhpIsWaitedForAndProbedAsSoonAsItListens) {
  php_script = {"late"};
  timings.php_listen = 20s;
  // The helper begins to listen after about 300 ms. A wait that slept its full 120 s pause after
  // one failed try would overrun its 20 s budget, and the log would say that PHP was not listening
  // in time.
  timings.probe.open_pause = 120s;
  timings.readiness = 20s;
  timings.http.pause = 120s;
  EXPECT_EQ(run(), StartupEnd::ready);
  EXPECT_EQ(php_starts.size(), 1u);
  EXPECT_EQ(log().find("PHP not listening in time"), std::string::npos);
}

TEST_F(StartupSequenceTest, PhpAnsweringErrorsIsNotReady) {
  // PHP listens and answers here, but with status 500: an open port alone does not make the start
  // ready.
  php_script = {"500"};
  EXPECT_EQ(run(), StartupEnd::not_ready);
  EXPECT_EQ(php_starts.size(), 1u);  // still running: no restart
  ASSERT_EQ(shell.failures.size(), 1u);
  EXPECT_EQ(shell.failures[0].kind, FailureKind::not_ready);
}

// A child that cannot be recorded would run with nobody to stop it: it is
// ended at once and the start fails.
TEST_F(StartupSequenceTest, BrokenRecordEndsTheStartAndLeavesNothingRunning) {
  // The temporary guard is released at the end of this statement, before run() needs the record
  // itself.
  state->lock().mark_broken();
  // The database is the first child to be recorded, so the broken record shows up as a database
  // failure and PHP is never launched.
  EXPECT_EQ(run(), StartupEnd::database_failed);
  EXPECT_TRUE(monitor_ports.empty());
  ASSERT_EQ(spawned.size(), 1u);
  // The child has to be gone by the time run() returns, since TearDown would otherwise hide that
  // it was left running.
  EXPECT_FALSE(platform::pid_alive(spawned[0]));
}

}  // namespace
}  // namespace kv
