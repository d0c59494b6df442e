#include "database/backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "database/mariadb_lifecycle.h"
#include "foundation/runtime_env.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/installation.h"
#include "support/mariadb_fixture.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- pure rules -------------------------------------------------------------------

TEST(BackupNames, RoundTripAndUtc) {
  EXPECT_EQ(backup_file_name(0), "kestavion-19700101-000000.sql.gz");
  EXPECT_EQ(backup_file_name(1767225599), "kestavion-20251231-235959.sql.gz");
  EXPECT_EQ(backup_file_name(951782400), "kestavion-20000229-000000.sql.gz");
  for (std::int64_t t : {0LL, 951782400LL, 1767225599LL, 4102444800LL})
    EXPECT_EQ(parse_backup_file_name(backup_file_name(t)), t);
}

class ForeignNames : public ::testing::TestWithParam<const char*> {};
TEST_P(ForeignNames, AreNeverOurs) { EXPECT_FALSE(parse_backup_file_name(GetParam())); }
INSTANTIATE_TEST_SUITE_P(Cases, ForeignNames,
                         ::testing::Values("kestavion-20260230-120000.sql.gz",  // no 30 February
                                           "kestavion-20260101-240000.sql.gz", "kestavion-20260101-12000.sql.gz",
                                           "kestavion-20260101-120000.sql", "kestavion-20260101-120000.sql.gz.bak",
                                           "Kestavion-20260101-120000.sql.gz", "kestavion-2026010a-120000.sql.gz",
                                           "kestavion-20260101_120000.sql.gz", "my-kestavion-20260101-120000.sql.gz",
                                           "kestavion-partial-12-ab.tmp", "notes.txt", ""));

TEST(BackupNames, PartialNames) {
  EXPECT_EQ(partial_file_name(1234, "0a1b"), "kestavion-partial-1234-0a1b.tmp");
  EXPECT_EQ(parse_partial_file_name("kestavion-partial-1234-0a1b.tmp"), 1234u);
  for (const char* n : {"kestavion-partial-0-ab.tmp", "kestavion-partial--ab.tmp", "kestavion-partial-12-.tmp",
                        "kestavion-partial-12-XY.tmp", "kestavion-partial-12-ab.tmp.x", "other-12-ab.tmp"})
    EXPECT_FALSE(parse_partial_file_name(n)) << n;
}

TEST(Retention, KeepsTheNewestAndNeverAForeignFile) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) names.push_back(backup_file_name(1767225600 + i * 86400));
  const std::vector<std::string> foreign{"notes.txt", "kestavion-20260230-120000.sql.gz", "kestavion-partial-9-ab.tmp",
                                         "kestavion-20200101-000000.sql.gz.keep", "kestavion-20000101-000000.sql"};
  std::vector<std::string> all = foreign;
  all.insert(all.end(), names.rbegin(), names.rend());  // any order
  auto gone = backups_to_delete(all, 4);
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{names[0], names[1]}));
  EXPECT_TRUE(backups_to_delete(all, 6).empty());
  EXPECT_TRUE(backups_to_delete(all, 60).empty());
  // Keep 0 still keeps the newest good one.
  EXPECT_EQ(backups_to_delete(all, 0).size(), 5u);
  EXPECT_EQ(good_backups_newest_first(all).front(), names.back());
  EXPECT_TRUE(backups_to_delete(foreign, 1).empty());
}

TEST(Retention, OnDiskKeepsExactlyNAndForeignFiles) {
  test::TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    names.push_back(backup_file_name(1767225600 + i * 3600));
    test::write_text(dir / names.back(), "x");
  }
  test::write_text(dir / "kestavion-20260230-120000.sql.gz", "foreign");
  test::write_text(dir / "readme.txt", "foreign");
  fs::create_directory(dir / "kestavion-20250101-000000.sql.gz");  // a folder of that name is not a backup
  const auto deleted = apply_retention(dir.path(), 2);
  EXPECT_EQ(deleted.size(), 3u);
  const auto left = list_backups(dir.path());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].filename(), names[4]);
  EXPECT_EQ(left[1].filename(), names[3]);
  EXPECT_TRUE(fs::exists(dir / "kestavion-20260230-120000.sql.gz"));
  EXPECT_TRUE(fs::exists(dir / "readme.txt"));
  EXPECT_TRUE(fs::is_directory(dir / "kestavion-20250101-000000.sql.gz"));
}

struct DueCase {
  std::optional<std::int64_t> newest;
  std::int64_t now;
  std::chrono::seconds interval;
  bool due;
};
class Due : public ::testing::TestWithParam<DueCase> {};
TEST_P(Due, Rule) { EXPECT_EQ(backup_due(GetParam().newest, GetParam().now, GetParam().interval), GetParam().due); }
INSTANTIATE_TEST_SUITE_P(Cases, Due,
                         ::testing::Values(DueCase{std::nullopt, 1000, 24h, true}, DueCase{1000, 1000 + 86399, 24h, false},
                                           DueCase{1000, 1000 + 86400, 24h, true}, DueCase{1000, 1000 + 3600, 1h, true},
                                           DueCase{5000, 1000, 24h, true},  // newest in the future: clock set back
                                           DueCase{std::nullopt, 1000, 0s, false}));

TEST(BackupFolder, OwnFolderPerInstallationBesideTheAppDataDirectory) {
  const Path base = "/home/u/.cache";
  const Path a = backup_folder("/srv/shop-a", {}, base);
  const Path b = backup_folder("/srv/shop-b", {}, base);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, base / "Kestavion" / "backups" / installation_key("/srv/shop-a"));
  // Never inside what a stop deletes: this installation's App-data folder
  // (nor another's).
  test::ScopedEnv local("LOCALAPPDATA", base.c_str());
  for (const Path root : {"/srv/shop-a", "/srv/shop-b"}) {
    const Path rel = a.lexically_relative(app_data_dir(root));
    EXPECT_TRUE(rel.empty() || *rel.begin() == "..") << rel;
  }
  EXPECT_EQ(backup_folder("/srv/shop-a/", {}, base), a);
  BackupSettings usb;
  usb.dir = Path("/media/usb/shop");
  EXPECT_EQ(backup_folder("/srv/shop-a", usb, base), "/media/usb/shop");
  usb.dir = Path("backups-here");
  EXPECT_EQ(backup_folder("/srv/shop-a", usb, base), Path("/srv/shop-a") / "backups-here");
}

TEST(BackupCommands, DumpLineListsDatabasesAndNeverAPassword) {
  EXPECT_EQ(user_databases("information_schema\nmysql\nospos\nperformance_schema\nsys\nshop_2\r\n\n"),
            (std::vector<std::string>{"ospos", "shop_2"}));
  const auto args = dump_command(4321, {"ospos", "shop_2"});
  EXPECT_EQ(args.front(), "--no-defaults");
  for (const char* a : {"--host=127.0.0.1", "--port=4321", "--single-transaction", "--routines", "--triggers",
                        "--events", "--hex-blob"})
    EXPECT_NE(std::find(args.begin(), args.end(), a), args.end()) << a;
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{"--databases", "ospos", "shop_2"}));
  for (const auto& a : args) EXPECT_EQ(a.find("password"), std::string::npos);
  EXPECT_EQ(load_command(4321).front(), "--no-defaults");
}

// --- against a real MariaDB -----------------------------------------------------------

int count_in(const std::string& text, const std::string& needle) { return test::count_of(text, needle); }

std::string text_of(const Path& file) {
  auto r = DumpReader::open(file);
  std::string s;
  if (!r) return s;
  for (auto p = r->next(); p && !p->empty(); p = r->next()) s.append(*p);
  return s;
}

class BackupOnMariaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
    root_.use_template();
    StartOptions o;
    o.attempt_pause = 50ms;
    auto db = start_mariadb(test::installation_of(root_.path()), o);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    ask("CREATE TABLE ospos.ospos_people (person_id INT AUTO_INCREMENT PRIMARY KEY, first_name VARCHAR(64),"
        " photo BLOB) CHARACTER SET utf8mb4;"
        "INSERT INTO ospos.ospos_people (first_name, photo) VALUES ('Ada', 0x00FF10), ('Grace', NULL), ('Émile', '');"
        "CREATE DATABASE shop_extra; CREATE TABLE shop_extra.notes (t TEXT); INSERT INTO shop_extra.notes VALUES ('kept');");
  }
  void TearDown() override {
    if (db_) {
      (void)db_->child.kill();
      (void)db_->child.wait();
    }
  }
  std::string ask(const std::string& sql) {
    auto r = root_.query(db_->port, sql);
    return r ? *r : "error: " + r.error();
  }
  std::string people() { return ask("SELECT COUNT(*) FROM ospos.ospos_people"); }
  BackupJob job() {
    BackupJob j;
    j.install_root = root_.path();
    j.port = db_->port;
    j.password = test::kTemplatePassword;
    j.folder = folder_.path() / "backups";
    j.keep = 3;
    return j;
  }
  std::vector<std::string> folder_names() {
    std::vector<std::string> n;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder_.path() / "backups", ec)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
  test::DbRoot root_;
  test::TempDir folder_{"kvbackups"};
  std::optional<RunningDatabase> db_;
};

TEST_F(BackupOnMariaDb, EachBackupHoldsTheRowsWrittenBeforeItAndRestoreBringsAnOlderStateBack) {
  auto first = make_backup(job());
  ASSERT_TRUE(first) << backupmsg::describe(first.error());
  EXPECT_EQ(first->file.parent_path(), folder_.path() / "backups");
  EXPECT_TRUE(parse_backup_file_name(first->file.filename().string()));
  EXPECT_EQ(platform::file_mode(first->file).value_or(0) & 0777, 0600u);
  EXPECT_EQ(platform::file_mode(job().folder).value_or(0) & 0777, 0700u);
  const std::string one = text_of(first->file);
  EXPECT_TRUE(has_dump_header(one));
  EXPECT_TRUE(has_completion_line(one));
  EXPECT_EQ(count_in(one, "CREATE DATABASE"), 2);  // ospos and shop_extra, nothing of the system's
  EXPECT_EQ(count_in(one, "0x00FF10"), 1);         // binary columns as hex
  EXPECT_EQ(first->dump_bytes, one.size());

  ask("INSERT INTO ospos.ospos_people (first_name) VALUES ('Written after the first backup')");
  auto second = make_backup(job());
  ASSERT_TRUE(second) << backupmsg::describe(second.error());
  EXPECT_NE(second->file, first->file);
  EXPECT_EQ(count_in(text_of(second->file), "Written after the first backup"), 1);
  EXPECT_EQ(count_in(one, "Written after the first backup"), 0);
  EXPECT_EQ(list_backups(job().folder).front(), second->file);

  // Back to the first state; the newer state is kept as a safety backup.
  ask("DROP TABLE shop_extra.notes; CREATE TABLE ospos.added_later (n INT)");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto restored = restore_backup(job(), first->file, [&](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(restored) << backupmsg::describe(restored.error());
  EXPECT_EQ(people(), "3\n");
  EXPECT_EQ(ask("SELECT t FROM shop_extra.notes"), "kept\n");
  EXPECT_EQ(ask("SELECT first_name FROM ospos.ospos_people WHERE person_id = 3"), "Émile\n");
  EXPECT_EQ(ask("SELECT HEX(photo) FROM ospos.ospos_people WHERE person_id = 1"), "00FF10\n");
  EXPECT_NE(ask("SELECT 1 FROM ospos.added_later").find("error"), std::string::npos);  // the whole database is as it was
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, progress.back().second);
  const std::string safety = text_of(restored->safety_file);
  EXPECT_EQ(count_in(safety, "Written after the first backup"), 1);
  EXPECT_GT(count_in(safety, "CREATE TABLE `added_later`"), 0);
}

TEST_F(BackupOnMariaDb, ACutOrForeignFileIsRefusedBeforeAnythingChanges) {
  auto good = make_backup(job());
  ASSERT_TRUE(good);
  ask("INSERT INTO ospos.ospos_people (first_name) VALUES ('Now')");
  const std::string plain = text_of(good->file);
  std::string gz;
  {
    auto bytes = platform::read_file(good->file);
    ASSERT_TRUE(bytes);
    gz = *bytes;
  }
  test::TempDir other;
  test::write_text(other / "cut.sql.gz", gz.substr(0, gz.size() / 2));
  test::write_text(other / "cut.sql", plain.substr(0, plain.size() - 60));
  test::write_text(other / "script.sql", "DROP DATABASE ospos;\n");
  for (const char* name : {"cut.sql.gz", "cut.sql", "script.sql"}) {
    const auto before = folder_names();
    auto r = restore_backup(job(), other / name, {});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().refused) << name;
    EXPECT_FALSE(r.error().safety_file) << name;
    EXPECT_NE(backupmsg::describe(r.error()).find("nothing was changed"), std::string::npos);
    EXPECT_EQ(people(), "4\n") << name;
    EXPECT_EQ(folder_names(), before) << name;  // no safety backup either
  }
}

TEST_F(BackupOnMariaDb, RetentionAfterABackupKeepsExactlyTheNewestAndForeignFiles) {
  const Path folder = job().folder;
  fs::create_directories(folder);
  for (int i = 0; i < 4; ++i) test::write_text(folder / backup_file_name(1577836800 + i * 86400), "old");
  test::write_text(folder / "kestavion-20200101-000000.sql.gz.mine", "foreign");
  test::write_text(folder / "shop-export.sql.gz", "foreign");
  auto made = make_backup(job());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->pruned.size(), 2u);
  const auto left = list_backups(folder);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], made->file);
  EXPECT_EQ(left[1].filename(), backup_file_name(1577836800 + 3 * 86400));
  EXPECT_TRUE(fs::exists(folder / "kestavion-20200101-000000.sql.gz.mine"));
  EXPECT_TRUE(fs::exists(folder / "shop-export.sql.gz"));
}

TEST_F(BackupOnMariaDb, PartialFilesOfEndedWritersAreRemovedOthersKept) {
  const Path folder = job().folder;
  fs::create_directories(folder);
  // A writer that no longer runs: a finished child's pid.
  platform::LaunchOptions lo;
  auto ended = platform::spawn("/bin/true", {}, lo);
  ASSERT_TRUE(ended);
  const std::uint32_t dead_pid = ended->pid();
  (void)ended->wait();
  test::write_text(folder / partial_file_name(dead_pid, "ab"), "half");
  auto alive = platform::spawn("/bin/sleep", {"30"}, lo);
  ASSERT_TRUE(alive);
  test::write_text(folder / partial_file_name(alive->pid(), "cd"), "being written");
  ASSERT_TRUE(make_backup(job()));
  EXPECT_FALSE(fs::exists(folder / partial_file_name(dead_pid, "ab")));
  EXPECT_TRUE(fs::exists(folder / partial_file_name(alive->pid(), "cd")));
  (void)alive->kill();
  (void)alive->wait();
}

TEST_F(BackupOnMariaDb, WrongPasswordFailsWithoutAFile) {
  BackupJob j = job();
  j.password = "not-the-password";
  auto r = make_backup(j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, BackupError::list_failed);
  EXPECT_NE(r.error().detail.find("Access denied"), std::string::npos);
  EXPECT_TRUE(list_backups(j.folder).empty());
}

// --- dumps the real program cannot produce on demand ------------------------------------------

class ScriptedDump : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
    root_.use_template();
    auto db = start_mariadb(test::installation_of(root_.path()));
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
  }
  void TearDown() override {
    if (db_) {
      (void)db_->child.kill();
      (void)db_->child.wait();
    }
  }
  // mariadb/bin/mariadb-dump as a script.
  void dump_script(const std::string& body) {
    const Path p = root_.path() / "mariadb" / "bin" / "mariadb-dump";
    fs::remove(p);
    test::write_text(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  BackupJob job() {
    BackupJob j;
    j.install_root = root_.path();
    j.port = db_->port;
    j.password = test::kTemplatePassword;
    j.folder = folder_.path();
    return j;
  }
  bool folder_empty() { return fs::is_empty(folder_.path()); }
  test::DbRoot root_;
  test::TempDir folder_{"kvbackups"};
  std::optional<RunningDatabase> db_;
};

TEST_F(ScriptedDump, AStopDuringTheDumpEndsItAndLeavesNoFile) {
  dump_script("echo '-- MariaDB dump 10.19'\necho 'INSERT INTO t VALUES (1);'\nexec sleep 61.5\n");
  std::stop_source stop;
  std::jthread stopper([&] {
    platform::sleep_for(400ms);
    stop.request_stop();
  });
  const auto start = platform::mono_now();
  auto r = make_backup(job(), stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, BackupError::stopped);
  EXPECT_LT(platform::mono_now() - start, 10s);
  EXPECT_TRUE(folder_empty());
  // The dump program was ended, not left behind.
  for (const auto& p : platform::list_processes())
    EXPECT_NE(p.args, (std::vector<std::string>{"sleep", "61.5"})) << p.pid;
}

struct BadDump {
  const char* name;
  const char* script;
};
class BadDumps : public ScriptedDump, public ::testing::WithParamInterface<BadDump> {};

TEST_P(BadDumps, LeaveNoFileAndSayWhy) {
  dump_script(GetParam().script);
  auto r = make_backup(job());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, BackupError::dump_failed);
  EXPECT_TRUE(folder_empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadDumps,
    ::testing::Values(
        BadDump{"ExitZeroWithoutCompletionLine", "echo '-- MariaDB dump 10.19'\necho 'INSERT INTO t VALUES (1);'\n"},
        BadDump{"CompletionLineButFailed",
                "echo '-- MariaDB dump 10.19'\necho '-- Dump completed on x'\necho 'Got error: 2013' >&2\nexit 2\n"},
        BadDump{"KilledBySignal", "echo '-- MariaDB dump 10.19'\nkill -9 $$\n"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kv
