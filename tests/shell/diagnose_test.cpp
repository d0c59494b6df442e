#include "shell/diagnose.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "database/backup.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/mariadb_fixture.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(MaskSettings, EveryValueMaskedNothingElseKept) {
  const std::string conf =
      "\xEF\xBB\xBF# Kestavion settings; old password was Hunter2Hunter2\n"
      "db_root_password = S3cretPassw0rdValue\n"
      "bundle_key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"
      "  backup_keep = 7  \r\n"
      "backup_dir =\n"
      "S3cretPastedAlone\n"
      "bad key = x\n"
      "\n";
  // Each input line gives one output line, so line positions survive the masking. A comment
  // shrinks to a bare "#", because its text may hold an old password, and the byte order mark
  // before it goes as well. Blanks and the carriage return around "backup_keep = 7" are trimmed
  // before masking. A line without "=" and one whose name contains a blank both become "<not a
  // setting>", so a password pasted alone is not echoed. An empty value shows as "<empty>", which
  // tells it from one that is set.
  const std::string masked = mask_settings(conf);
  EXPECT_EQ(masked,
            "#\n"
            "db_root_password = <set>\n"
            "bundle_key = <set>\n"
            "backup_keep = <set>\n"
            "backup_dir = <empty>\n"
            "<not a setting>\n"
            "<not a setting>\n"
            "\n");
}

TEST(LastLines, KeepsTheEnd) {
  EXPECT_EQ(last_lines("a\nb\nc\n", 2), "b\nc\n");
  // A last line without a newline counts as a line and is returned without one being added.
  EXPECT_EQ(last_lines("a\nb\nc", 2), "b\nc");
  EXPECT_EQ(last_lines("a\nb\n", 5), "a\nb\n");
  EXPECT_EQ(last_lines("", 3), "");
  EXPECT_EQ(last_lines("x\n", 0), "");
}

TEST(Redact, HidesEachSecretEverywhere) {
  EXPECT_EQ(redact("pw=Abcd1234 and again Abcd1234!", {"Abcd1234"}), "pw=<hidden> and again <hidden>!");
  EXPECT_EQ(redact("key AABB and aabb", {"aabb", "AABB"}), "key <hidden> and <hidden>");
  // An empty secret has to be skipped: it would match at every position and fill the text with
  // "<hidden>". A password that is not set could put one in the list.
  EXPECT_EQ(redact("abc", {""}), "abc");
}

TEST(Compose, NamesEverySection) {
  DiagnoseFacts f;
  f.generated_at = "2026-01-01 00:00:00 UTC";
  f.program_version = "1.1.0";
  f.install_root = "/srv/shop";
  f.layout_check = "OK";
  f.instance = "not running";
  f.markers = {{".kestavion_ports", false}};
  f.ports = {{".kestavion_port_db", 49152, true, {}, {}}, {".kestavion_port_php", 49153, false, 77u, "php8.2, this installation's PHP"}};
  f.free_space = {{"/srv/shop", 1u << 30}, {"/home/u/.cache", std::nullopt}};
  f.backup_folder = "/home/u/.cache/Kestavion/x/backups";
  f.backups = {{"kestavion-20260101-000000.sql.gz", 2048}};
  f.logs = {{"Server log", "/srv/shop/tmp/kestavion_server.log", std::string("line\n")}, {"PHP error log", "/p", std::nullopt}};
  f.settings = "db_root_password = <set>\n";
  f.replication = {"Role: standby", "Replica: replicating (0 s behind the main)"};
  const std::string r = compose_report(f);
  for (const char* s : {"== Replication\nRole: standby\nReplica: replicating (0 s behind the main)\n", "== Versions", "== Installation", "== Ports file and markers", "(no Ports file)", "== Remembered ports",
                        ".kestavion_port_db = 49152: free", "in use by pid 77 (php8.2, this installation's PHP)",
                        "== Free disk space", "/srv/shop: 1.00 GB", "/home/u/.cache: unknown", "== Backups",
                        "kestavion-20260101-000000.sql.gz  2.0 KB", "== Server log (last 200 lines", "(not there)",
                        "== kestavion.conf (values masked)", "db_root_password = <set>"})
    EXPECT_NE(r.find(s), std::string::npos) << s;
  EXPECT_EQ(diagnose_file_name(0), "kestavion-diagnose-19700101-000000.txt");
  EXPECT_EQ(r.find("== Private folders"), std::string::npos) << "no modes gathered, no section";
}

TEST(Compose, PrivateFoldersShowTheirModesAndTooWideOnesAreFlagged) {
  DiagnoseFacts f;
  f.private_entries = {{"tmp", 0700u}, {"tmp/sessions", 0755u}, {"kestavion.conf", 0600u}, {"public", std::nullopt}};
  const std::string r = compose_report(f);
  // The newlines inside the expected texts tie each one to a whole line. Without them "tmp: 0700"
  // would still match if a warning had been added after the mode.
  for (const char* s : {"== Private folders and files (owner only: 0700 / 0600)", "\ntmp: 0700\n",
                        "\ntmp/sessions: 0755  TOO WIDE (group or others have access)\n", "\nkestavion.conf: 0600\n",
                        "\npublic: not there\n"})
    EXPECT_NE(r.find(s), std::string::npos) << s << r;
  // 0701 gives others nothing but the execute bit, and that is enough for the flag: any bit
  // outside the owner's three counts as too wide.
  EXPECT_EQ(private_entry_line({"app/writable", 0701u}), "app/writable: 0701  TOO WIDE (group or others have access)");
}

// --status and --diagnose show a low disk: one line for each of the Install
// root's and the backup folder's disks below the thresholds, none otherwise;
// the report carries them under its free-space section.
TEST(LowSpace, OneLineForEachLowDiskInStatusAndReport) {
  test::TempDir root;
  const std::string user_data = (root / "user-data").string();
  test::ScopedEnv local("LOCALAPPDATA", user_data.c_str());
  // An absolute folder on every system (a drive letter on Windows).
  const Path usb = root.path() / "usb";
  test::write_text(root / "kestavion.conf", "backup_dir = " + usb.string() + "\n");
  // The first number is a floor in bytes, the second a percentage of the disk's size. Falling
  // below either one makes a disk low.
  const SpaceThresholds t{1'000'000'000, 5};
  std::map<Path, SpaceReading> disk{{root.path(), {900'000'000, 100'000'000'000}},
                                    {usb, {40'000'000'000, 100'000'000'000}}};
  // The map is captured by reference, so the changes to disk further down are seen by later calls.
  // at() throws for a path that is not in the map, so asking about any folder other than these two
  // fails the test.
  auto read = [&](const Path& p) -> std::optional<SpaceReading> { return disk.at(p); };
  auto lines = low_space_lines(root.path(), t, read);
  // The Install root has 0.9 % free and is under the byte floor, while the backup disk has 40 %
  // and stays silent. In units of 1024, 900,000,000 bytes are 858.3 MB and 100,000,000,000 bytes
  // are 93.13 GB.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARNING: low disk space for the Install root (" + root.path().string() +
                          "): 858.3 MB free of 93.13 GB; sign-in and backups fail when it runs out");
  // Four billion bytes are well over the one billion floor, yet 4 % is under the limit of 5, so
  // this disk now adds the second line.
  disk[usb] = {4'000'000'000, 100'000'000'000};  // 4 %
  EXPECT_EQ(low_space_lines(root.path(), t, read).size(), 2u);
  disk[root.path()] = {50'000'000'000, 100'000'000'000};
  disk[usb] = {50'000'000'000, 100'000'000'000};
  EXPECT_TRUE(low_space_lines(root.path(), t, read).empty());

  DiagnoseFacts f;
  f.free_space = {{root.path(), 900'000'000}};
  f.disk_notes = lines;
  // Searching for one joined text also checks the order: heading, free space, then the warning
  // directly below it.
  EXPECT_NE(compose_report(f).find("== Free disk space\n" + root.path().string() + ": 858.3 MB\n" + lines[0] + "\n"),
            std::string::npos)
      << compose_report(f);
}

// A root whose password and key sit in every place a careless report would
// copy them from.
TEST(DiagnoseReport, NeverHoldsThePasswordKeyOrSessionsNorPutsThemOnACommandLine) {
  if (!test::debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
  const std::string password = "KnownPassw0rdForTheReport";
  const std::string key = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  test::DbRoot root(password);
  test::write_text(root.path() / "kestavion.conf",
                   "# settings\ndb_root_password = " + password + "\nbundle_key = " + key + "\nbackup_keep = 3\n");
  test::write_text(root.path() / "tmp" / "kestavion_server.log", "[1] started\n[2] oops " + password + "\n");
  test::write_text(root.path() / "tmp" / "php_errors.log",
                   "PHP Fatal: mysqli('127.0.0.1','root','" + password + "') key=" + key + "\n");
  fs::create_directories(root.data_dir());
  // The error log gets the key in upper case while the settings hold it in lower case, so hiding
  // only the exact text from kestavion.conf would let this copy through.
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  test::write_text(root.data_dir() / "host.err", "[ERROR] something " + upper + "\n");
  // This content is not a setting, so replacing known secrets would not hide it. It stays out of
  // the report only if session files are not copied at all.
  test::write_text(root.path() / "tmp" / "sessions" / "sess_abc", "cart|s:18:\"SessionContentXYZ\";");
  // Left open by an earlier version: the report says so.
  fs::permissions(root.path() / "tmp" / "sessions", fs::perms(0755));
  test::write_text(root.path() / ".kestavion_ports",
                   "{\n  \"php_port\": " + std::to_string(test::free_port()) + ",\n  \"db_port\": 1,\n  \"pid\": 1\n}\n");

  // Every process's command line is watched while the report is made.
  std::atomic<bool> done{false};
  std::atomic<int> leaks{0};
  std::jthread watcher([&] {
    while (!done) {
      for (const auto& p : platform::list_processes())
        for (const auto& a : p.args)
          if (a.find(password) != std::string::npos || a.find(key) != std::string::npos) ++leaks;
    }
  });
  test::TempDir out;
  auto written = write_diagnose_report(root.path(), out / "report.txt");
  // The flag must be set before the join, since the watcher's loop ends on nothing else. Both come
  // before the ASSERT: a failed ASSERT returns from the test, and the jthread's destructor would
  // then wait for a loop that never stops.
  done = true;
  watcher.join();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(leaks.load(), 0);
  const std::string report = test::read_text(out / "report.txt");
  // A mode that cannot be read becomes 0 and fails the comparison, so a missing mode does not pass
  // as a private one.
  EXPECT_EQ(platform::file_mode(out / "report.txt").value_or(0) & 0777, 0600u);
  for (const std::string& secret : {password, key, upper, std::string("SessionContentXYZ")})
    EXPECT_EQ(report.find(secret), std::string::npos) << secret;
  // What support needs is there.
  for (const char* s : {"oops <hidden>", "db_root_password = <set>", "bundle_key = <set>", "backup_keep = <set>",
                        "MariaDB:", "Ver ", "== MariaDB error log", "[ERROR] something <hidden>", "PHP: not found at",
                        "\ntmp/sessions: 0755  TOO WIDE (group or others have access)\n"})
    EXPECT_NE(report.find(s), std::string::npos) << s;
}

}  // namespace
}  // namespace kv
