#include "database/mariadb_lifecycle.h"
#include "support/installation.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "database/mariadb_messages.h"
#include "foundation/child_processes.h"
#include "foundation/install_layout.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/mariadb_fixture.h"
#include "support/temp_dir.h"
#include "fast_start_options.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Returns the whole file, and callers compare it with the bare decimal port, so even a trailing
// newline in it would fail them.
std::string memo(const test::DbRoot& root) { return test::read_text(root.path() / ".kestavion_port_db"); }

// The wait after the kill collects the ended child. Both results are dropped because this is
// teardown: no test looks at its database after this call.
void stop(RunningDatabase& db) {
  (void)db.child.kill();
  (void)db.child.wait();
}

// Measured on the monotonic clock, so a change of wall time cannot distort it. The figure is only
// printed; no test sets a limit on it.
long elapsed_ms(platform::MonoClock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::mono_now() - since).count());
}

// Samples every command line on the machine until stopped.
class CommandLineWatch {
 public:
  // Sampling begins inside the constructor, so the watch must be created before the start it is
  // meant to observe.
  explicit CommandLineWatch(std::string secret)
      : secret_(std::move(secret)), thread_([this] { run(); }) {}
  // Covers a test that leaves early: destroying a std::thread that is still joinable would
  // terminate the process.
  ~CommandLineWatch() { stop(); }
  // May be called repeatedly: after the first join the thread is no longer joinable, so the
  // destructor's second call does nothing. It waits for the sample in progress to finish.
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Read this and the counters only after stop(). The sampling thread writes them without a lock,
  // and the join is what makes its writes visible here.
  const std::vector<std::string>& leaks() const { return leaks_; }
  // Counts sightings, not distinct servers: one server present during 30 samples adds 30.
  int servers_seen() const { return servers_seen_; }
  int open_no_grant_servers() const { return open_no_grant_servers_; }
  int samples() const { return samples_; }

 private:
  void run() {
    while (!done_) {
      for (const auto& p : platform::list_processes()) {
        // The suffix test accepts a bare name as well as a full path, and leaves out names that
        // merely contain it, such as mariadbd-safe.
        if (!p.args.empty() && p.args.front().ends_with("mariadbd")) {
          ++servers_seen_;
          // A server without grant checks must not be reachable over TCP.
          const auto has = [&](std::string_view arg) { return std::ranges::find(p.args, arg) != p.args.end(); };
          if (has("--skip-grant-tables") && !has("--skip-networking")) ++open_no_grant_servers_;
        }
        // Looks at every process, not just servers, since a client, admin tool or shell could
        // carry the secret too. The first argument is recorded with the match to show which
        // program it was.
        for (const auto& a : p.args)
          if (a.find(secret_) != std::string::npos) leaks_.push_back(p.args.front() + " ... " + a);
      }
      ++samples_;
      // Bounds the load of polling. A process that lives entirely between two samples goes unseen,
      // so an empty leak list covers only what was sampled.
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string secret_;
  std::vector<std::string> leaks_;
  int servers_seen_ = 0;
  int open_no_grant_servers_ = 0;
  int samples_ = 0;
  // The only member both threads touch while sampling runs, hence atomic.
  std::atomic<bool> done_{false};
  // Must stay the last member. Members are initialised in declaration order, and the thread starts
  // using the others, done_ included, as soon as it is constructed.
  std::thread thread_;
};

// Tests on this fixture need a real server. Those written with plain TEST are not skipped when
// Debian's MariaDB is absent.
class MariaDbStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
  }
};

TEST_F(MariaDbStart, FreshRootGoesThroughFirstRunWithoutThePasswordOnAnyCommandLine) {
  // Quote and backslash exercise the SQL literal.
  const std::string password = "Fr'esh\\Pass-1234567890ab";
  test::DbRoot root(password);
  const auto t0 = platform::mono_now();
  // The watched fragment starts after the quote, so it still matches if a command line carries the
  // password with that quote escaped.
  CommandLineWatch watch("esh\\Pass-1234567890");
  auto db = start_mariadb(test::installation_of(root.path()), test::fast_start_options());
  watch.stop();
  std::cout << "[ timing ] first run: " << elapsed_ms(t0) << " ms\n";
  ASSERT_TRUE(db) << db.error().message() << "\n" << root.log_text();

  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty list.
  EXPECT_TRUE(watch.leaks().empty()) << watch.leaks().front();
  // Guards the two checks around it: if no server was ever sampled, an empty leak list and a zero
  // count would prove nothing.
  EXPECT_GT(watch.servers_seen(), 0) << "the watch saw no server in " << watch.samples() << " samples";
  EXPECT_EQ(watch.open_no_grant_servers(), 0);

  EXPECT_EQ(test::read_text(layout::password_marker(root.path())), "ok");
  EXPECT_EQ(memo(root), std::to_string(db->port));
  const std::string log = root.log_text();
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kFirstRunLog)), 1);
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kVerifying)), 1);
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kPasswordVerified)), 1);
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kTempPortNotClosed)), 0);
  EXPECT_EQ(test::count_of(log, dbmsg::authenticated(db->port)), 1);
  // Also shows that the first attempt succeeded, since a failed one logs "MariaDB start attempt
  // n/5 failed".
  EXPECT_EQ(test::count_of(log, "failed"), 0) << log;

  // Only the three expected accounts exist: no anonymous or socket-only ones.
  auto accounts = root.query(db->port, "SELECT CONCAT(user,'@',host) FROM mysql.global_priv ORDER BY 1", password);
  ASSERT_TRUE(accounts) << accounts.error();
  EXPECT_EQ(*accounts, "mariadb.sys@localhost\nroot@127.0.0.1\nroot@localhost\n");
  auto schema = root.query(db->port,
                           "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
                           "WHERE SCHEMA_NAME='ospos'",
                           password);
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_EQ(*schema, "utf8mb4\tutf8mb4_general_ci\n");
  // A wrong password must be refused, which shows that the server handed back does check grants,
  // unlike one run with --skip-grant-tables.
  EXPECT_FALSE(root.query(db->port, "SELECT 1", "wrong").has_value());
  stop(*db);
}

TEST_F(MariaDbStart, WithTheMarkerStartsOnlyTheProductionServer) {
  test::DbRoot root;
  root.use_template();
  const auto t0 = platform::mono_now();
  auto db = start_mariadb(test::installation_of(root.path()), test::fast_start_options());
  std::cout << "[ timing ] warm start: " << elapsed_ms(t0) << " ms\n";
  ASSERT_TRUE(db) << db.error().message() << "\n" << root.log_text();

  const std::string log = root.log_text();
  // Zero first-run and verifying lines show that the temporary server phase was left out; the
  // login on the final port is still logged once.
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kFirstRunLog)), 0);
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kVerifying)), 0);
  EXPECT_EQ(test::count_of(log, dbmsg::authenticated(db->port)), 1);
  EXPECT_EQ(memo(root), std::to_string(db->port));
  EXPECT_TRUE(root.query(db->port, "SELECT 1").has_value());
  stop(*db);
}

// Over its socket the admin tool goes on waiting (for the server's pid file)
// after the server has ended; the first run goes on with the server's end,
// and the tool is ended rather than waited for. Here it would wait a minute.
TEST_F(MariaDbStart, TemporaryServerStopEndsWithTheServerNotWithTheAdminTool) {
  test::DbRoot root;
  const Path admin = root.path() / "mariadb/bin/mariadb-admin";
  const Path late = root.path() / "mariadb/bin/admin.late";
  // The tool in the scratch root is a symlink. Its target is read first so that the script can
  // call the real tool, and the link is removed so that writing the script cannot go through it
  // into the installed program.
  const Path real = fs::read_symlink(admin);
  fs::remove(admin);
  // The script runs the real tool and keeps its exit code. Only when an argument starts with
  // --socket= does it linger, 600 rounds of 0.1 s, and then write the "late" file. Calls without a
  // socket return at once.
  test::write_text(admin, "#!/bin/sh\n\"" + real.string() +
                              "\" \"$@\"; rc=$?\n"
                              "case \" $* \" in *\" --socket=\"*)\n"
                              "  i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; echo late > \"" +
                              late.string() + "\";;\nesac\nexit $rc\n");
  fs::permissions(admin, fs::perms::owner_all);
  auto db = start_mariadb(test::installation_of(root.path()), test::fast_start_options());
  ASSERT_TRUE(db) << db.error().message() << "\n" << root.log_text();
  const std::string log = root.log_text();
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kTempPortNotClosed)), 0) << log;
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kPasswordVerified)), 1) << log;
  // The file appears only if the script's full minute ran out, so its absence shows that the start
  // did not sit through the wait.
  EXPECT_FALSE(fs::exists(late));
  // A script started through its #! line has its own path among the interpreter's arguments, so an
  // exact match on any argument finds it even though the program is /bin/sh.
  for (const auto& p : platform::list_processes())
    for (const auto& arg : p.args) EXPECT_NE(arg, admin.string()) << "the admin tool still runs";
  stop(*db);
}

TEST_F(MariaDbStart, AnotherPasswordInTheDataDirectoryIsResetInTheSameCall) {
  test::DbRoot root("An0therPasswordForReset");
  root.use_template();  // holds kTemplatePassword
  auto db = start_mariadb(test::installation_of(root.path()), test::fast_start_options());
  ASSERT_TRUE(db) << db.error().message() << "\n" << root.log_text();

  const std::string log = root.log_text();
  EXPECT_EQ(test::count_of(log, "MariaDB start attempt 1/5 failed: STALE_PASSWORD: auth failed on port "), 1) << log;
  // The shorter text matches a failure line of any attempt. One match in total means that attempt
  // 1 failed and the next one succeeded.
  EXPECT_EQ(test::count_of(log, "MariaDB start attempt"), 1) << log;
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kRemovingMarker)), 1);
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kFirstRunLog)), 1);
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kPasswordVerified)), 1) << log;
  // The marker has to go before provisioning, because a start that finds it skips the first run.
  // The counts above ensure that both texts are present, so neither find returns npos.
  EXPECT_LT(log.find(std::string(dbmsg::kRemovingMarker)), log.find(std::string(dbmsg::kFirstRunLog)));
  EXPECT_TRUE(fs::exists(layout::password_marker(root.path())));
  EXPECT_TRUE(root.query(db->port, "SELECT 1", "An0therPasswordForReset").has_value());
  EXPECT_FALSE(root.query(db->port, "SELECT 1", test::kTemplatePassword).has_value());
  stop(*db);
}

TEST_F(MariaDbStart, AnotherInstallationsServerSurvives) {
  test::DbRoot theirs, ours;
  theirs.use_template();
  ours.use_template();
  const std::uint16_t their_port = test::free_port();
  auto foreign = test::spawn_plain_server(theirs.data_dir().string(), their_port, theirs.path() / "s.sock");
  ASSERT_TRUE(foreign);
  // The other server must be listening before ours starts; otherwise its survival would say
  // nothing about how a running neighbour is treated.
  ASSERT_TRUE(wait_for_port(their_port, 20s));

  auto db = start_mariadb(test::installation_of(ours.path()), test::fast_start_options());
  ASSERT_TRUE(db) << db.error().message();
  // Two layers: the outer result says whether the state could be read, and the inner optional
  // stays empty while the process is still running.
  auto state = foreign->try_wait();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->has_value()) << "the other installation's server was ended";
  EXPECT_TRUE(theirs.query(their_port, "SELECT 1").has_value());
  stop(*db);
  (void)foreign->kill();
  (void)foreign->wait();
}

// The port is free when it is chosen, but another installation's server
// (one that accepts the same password) takes it while ours is still
// starting: the answer on the port is not taken for our server's, and no
// request to shut down goes to the port. The race is made certain by a
// stand-in for our server program: its first run in the role of the case
// starts the other server on the port it was given and then waits, as a
// server does that has not reached its own listening yet; the runs in other
// roles (`real_for`: a shell pattern of their arguments) and every later run
// are the real server.
struct TakenPortCase {
  const char* name;
  bool fresh;        // a first start (installer, temporary and verification servers)
  const char* real_for;
  const char* failure;
};
void PrintTo(const TakenPortCase& c, std::ostream* os) { *os << c.name; }
class TakenPort : public MariaDbStart, public ::testing::WithParamInterface<TakenPortCase> {};

TEST_P(TakenPort, AnotherServerThatTakesThePortWhileOursStartsIsNotTakenForOurs) {
  test::DbRoot theirs, ours;
  theirs.use_template();
  if (!GetParam().fresh) ours.use_template();
  const Path program = ours.path() / "mariadb/bin/mariadbd";
  const Path took = ours.path() / "mariadb/bin/port.taken";
  const Path real = fs::read_symlink(program);
  fs::remove(program);
  std::string script = "#!/bin/sh\n"
                       "if [ -e '" + took.string() + "' ]; then exec '" + real.string() + "' \"$@\"; fi\n"
                       "case \" $* \" in " + GetParam().real_for + ") exec '" + real.string() + "' \"$@\";; esac\n"
                       ": > '" + took.string() + "'\n"
                       "port=; for a in \"$@\"; do case $a in --port=*) port=${a#--port=};; esac; done\n"
                       "setsid '" + real.string() + "' --no-defaults --socket='" + (theirs.path() / "s.sock").string() +
                       "' --tmpdir='" + (theirs.path() / "tmp").string() + "'" +
                       (platform::is_root_user() ? " --user=root" : "") +
                       " --skip-log-bin --performance-schema=OFF --bind-address=127.0.0.1 --skip-name-resolve"
                       " --port=$port '--datadir=" + theirs.data_dir().lexically_normal().string() +
                       "' </dev/null >/dev/null 2>&1 &\n"
                       // Access denied still counts as alive for the admin tool's ping.
                       "i=0; until /usr/bin/mariadb-admin --no-defaults --host=127.0.0.1 --port=$port "
                       "--connect-timeout=2 ping >/dev/null 2>&1; do\n"
                       "  i=$((i+1)); [ $i -le 1200 ] || exit 1; sleep 0.1\ndone\n"
                       "exec sleep 600\n";
  test::write_text(program, script);
  fs::permissions(program, fs::perms::owner_all);
  const std::string their_port = memo(ours);

  auto db = start_mariadb(test::installation_of(ours.path()), test::fast_start_options());
  ASSERT_TRUE(db) << db.error().message() << "\n" << ours.log_text();
  ASSERT_TRUE(fs::exists(took)) << "the other server was never started";
  const std::string log = ours.log_text();
  // The server that answers is ours, on a port of its own.
  auto dir = ours.query(db->port, "SELECT @@datadir");
  ASSERT_TRUE(dir) << dir.error();
  std::string answered = *dir;
  while (!answered.empty() && answered.back() == '\n') answered.pop_back();
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(answered, ours.data_dir(), ec)) << answered << "\n" << log;
  EXPECT_NE(std::to_string(db->port), their_port) << log;
  EXPECT_EQ(memo(ours), std::to_string(db->port));
  EXPECT_EQ(test::count_of(log, "MariaDB start attempt 1/5 failed: " + std::string(GetParam().failure) + "port " +
                                    their_port + " is held by another MariaDB server (data directory " +
                                    theirs.data_dir().lexically_normal().string()),
            1)
      << log;
  // Every failed attempt met a server of another data directory: theirs,
  // and maybe one of a test running beside this one that took the next
  // port chosen (a start of its own absorbs that race as well).
  EXPECT_EQ(test::count_of(log, "MariaDB start attempt"),
            test::count_of(log, " is held by another MariaDB server (data directory "))
      << log;
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kRemovingMarker)), 0) << log;
  EXPECT_EQ(test::read_text(layout::password_marker(ours.path())), "ok");
  // The other server was left running.
  EXPECT_TRUE(theirs.query(static_cast<std::uint16_t>(std::stoi(their_port)), "SELECT 1").has_value());
  stop(*db);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, TakenPort,
    ::testing::Values(TakenPortCase{"TheServerThatServes", false, "*--skip-grant-tables*", "Failed to start MariaDB: "},
                      // Not the temporary server (no grant checks) nor the one that serves.
                      TakenPortCase{"TheServerThatVerifiesANewPassword", true,
                                    "*--skip-grant-tables*|*--innodb-buffer-pool-size=*",
                                    "MariaDB verify start failed: "}),
    [](const auto& p) { return std::string(p.param.name); });

// A server that ends while it starts (here the first run of a stand-in that
// ends as a server does that cannot take its port) never refused the
// password: the next attempt starts it again and nothing is reset.
TEST_F(MariaDbStart, AServerThatEndsWhileItStartsIsStartedAgainWithoutAPasswordReset) {
  test::DbRoot root;
  root.use_template();
  const Path program = root.path() / "mariadb/bin/mariadbd";
  const Path ended = root.path() / "mariadb/bin/ended.once";
  const Path real = fs::read_symlink(program);
  fs::remove(program);
  test::write_text(program, "#!/bin/sh\n"
                            "if [ -e '" + ended.string() + "' ]; then exec '" + real.string() + "' \"$@\"; fi\n"
                            ": > '" + ended.string() + "'\n"
                            "echo '[ERROR] Can'\\''t start server: Bind on TCP/IP port. Got error: 98: "
                            "Address already in use' >&2\nexit 1\n");
  fs::permissions(program, fs::perms::owner_all);

  auto db = start_mariadb(test::installation_of(root.path()), test::fast_start_options());
  ASSERT_TRUE(db) << db.error().message() << "\n" << root.log_text();
  ASSERT_TRUE(fs::exists(ended));
  const std::string log = root.log_text();
  EXPECT_EQ(test::count_of(log, "MariaDB start attempt 1/5 failed: Failed to start MariaDB: the server ended before "
                                "it answered on port "),
            1)
      << log;
  EXPECT_EQ(test::count_of(log, "MariaDB start attempt"), 1) << log;
  EXPECT_EQ(test::count_of(log, "STALE_PASSWORD"), 0) << log;
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kRemovingMarker)), 0) << log;
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kFirstRunLog)), 0) << log;
  EXPECT_EQ(test::read_text(layout::password_marker(root.path())), "ok");
  EXPECT_TRUE(root.query(db->port, "SELECT 1").has_value());
  stop(*db);
}

TEST_F(MariaDbStart, WithoutClientAndAdminToolTheChecksAreAPortProbe) {
  test::DbRoot root(test::kTemplatePassword, test::Tools::server_only);
  StartOptions o = test::fast_start_options();
  o.temp_port_close = 300ms;  // nobody asks the temporary server to stop
  auto db = start_mariadb(test::installation_of(root.path()), o);
  ASSERT_TRUE(db) << db.error().message() << "\n" << root.log_text();
  const std::string log = root.log_text();
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kFirstRunLog)), 1);
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kPasswordVerified)), 1);
  // With no admin tool to request a shutdown, the port is still open when the 300 ms run out. That
  // is logged once and does not fail the start.
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kTempPortNotClosed)), 1);
  EXPECT_TRUE(fs::exists(layout::password_marker(root.path())));
  stop(*db);
}

TEST(MariaDbStartWithoutServer, FailsFiveAttempts) {
  test::DbRoot root(test::kTemplatePassword, test::Tools::none);
  auto db = start_mariadb(test::installation_of(root.path()), test::fast_start_options());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "MariaDB failed to start after 5 attempts");
  const std::string log = root.log_text();
  // Missing binaries are retried like other failures, so each of the attempts 1/5 to 5/5 must
  // leave exactly one line.
  for (int n = 1; n <= 5; ++n)
    EXPECT_EQ(test::count_of(log, "MariaDB start attempt " + std::to_string(n) +
                                      "/5 failed: MariaDB binaries not found in mariadb/bin/"),
              1)
        << log;
  // The binaries are looked for before anything is created, so a failed start leaves no empty data
  // folder behind.
  EXPECT_FALSE(fs::exists(root.data_dir()));
}

// An installer that fails makes every later step meaningless: the attempt
// fails with the installer's own words, not with a password error.
TEST(MariaDbStartInstaller, FailureIsReportedWithItsLastLines) {
  test::DbRoot root(test::kTemplatePassword, test::Tools::all);
  const Path installer = root.path() / "mariadb/bin/mariadb-install-db";
  fs::remove(installer);
  // Writes one line to each stream and exits with 1. The expected log text joins them with " | ",
  // standard output first, and carries the exit code.
  test::write_text(installer, "#!/bin/sh\necho 'Installing...'\necho \"mariadbd: Too many arguments (first extra is 'space/tmp')\" >&2\nexit 1\n");
  fs::permissions(installer, fs::perms::owner_all);
  auto db = start_mariadb(test::installation_of(root.path()), test::fast_start_options());
  ASSERT_FALSE(db);
  const std::string log = root.log_text();
  EXPECT_EQ(test::count_of(log, "MariaDB start attempt 1/5 failed: MariaDB data directory setup failed (exit code 1): "
                                "Installing... | mariadbd: Too many arguments (first extra is 'space/tmp')"),
            1)
      << log;
  EXPECT_EQ(log.find("STALE_PASSWORD"), std::string::npos) << log;
}

// A first start cut short while the installer ran leaves a data folder the
// installer refuses the next time (the Windows one accepts only a new or
// empty folder). Here the installer refuses exactly like that, and its first
// run is cut short after it wrote part of the folder: the next attempt
// removes what it left and provisions from an empty folder.
TEST_F(MariaDbStart, AHalfMadeDataDirectoryOfAnInterruptedInstallIsRemovedFirst) {
  test::DbRoot root;
  const Path bin = root.path() / "mariadb/bin";
  // The real installer stays reachable under another name, because the script hands over to it
  // once the simulated interruption is past.
  fs::rename(bin / "mariadb-install-db", bin / "real-install-db");
  // Remembers across attempts that the cut has happened. It lies outside the data folder, so
  // clearing that folder does not make the installer fail again.
  const Path cut_once = root.path() / "installer-was-cut";
  test::write_text(bin / "mariadb-install-db",
                   "#!/bin/sh\n"
                   "for a; do case $a in --datadir=*) d=${a#--datadir=};; esac; done\n"
                   "if [ -n \"$(ls -A \"$d\")\" ]; then echo \"ERROR : Data directory $d is not empty.\" >&2; exit 1; fi\n"
                   "if [ ! -e '" + cut_once.string() + "' ]; then\n"
                   "  touch '" + cut_once.string() + "'; mkdir \"$d/mysql\"; echo x > \"$d/ibdata1\"; exit 1\n"
                   "fi\n"
                   "exec \"$(dirname \"$0\")/real-install-db\" \"$@\"\n");
  fs::permissions(bin / "mariadb-install-db", fs::perms::owner_all);

  auto db = start_mariadb(test::installation_of(root.path()), test::fast_start_options());
  const std::string log = root.log_text();
  ASSERT_TRUE(db) << db.error().message() << "\n" << log;
  EXPECT_TRUE(fs::exists(cut_once));
  EXPECT_EQ(test::count_of(log, "MariaDB start attempt 1/5 failed: MariaDB data directory setup failed"), 1) << log;
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kRemovingHalfMadeDataDir)), 1) << log;
  // The script prints this refusal when it finds any file in the folder, so its absence shows that
  // the leftovers were gone before the second run.
  EXPECT_EQ(log.find("not empty"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(layout::install_pending_marker(root.path())));
  // A real ibdata1 may exist by now. The planted one is recognised by its size: "x" plus the
  // newline from echo makes 2 bytes.
  EXPECT_FALSE(fs::exists(root.data_dir() / "ibdata1") && fs::file_size(root.data_dir() / "ibdata1") == 2);
  EXPECT_EQ(test::read_text(layout::password_marker(root.path())), "ok");
  stop(*db);
}

// One row of the decision table. The four flags stand in the order of classify_data_dir's
// parameters; as all are bool, a swapped pair would still compile.
struct DataDirCase {
  const char* name;
  bool system_tables, install_pending, password_marker, application_database;
  DataDirFinding expected;
};
// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const DataDirCase& c, std::ostream* os) { *os << c.name; }
class DataDirFindings : public ::testing::TestWithParam<DataDirCase> {};

// The rows fit this order of rules: a pending install with neither a password marker nor an
// application database is half made; otherwise system tables make the folder ready, and without
// them it is fresh.
TEST_P(DataDirFindings, OnlyAnUnfinishedInstallOfOursIsHalfMade) {
  const auto& c = GetParam();
  EXPECT_EQ(classify_data_dir(c.system_tables, c.install_pending, c.password_marker, c.application_database),
            c.expected);
}

// The last argument turns each case name into part of the test name, so names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataDirFindings,
    ::testing::Values(DataDirCase{"new", false, false, false, false, DataDirFinding::fresh},
                      DataDirCase{"installed", true, false, false, false, DataDirFinding::ready},
                      DataDirCase{"installed_and_used", true, false, true, true, DataDirFinding::ready},
                      DataDirCase{"cut_before_tables", false, true, false, false, DataDirFinding::half_made},
                      DataDirCase{"cut_after_tables", true, true, false, false, DataDirFinding::half_made},
                      // A marker left beside a folder that was ever in use never
                      // condemns it, even once the password marker is gone (a
                      // stale-password reset removes it).
                      DataDirCase{"marker_beside_proven", true, true, true, false, DataDirFinding::ready},
                      DataDirCase{"marker_beside_database", true, true, false, true, DataDirFinding::ready},
                      DataDirCase{"foreign_files_no_marker", false, false, false, true, DataDirFinding::fresh}),
    [](const auto& p) { return std::string(p.param.name); });

// The arguments are the kind of failure, whether a reset was already done, the attempt number and
// the limit. A second stale password at attempt 2 of 5 therefore only pauses and retries, attempt
// 5 of 5 gives up, and a cancellation gives up at once although four attempts remain.
TEST(MariaDbStartRules, OnlyAStalePasswordResetsAndOnlyOnce) {
  EXPECT_EQ(after_failed_attempt(AttemptFailure::stale_password, false, 1, 5), AfterFailure::reset_password);
  EXPECT_EQ(after_failed_attempt(AttemptFailure::stale_password, true, 2, 5), AfterFailure::pause_and_retry);
  EXPECT_EQ(after_failed_attempt(AttemptFailure::start_failed, false, 1, 5), AfterFailure::pause_and_retry);
  EXPECT_EQ(after_failed_attempt(AttemptFailure::installer_failed, false, 5, 5), AfterFailure::give_up);
  EXPECT_EQ(after_failed_attempt(AttemptFailure::cancelled, false, 1, 5), AfterFailure::give_up);
  // The text is made from the kind, whatever the detail says.
  EXPECT_EQ(attempt_error_text({AttemptFailure::start_failed, "STALE_PASSWORD", 0}),
            "Failed to start MariaDB: STALE_PASSWORD");
  // The port comes from the last field, and the detail may stay empty for this kind.
  EXPECT_EQ(attempt_error_text({AttemptFailure::stale_password, {}, 4242}),
            "STALE_PASSWORD: auth failed on port 4242 — reset required");
}

TEST(MariaDbStartRules, ToolOutputTailAndPlainPaths) {
  // Keeps the last three lines of both texts taken together: from a, b, x, y, z remain x, y, z.
  // With only z in the second text, a and b from the first fill the remaining places.
  EXPECT_EQ(output_tail("a\nb\n", "x\ny\nz\n"), "x | y | z");
  EXPECT_EQ(output_tail("a\nb\n", "z\n"), "a | b | z");
  EXPECT_EQ(output_tail("", ""), "");
  EXPECT_TRUE(path_is_plain("/opt/kestavion/mariadb/tmp"));
  // One path for each refused character: space, single quote, double quote, dollar sign and
  // backslash.
  for (const char* p : {"/opt/with space/tmp", "/opt/it's", "/opt/\"q\"", "/opt/$HOME", "/opt/a\\b"})
    EXPECT_FALSE(path_is_plain(p)) << p;
}

}  // namespace
}  // namespace kv
