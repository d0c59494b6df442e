// Backups, restore, status and the support report of the real program on
// demo Install roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "database/backup.h"
#include "demo_root.h"
#include "foundation/ports.h"
#include "platform/process.h"
#include "platform/system.h"
#include "shell/diagnose.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Path folder_of(const DemoRoot& root) { return backup_folder(root.path(), {}, root.path() / "user-data"); }

std::string text_of(const Path& file) {
  auto r = DumpReader::open(file);
  std::string s;
  if (!r) return s;
  for (auto p = r->next(); p && !p->empty(); p = r->next()) s.append(*p);
  return s;
}

int stop(platform::Process& p) {
  (void)platform::request_termination(p.pid());
  auto code = p.wait_for(60s);
  if (!code || !*code) {
    (void)p.kill();
    return -1;
  }
  return static_cast<int>(**code);
}

class BackupProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
  }
};

TEST_F(BackupProgram, BacksUpAfterReadyAndRestoresAnOlderStateWithASafetyBackup) {
  DemoRoot root;
  const Path folder = folder_of(root);
  auto program = root.start();
  ASSERT_TRUE(root.wait_for_log("Ready at", 90s)) << root.log();
  ASSERT_TRUE(root.wait_for_log("[backup] written", 60s)) << root.log();
  auto backups = list_backups(folder);
  ASSERT_EQ(backups.size(), 1u);
  const Path first = backups.front();
  const std::string before = root.sql("SELECT COUNT(*) FROM ospos.ospos_people");
  ASSERT_EQ(root.sql("INSERT INTO ospos.ospos_people (first_name, last_name) VALUES ('After', 'FirstBackup')"), "");

  auto now = root.run_to_end({"--backup-now"});
  EXPECT_EQ(now.exit_code, 0u) << now.err;
  EXPECT_NE(now.out.find("Backup written to " + folder.string()), std::string::npos) << now.out;
  backups = list_backups(folder);
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(count_of(text_of(backups.front()), "'FirstBackup'"), 1);
  EXPECT_EQ(count_of(text_of(first), "'FirstBackup'"), 0);

  auto status = root.run_to_end({"--status"});
  EXPECT_EQ(status.exit_code, 0u) << status.out;
  EXPECT_NE(status.out.find("running at http://127.0.0.1:"), std::string::npos) << status.out;

  auto refused = root.run_to_end({"--restore", first.string()});
  EXPECT_EQ(refused.exit_code, 3u) << refused.err;
  EXPECT_NE(refused.err.find("stop it before restoring"), std::string::npos) << refused.err;
  EXPECT_NE(root.sql("SELECT COUNT(*) FROM ospos.ospos_people"), before);

  // The support report: no secret in it, nor on any command line meanwhile.
  const auto secrets = installation_secrets(root.path());
  ASSERT_FALSE(secrets.empty());
  std::atomic<bool> done{false};
  std::atomic<int> leaks{0};
  std::jthread watcher([&] {
    while (!done)
      for (const auto& p : platform::list_processes())
        for (const auto& a : p.args)
          for (const auto& s : secrets)
            if (a.find(s) != std::string::npos) ++leaks;
  });
  const Path report_file = root.path().parent_path() / (root.path().filename().string() + "-report.txt");
  auto report = root.run_to_end({"--diagnose", report_file.string()});
  done = true;
  watcher.join();
  EXPECT_EQ(report.exit_code, 0u) << report.err;
  const std::string text = read_text(report_file);
  fs::remove(report_file);
  EXPECT_EQ(leaks.load(), 0);
  for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos);
  EXPECT_NE(text.find("this installation's MariaDB"), std::string::npos);
  EXPECT_NE(text.find("[backup] written"), std::string::npos);
  EXPECT_NE(text.find("ready for connections"), std::string::npos);  // MariaDB's own error log

  EXPECT_EQ(stop(program), 0);
  EXPECT_EQ(root.run_to_end({"--status"}).exit_code, 3u);

  auto restored = root.run_to_end({"--restore", first.string()});
  ASSERT_EQ(restored.exit_code, 0u) << restored.out << restored.err;
  backups = list_backups(folder);
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_NE(restored.out.find(backups.front().string()), std::string::npos);  // the safety backup
  EXPECT_EQ(count_of(text_of(backups.front()), "'FirstBackup'"), 1);
  EXPECT_TRUE(root.own_processes().empty());

  // What the databases hold now: the first backup's rows.
  const std::size_t log_before = root.log().size();
  auto again = root.start();
  ASSERT_TRUE(root.wait_for_log("Ready at", 90s, log_before));
  EXPECT_EQ(root.sql("SELECT COUNT(*) FROM ospos.ospos_people"), before);
  // The newest backup is fresh: a start makes no other one.
  platform::sleep_for(1s);
  EXPECT_EQ(root.log().find("[backup] starting", log_before), std::string::npos);
  EXPECT_EQ(stop(again), 0);
}

TEST_F(BackupProgram, AStopDuringABackupEndsItLeavesNoPartialFileAndExitsZero) {
  DemoRoot root;
  // A dump that never ends (the real one is too quick to stop on demand).
  const Path dump = root.path() / "mariadb" / "bin" / "mariadb-dump";
  fs::remove(dump);
  write_text(dump, "#!/bin/sh\necho '-- MariaDB dump 10.19'\necho 'INSERT INTO t VALUES (1);'\nexec sleep 61.7\n");
  fs::permissions(dump, fs::perms::owner_all);
  auto program = root.start();
  ASSERT_TRUE(root.wait_for_log("[backup] starting", 90s)) << root.log();
  platform::sleep_for(500ms);
  EXPECT_EQ(stop(program), 0);
  EXPECT_TRUE(root.wait_for_log("[backup] stopped", 1s)) << root.log();
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(folder_of(root), ec)) << ec.message();
  for (const auto& p : platform::list_processes()) EXPECT_NE(p.args, (std::vector<std::string>{"sleep", "61.7"}));
  EXPECT_TRUE(root.own_processes().empty());
}

// Sends a termination request to this root's one-shot command once `ready`
// holds (polled), from a thread of its own while the test waits for the
// command's end.
std::jthread terminate_when(const DemoRoot& root, const std::string& command, std::function<bool()> ready) {
  return std::jthread([&root, command, ready = std::move(ready)](std::stop_token stop) {
    const auto end = platform::mono_now() + 120s;
    while (!stop.stop_requested() && platform::mono_now() < end) {
      if (ready()) {
        for (const auto& p : root.own_processes()) {
          if (p.exe.filename() != "kestavion-server") continue;
          if (std::find(p.args.begin(), p.args.end(), command) == p.args.end()) continue;
          if (!wait_until_it_takes_stop_requests(p.pid, 10s)) return;
          (void)platform::request_termination(p.pid);
          return;
        }
      }
      platform::sleep_for(50ms);
    }
  });
}

bool process_with_args_runs(const std::vector<std::string>& args) {
  for (const auto& p : platform::list_processes())
    if (p.args == args) return true;
  return false;
}

// Ctrl-C or SIGTERM ends --backup-now at once: its dump ended, no partial
// file, its own MariaDB stopped, status 1 with a line that says so.
TEST_F(BackupProgram, BackupNowStopsAtOnceOnATerminationRequest) {
  DemoRoot root;
  const Path dump = root.path() / "mariadb" / "bin" / "mariadb-dump";
  fs::remove(dump);
  write_text(dump, "#!/bin/sh\necho '-- MariaDB dump 10.19'\necho 'INSERT INTO t VALUES (1);'\nexec sleep 62.3\n");
  fs::permissions(dump, fs::perms::owner_all);
  const std::vector<std::string> endless{"sleep", "62.3"};
  auto stopper = terminate_when(root, "--backup-now", [&] { return process_with_args_runs(endless); });
  const auto r = root.run_to_end({"--backup-now"});
  stopper.join();
  EXPECT_EQ(r.exit_code, 1u) << r.out << r.err;
  EXPECT_NE(r.err.find("Backup stopped by a termination request (SIGTERM); the unfinished file was removed."),
            std::string::npos)
      << r.err;
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(folder_of(root), ec)) << ec.message();
  EXPECT_FALSE(process_with_args_runs(endless));
  EXPECT_TRUE(root.own_processes().empty());
}

// A restore stopped while loading: the client ended, the databases put back
// from the safety backup, status 1 and the line that says so.
TEST_F(BackupProgram, RestoreStopsAtOnceAndPutsTheDatabasesBack) {
  DemoRoot root;
  // The loading client hangs the first time (the real one loads a small file
  // too quickly to stop); putting the databases back then uses the real one.
  const Path client = root.path() / "mariadb" / "bin" / "mariadb";
  fs::remove(client);
  write_text(client, "#!/bin/sh\ncase \" $* \" in *\" --local-infile=0 \"*)\n"
                     "  if [ ! -e \"$0.slowed\" ]; then : > \"$0.slowed\"; exec sleep 62.4; fi;;\nesac\n"
                     "exec /usr/bin/mariadb \"$@\"\n");
  fs::permissions(client, fs::perms::owner_all);
  const Path file = root.path().parent_path() / (root.path().filename().string() + "-restore.sql");
  write_text(file, "-- MariaDB dump 10.19\nDELETE FROM ospos.ospos_people;\n-- Dump completed on 2026-01-01 12:00:00\n");
  const std::vector<std::string> endless{"sleep", "62.4"};
  auto stopper = terminate_when(root, "--restore", [&] { return process_with_args_runs(endless); });
  const auto r = root.run_to_end({"--restore", file.string()});
  stopper.join();
  fs::remove(file);
  EXPECT_EQ(r.exit_code, 1u) << r.out << r.err;
  const auto backups = list_backups(folder_of(root));
  ASSERT_EQ(backups.size(), 1u);  // the safety backup
  EXPECT_NE(r.err.find("Restore stopped by a termination request (SIGTERM): stopped; the databases were put back "
                       "as they were from " + backups.front().string()),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(process_with_args_runs(endless));
  EXPECT_TRUE(root.own_processes().empty());
  // The people are still there: the next start finds them.
  auto program = root.start();
  ASSERT_TRUE(root.wait_for_log("Ready at", 90s)) << root.log();
  EXPECT_NE(root.sql("SELECT COUNT(*) FROM ospos.ospos_people"), "0\n");
  EXPECT_EQ(stop(program), 0);
}

}  // namespace
}  // namespace kv::test
