/*
 * Checks how database backups are named, pruned, placed, written and restored: first as pure
 * functions on names and times, then on temporary folders, then against a running MariaDB. A
 * backup's time and kind live in its file name, so the name round trip carries the retention tests
 * that follow. Both database fixtures start a server on a template data directory, hand out a
 * BackupJob aimed at it, and kill and reap the server afterwards. BackupOnMariaDb runs the real
 * dump program; ScriptedDump puts a shell script in its place to get endings the real one does not
 * give on demand.
 */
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
  // Times are seconds since 1970 read as UTC, so a local offset would change these texts.
  // 1767225599 is the last second of 2025, and 951782400 is 29 February 2000, a leap day in a
  // century year.
  EXPECT_EQ(backup_file_name(0), "kestavion-19700101-000000.sql.gz");
  EXPECT_EQ(backup_file_name(1767225599), "kestavion-20251231-235959.sql.gz");
  EXPECT_EQ(backup_file_name(951782400), "kestavion-20000229-000000.sql.gz");
  // 4102444800 is 2100-01-01 00:00:00, above the signed 32-bit limit of 2147483647, so a narrower
  // time type on either side of the round trip fails here.
  for (std::int64_t t : {0LL, 951782400LL, 1767225599LL, 4102444800LL})
    EXPECT_EQ(parse_backup_file_name(backup_file_name(t)), t);
}

// A name that parses counts as a backup and may then be deleted by retention. The cases are
// therefore near misses: an impossible date, hour 24, a missing digit, a changed ending, a capital
// letter, a wrong separator, something in front.
class ForeignNames : public ::testing::TestWithParam<const char*> {};
TEST_P(ForeignNames, AreNeverOurs) { EXPECT_FALSE(parse_backup_file_name(GetParam())); }
INSTANTIATE_TEST_SUITE_P(Cases, ForeignNames,
                         ::testing::Values("kestavion-20260230-120000.sql.gz",  // no 30 February
                                           "kestavion-20260101-240000.sql.gz", "kestavion-20260101-12000.sql.gz",
                                           "kestavion-20260101-120000.sql", "kestavion-20260101-120000.sql.gz.bak",
                                           "Kestavion-20260101-120000.sql.gz", "kestavion-2026010a-120000.sql.gz",
                                           "kestavion-20260101_120000.sql.gz", "my-kestavion-20260101-120000.sql.gz",
                                           "kestavion-partial-12-ab.tmp", "notes.txt", ""));

// The number in a partial name is the process id of its writer, which lets a later backup tell a
// leftover from a file still being written. Zero, a missing number, an empty tag and anything
// after the ending are refused, so such files are not taken for leftovers.
TEST(BackupNames, PartialNames) {
  EXPECT_EQ(partial_file_name(1234, "0a1b"), "kestavion-partial-1234-0a1b.tmp");
  EXPECT_EQ(parse_partial_file_name("kestavion-partial-1234-0a1b.tmp"), 1234u);
  for (const char* n : {"kestavion-partial-0-ab.tmp", "kestavion-partial--ab.tmp", "kestavion-partial-12-.tmp",
                        "kestavion-partial-12-XY.tmp", "kestavion-partial-12-ab.tmp.x", "other-12-ab.tmp"})
    EXPECT_FALSE(parse_partial_file_name(n)) << n;
}

// The kind is a word between the time and the ending, and automatic backups have none. The word
// for a safety backup is "before-restore", so a name with "-safety" is foreign although the
// enumerator is called that.
TEST(BackupNames, KindsRoundTripAndStayApart) {
  EXPECT_EQ(backup_file_name(1767225599, BackupKind::manual), "kestavion-20251231-235959-manual.sql.gz");
  EXPECT_EQ(backup_file_name(1767225599, BackupKind::safety), "kestavion-20251231-235959-before-restore.sql.gz");
  for (BackupKind k : {BackupKind::automatic, BackupKind::manual, BackupKind::safety}) {
    auto n = parse_backup_name(backup_file_name(1767225599, k));
    // Stops the test on an empty result, because the next lines dereference it.
    ASSERT_TRUE(n);
    EXPECT_EQ(n->time, 1767225599);
    EXPECT_EQ(n->kind, k);
  }
  for (const char* foreign : {"kestavion-20251231-235959-Manual.sql.gz", "kestavion-20251231-235959-.sql.gz",
                              "kestavion-20251231-235959-safety.sql.gz", "kestavion-20251231-235959manual.sql.gz"})
    EXPECT_FALSE(parse_backup_name(foreign)) << foreign;
}

// Retention as a table: the backups in a folder (hours before `now`, kind),
// and which of them go. The rules: all of the last 24 h; then the newest of
// each of the 7 latest days, 4 weeks, 12 months that have backups; safety
// copies 30 days; never the newest of all, never the newest regular one,
// never one from the future, never a foreign name.
constexpr std::int64_t kNow = 1767700800;  // 2026-01-06 12:00:00 UTC, a Tuesday
constexpr std::int64_t kHour = 3600;

// An age counts back from kNow, so a negative one lies in the future: -48 is 8 January, noon. A
// bare {30} is an automatic backup.
struct Held {
  std::int64_t hours_ago;
  BackupKind kind = BackupKind::automatic;
};
// A case that leaves out the policy runs with the defaults of RetentionPolicy itself; the cases
// that give one switch single rules off with zeros.
struct RetentionCase {
  const char* name;
  std::vector<Held> held;
  std::vector<std::size_t> deleted;  // indexes into held
  RetentionPolicy policy = {};
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages; without it a parameter of this type is shown as raw bytes.
void PrintTo(const RetentionCase& c, std::ostream* os) { *os << c.name; }

class RetentionRules : public ::testing::TestWithParam<RetentionCase> {};

TEST_P(RetentionRules, DeleteExactlyWhatTheRulesLeave) {
  const auto& c = GetParam();
  // Three foreign names come first, so held[i] is names[3 + i]. Whoever adds or removes one here
  // must change that 3 as well. Being in the input of each case, they also fail it as soon as one
  // of them is returned for deletion.
  std::vector<std::string> names{"notes.txt", "kestavion-20200101-000000.sql.gz.keep", "kestavion-partial-9-ab.tmp"};
  for (const Held& h : c.held) names.push_back(backup_file_name(kNow - h.hours_ago * kHour, h.kind));
  std::vector<std::string> expected;
  for (std::size_t i : c.deleted) expected.push_back(names[3 + i]);
  auto gone = backups_to_delete(names, kNow, c.policy);
  // Only the set of deleted names matters, so both lists are sorted and the order in which the
  // function reports them stays free.
  std::sort(gone.begin(), gone.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(gone, expected);
}

const BackupKind M = BackupKind::manual;
const BackupKind S = BackupKind::safety;

// Ages count back from Tuesday noon, 6 January. 30, 31 and 32 hours are 06:00, 05:00 and 04:00 on
// 5 January, 54 and 56 hours are 06:00 and 04:00 on 4 January; the first of each day stays, so
// positions 1, 2 and 4 go. In the long case position 7 is day 8, 29 December, whose week is
// already held by day 2 and whose month by day 6. Position 10 is day 27, 10 December, whose week
// would be the fifth.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetentionRules,
    ::testing::Values(
        RetentionCase{"NothingToDo", {}, {}},
        RetentionCase{"EverythingOfTheLast24HoursStays", {{0}, {1}, {2, M}, {5, S}, {23}}, {}},
        // The case that lost data: fourteen manual and safety backups in one
        // day never push out the earlier days' automatic backups.
        RetentionCase{"ManyManualAndSafetyBackupsTodayKeepTheEarlierDays",
                      {{1, M}, {2, S}, {3, M}, {4, S}, {5, M}, {6, S}, {7, M}, {8, S}, {9, M}, {10, S}, {11, M},
                       {12, S}, {13, M}, {14, S}, {24 * 2}, {24 * 3}, {24 * 4}},
                      {}},
        // Older than 24 h: the newest of each day stays (days in UTC).
        RetentionCase{"OlderThanADayTheNewestOfEachDay", {{30}, {31}, {32}, {54}, {56}}, {1, 2, 4}},
        RetentionCase{"SevenDaysThenWeeksThenMonths",
                      // Days back: 1..9 (one each, at noon), then 20, 27, 40, 70, 400.
                      {{24 * 1}, {24 * 2}, {24 * 3}, {24 * 4}, {24 * 5}, {24 * 6}, {24 * 7}, {24 * 8}, {24 * 9},
                       {24 * 20}, {24 * 27}, {24 * 40}, {24 * 70}, {24 * 400}},
                      // Daily: days 1-7. Weekly (Monday first): 5-11 Jan (day 1), 29 Dec-4 Jan
                      // (day 2), 22-28 Dec (day 9), 15-21 Dec (day 20). Monthly: January
                      // (day 1), December (day 6), November (day 40), October (day 70),
                      // December 2024 (day 400). Left over: day 8 and day 27.
                      {7, 10}},
        RetentionCase{"SafetyCopiesThirtyDays", {{0}, {24 * 29, S}, {24 * 31, S}, {24 * 300, S}}, {2, 3}},
        // With every rule at zero: only the newest of all and the newest
        // regular one stay.
        RetentionCase{"TheNewestAreNeverDeleted",
                      {{24 * 50, S}, {24 * 60}, {24 * 70, M}, {24 * 80}},
                      {2, 3},
                      RetentionPolicy{std::chrono::hours(0), 0, 0, 0, std::chrono::hours(0)}},
        RetentionCase{"FromTheFutureStays", {{-48}, {24 * 3}, {24 * 3 + 1}}, {2}},
        RetentionCase{"TwoInOneDayOlderThanTheDailyWindowKeepOnlyTheNewest",
                      {{24 * 35}, {24 * 35 + 2}, {24 * 35 + 4, M}},
                      {1, 2},
                      RetentionPolicy{std::chrono::hours(24), 0, 0, 12, std::chrono::hours(720)}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Retention, OnDiskDeletesOnlyWhatTheRuleSaysAndNeverForeignFiles) {
  test::TempDir dir;
  std::vector<std::string> names;
  // Five backups within one day, a month ago: only the newest of that day stays.
  for (int i = 0; i < 5; ++i) {
    // 30 days before kNow is 7 December 2025, 12:00, and i moves the time on to 16:00. The five
    // share one day, one week and one month, so no rule has a reason to keep a second one, and
    // names[4] is the newest.
    names.push_back(backup_file_name(kNow - 30 * 24 * kHour + i * kHour));
    test::write_text(dir / names.back(), "x");
  }
  // This has the shape of a backup name but an impossible date, so it must survive although a
  // looser pattern would match it.
  test::write_text(dir / "kestavion-20260230-120000.sql.gz", "foreign");
  test::write_text(dir / "readme.txt", "foreign");
  fs::create_directory(dir / "kestavion-20250101-000000.sql.gz");  // a folder of that name is not a backup
  const auto deleted = apply_retention(dir.path(), RetentionPolicy{}, kNow);
  EXPECT_EQ(deleted.size(), 4u);
  const auto left = list_backups(dir.path());
  // The folder with a valid backup name must not be listed either, or the count would be 2.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename(), names[4]);
  EXPECT_TRUE(fs::exists(dir / "kestavion-20260230-120000.sql.gz"));
  EXPECT_TRUE(fs::exists(dir / "readme.txt"));
  EXPECT_TRUE(fs::is_directory(dir / "kestavion-20250101-000000.sql.gz"));
}

// The five settings get five different values, so two fields swapped on the way to the policy show
// up. Safety copies are set in days but held in hours: 10 days give 240, the default 30 days give
// 720.
TEST(Retention, SettingsGiveThePolicy) {
  BackupSettings b;
  b.keep_hours = 6;
  b.keep_daily = 3;
  b.keep_weekly = 2;
  b.keep_monthly = 1;
  b.keep_safety_days = 10;
  const RetentionPolicy p = retention_policy(b);
  EXPECT_EQ(p.keep_all, std::chrono::hours(6));
  EXPECT_EQ(p.daily, 3u);
  EXPECT_EQ(p.weekly, 2u);
  EXPECT_EQ(p.monthly, 1u);
  EXPECT_EQ(p.safety, std::chrono::hours(240));
  const RetentionPolicy d = retention_policy(BackupSettings{});
  EXPECT_EQ(d.keep_all, std::chrono::hours(24));
  EXPECT_EQ(d.daily, 7u);
  EXPECT_EQ(d.weekly, 4u);
  EXPECT_EQ(d.monthly, 12u);
  EXPECT_EQ(d.safety, std::chrono::hours(720));
}

// Backups of the old place (the cache folder) move to the data folder once;
// nothing is overwritten or lost, foreign files stay.
TEST(BackupFolder, OldBackupsMoveOnceWithoutOverwriting) {
  test::TempDir dir;
  const Path old = dir / "cache" / "Kestavion" / "backups" / "k";
  const Path now = dir / "data" / "Kestavion" / "backups" / "k";
  fs::create_directories(old);
  // Only the third name exists in both folders, with different contents on each side, so an
  // overwrite in either direction can be seen.
  const std::string a = backup_file_name(kNow - 3 * kHour), b = backup_file_name(kNow - 2 * kHour),
                    taken = backup_file_name(kNow - kHour);
  test::write_text(old / a, "A");
  test::write_text(old / b, "B");
  test::write_text(old / taken, "old copy");
  test::write_text(old / "notes.txt", "mine");
  fs::create_directories(now);
  test::write_text(now / taken, "new copy");
  const BackupMove m = move_old_backups(old, now);
  // Two files move, and the one whose name is taken stays behind and is reported in left. The text
  // file appears in neither list because its name is not a backup's.
  EXPECT_EQ(m.moved.size(), 2u);
  ASSERT_EQ(m.left.size(), 1u);
  EXPECT_EQ(m.left[0], old / taken);
  EXPECT_EQ(test::read_text(now / a), "A");
  EXPECT_EQ(test::read_text(now / b), "B");
  EXPECT_EQ(test::read_text(now / taken), "new copy");
  EXPECT_EQ(test::read_text(old / taken), "old copy");
  EXPECT_EQ(test::read_text(old / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(old / a));
  // Once: a second pass has nothing more to move, and the same folder never moves into itself.
  EXPECT_TRUE(move_old_backups(old, now).moved.empty());
  // With source and target the same, each file would meet itself as a name already taken, so
  // nothing may be reported as moved.
  EXPECT_TRUE(move_old_backups(now, now).moved.empty());
}

TEST(BackupFolder, BelowTheDataFolderNotTheCacheAndTheOldOnesFollow) {
  test::TempDir dir;
  // The four variables are set or cleared for this test, so the default folders lie below dir and
  // not in the home of whoever runs it.
  test::ScopedEnv local("LOCALAPPDATA", nullptr);
  test::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
  test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  test::ScopedEnv home("HOME", (dir / "home").c_str());
  test::TempDir root;
  fs::create_directories(root / "tmp");
  // The old place comes from the same function with the cache as its base, so the old and the new
  // path differ in their base alone and share the installation key.
  const Path old = backup_folder(root.path(), {}, dir / "cache");
  fs::create_directories(old);
  const std::string name = backup_file_name(kNow);
  test::write_text(old / name, "kept");
  const Path folder = prepare_backup_folder(root.path(), {});
  EXPECT_EQ(folder, dir / "data" / "Kestavion" / "backups" / installation_key(root.path()));
  EXPECT_EQ(test::read_text(folder / name), "kept");
  // Once its only backup has moved, the emptied old folder is gone too. The move also leaves a
  // line in the installation's log, which tells the user where the files came from.
  EXPECT_FALSE(fs::exists(old));
  EXPECT_NE(test::read_text(root / "tmp/kestavion_server.log").find("[backup] moved 1 backup(s) from " + old.string()),
            std::string::npos);
}

// An empty newest stands for a folder without backups; now and newest are seconds in the same
// clock as the file names.
struct DueCase {
  std::optional<std::int64_t> newest;
  std::int64_t now;
  std::chrono::seconds interval;
  bool due;
};
void PrintTo(const DueCase& c, std::ostream* out) {
  auto& os = *out;
  os << "newest=" << (c.newest ? std::to_string(*c.newest) : "none") << ",now=" << c.now
     << ",every=" << c.interval.count() << "s";
}
class Due : public ::testing::TestWithParam<DueCase> {};
// A backup is due when the full interval has passed: with 24h, 86399 seconds after the last one is
// too early and 86400 is enough. An interval of zero switches backups off, even when there are
// none yet.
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
    // A relative path that starts with ".." leads out of the App-data folder, and an empty one
    // means there is no relation at all. If the backups lay inside, the path would begin with a
    // folder name or be ".".
    const Path rel = a.lexically_relative(app_data_dir(root));
    EXPECT_TRUE(rel.empty() || *rel.begin() == "..") << rel;
  }
  // A separator at the end does not make another installation. If it did, the same shop started
  // with two spellings of its path would split its backups over two folders.
  EXPECT_EQ(backup_folder("/srv/shop-a/", {}, base), a);
  BackupSettings usb;
  usb.dir = Path("/media/usb/shop");
  // An absolute folder from the settings is used exactly as given, without an installation key
  // below it; a relative one is resolved against the installation root, not the working directory.
  EXPECT_EQ(backup_folder("/srv/shop-a", usb, base), "/media/usb/shop");
  usb.dir = Path("backups-here");
  EXPECT_EQ(backup_folder("/srv/shop-a", usb, base), Path("/srv/shop-a") / "backups-here");
}

TEST(BackupCommands, DumpLineListsDatabasesAndNeverAPassword) {
  // The input is a plain database list: the four system schemas fall away, and so do the carriage
  // return and the blank line, which would otherwise become part of a name or an empty argument.
  EXPECT_EQ(user_databases("information_schema\nmysql\nospos\nperformance_schema\nsys\nshop_2\r\n\n"),
            (std::vector<std::string>{"ospos", "shop_2"}));
  const auto args = dump_command(4321, {"ospos", "shop_2"});
  // MariaDB's programs accept --no-defaults only as the first argument. It keeps option files on
  // the machine from changing the dump or supplying other credentials.
  EXPECT_EQ(args.front(), "--no-defaults");
  for (const char* a : {"--host=127.0.0.1", "--port=4321", "--single-transaction", "--routines", "--triggers",
                        "--events", "--hex-blob"})
    EXPECT_NE(std::find(args.begin(), args.end(), a), args.end()) << a;
  // Everything after --databases is taken as a database name, so the option and its names have to
  // close the line.
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{"--databases", "ospos", "shop_2"}));
  // Arguments can be read in the process list by other users, so the password must travel another
  // way.
  for (const auto& a : args) EXPECT_EQ(a.find("password"), std::string::npos);
  EXPECT_EQ(load_command(4321).front(), "--no-defaults");
}

// --- against a real MariaDB -----------------------------------------------------------

int count_in(const std::string& text, const std::string& needle) { return test::count_of(text, needle); }

// Reads a dump through DumpReader until an empty piece marks the end. A failed open gives an empty
// string and a failed read gives the text so far, so callers notice a problem only through the
// text they then miss.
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
    // A skip or a failed assertion in SetUp keeps the test body from running, but TearDown still
    // runs; that is why it tests db_ first.
    if (!test::debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
    root_.use_template();
    StartOptions o;
    o.attempt_pause = 50ms;
    auto db = start_mariadb(test::installation_of(root_.path()), o);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    // The rows are picked to break a careless dump: a blob with a zero byte, a NULL beside an
    // empty blob, a name outside ASCII, and a second database. The result of this call is not
    // checked, so a mistake in the SQL first shows in a test's counts.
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
  // An SQL error comes back as text starting with "error: " instead of failing the test, so a test
  // can also expect a statement to fail. Results end with a newline, hence the "3\n" in
  // comparisons.
  std::string ask(const std::string& sql) {
    auto r = root_.query(db_->port, sql);
    return r ? *r : "error: " + r.error();
  }
  std::string people() { return ask("SELECT COUNT(*) FROM ospos.ospos_people"); }
  // The folder is a subfolder that does not exist yet, so make_backup has to create it itself.
  // Each call builds a new job that a test may change without affecting the next one.
  BackupJob job() {
    BackupJob j;
    j.install_root = root_.path();
    j.port = db_->port;
    j.password = test::kTemplatePassword;
    j.folder = folder_.path() / "backups";
    return j;
  }
  // With the error code, a folder that does not exist yet gives an empty list instead of an
  // exception.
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
  // The mask leaves only the permission bits, and a mode that cannot be read becomes 0 and fails.
  // Owner-only modes on file and folder matter because a dump holds the complete data in readable
  // form.
  EXPECT_EQ(platform::file_mode(first->file).value_or(0) & 0777, 0600u);
  EXPECT_EQ(platform::file_mode(job().folder).value_or(0) & 0777, 0700u);
  const std::string one = text_of(first->file);
  EXPECT_TRUE(has_dump_header(one));
  EXPECT_TRUE(has_completion_line(one));
  EXPECT_EQ(count_in(one, "CREATE DATABASE"), 2);  // ospos and shop_extra, nothing of the system's
  EXPECT_EQ(count_in(one, "0x00FF10"), 1);         // binary columns as hex
  // dump_bytes counts the SQL text before compression, not the size of the file on disk.
  EXPECT_EQ(first->dump_bytes, one.size());

  ask("INSERT INTO ospos.ospos_people (first_name) VALUES ('Written after the first backup')");
  auto second = make_backup(job());
  ASSERT_TRUE(second) << backupmsg::describe(second.error());
  // File names carry whole seconds and the two backups follow each other closely, yet the second
  // must get a name of its own and still sort as the newest.
  EXPECT_NE(second->file, first->file);
  EXPECT_EQ(count_in(text_of(second->file), "Written after the first backup"), 1);
  EXPECT_EQ(count_in(one, "Written after the first backup"), 0);
  EXPECT_EQ(list_backups(job().folder).front(), second->file);

  // Back to the first state; the newer state is kept as a safety backup.
  ask("DROP TABLE shop_extra.notes; CREATE TABLE ospos.added_later (n INT)");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // The callback gets the amount done and the total; the last report must have both equal, so a
  // progress display ends full.
  auto restored = restore_backup(job(), first->file, [&](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(restored) << backupmsg::describe(restored.error());
  EXPECT_EQ(people(), "3\n");
  EXPECT_EQ(ask("SELECT t FROM shop_extra.notes"), "kept\n");
  EXPECT_EQ(ask("SELECT first_name FROM ospos.ospos_people WHERE person_id = 3"), "Émile\n");
  EXPECT_EQ(ask("SELECT HEX(photo) FROM ospos.ospos_people WHERE person_id = 1"), "00FF10\n");
  EXPECT_NE(ask("SELECT 1 FROM ospos.added_later").find("error"), std::string::npos);  // the whole database is as it was
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, progress.back().second);
  // The safety backup is taken before the load and shows the state just left behind: the later row
  // and the table added_later, both absent from the restored databases.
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
  // The completion line with its date and newline is 41 characters long, so cutting 60 removes it
  // whole while the header stays intact.
  test::write_text(other / "cut.sql", plain.substr(0, plain.size() - 60));
  test::write_text(other / "script.sql", "DROP DATABASE ospos;\n");
  // This file and schema.sql have a valid header and completion line, so only a look at the
  // statements can refuse them: one creates an account, the other changes the server's own tables.
  // Both start by dropping ospos, so any statement that ran would show in people().
  test::write_text(other / "accounts.sql", "-- MariaDB dump 10.19\nDROP DATABASE ospos;\nCREATE USER 'x'@'%';\n"
                                           "-- Dump completed on 2026-01-01 12:00:00\n");
  test::write_text(other / "schema.sql", "-- MariaDB dump 10.19\nDROP DATABASE ospos;\nDELETE FROM mysql.global_priv;\n"
                                         "-- Dump completed on 2026-01-01 12:00:00\n");
  for (const char* name : {"cut.sql.gz", "cut.sql", "script.sql", "accounts.sql", "schema.sql"}) {
    const auto before = folder_names();
    auto r = restore_backup(job(), other / name, {});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().refused) << name;
    // Refusal comes before the safety backup, so a wrong file costs no time and leaves no copy in
    // the folder. people() is 4 here: the three first rows and 'Now'.
    EXPECT_FALSE(r.error().safety_file) << name;
    EXPECT_NE(backupmsg::describe(r.error()).find("nothing was changed"), std::string::npos);
    EXPECT_EQ(people(), "4\n") << name;
    EXPECT_EQ(folder_names(), before) << name;  // no safety backup either
  }
}

TEST_F(BackupOnMariaDb, RetentionAfterABackupFollowsTheRulesAndKeepsForeignFiles) {
  const Path folder = job().folder;
  fs::create_directories(folder);
  // Four backups of one day (long ago): only the newest of that day stays;
  // an old safety copy goes, foreign files stay.
  for (int i = 0; i < 4; ++i) test::write_text(folder / backup_file_name(1577836800 + i * 3600), "old");
  // This has the same time as the first automatic backup; the kind in the name keeps the two files
  // apart.
  test::write_text(folder / backup_file_name(1577836800, BackupKind::safety), "old safety");
  test::write_text(folder / "kestavion-20200101-000000.sql.gz.mine", "foreign");
  test::write_text(folder / "shop-export.sql.gz", "foreign");
  BackupJob j = job();
  j.kind = BackupKind::manual;
  auto made = make_backup(j);
  ASSERT_TRUE(made);
  EXPECT_EQ(parse_backup_name(made->file.filename().string())->kind, BackupKind::manual);
  // The four are the backups of 00:00, 01:00 and 02:00 on 1 January 2020 and the safety copy. The
  // one of 03:00 stays because days, weeks and months are counted among those that have backups,
  // not back from today.
  EXPECT_EQ(made->pruned.size(), 4u);
  const auto left = list_backups(folder);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], made->file);
  EXPECT_EQ(left[1].filename(), backup_file_name(1577836800 + 3 * 3600));
  EXPECT_TRUE(fs::exists(folder / "kestavion-20200101-000000.sql.gz.mine"));
  EXPECT_TRUE(fs::exists(folder / "shop-export.sql.gz"));
}

// A load that fails half-way: what it dropped comes back, what it made goes,
// and the message says so.
TEST_F(BackupOnMariaDb, AFailedRestorePutsTheDatabasesBackFromTheSafetyBackup) {
  test::TempDir other;
  const Path bad = other / "fails-half-way.sql";
  // Header and completion line are in order, so the file passes the checks and the load begins.
  // The INSERT into a missing table then fails after a drop, a create and a delete. MariaDB
  // commits the first two at once, so no rollback could undo them; only the safety backup can.
  test::write_text(bad, "-- MariaDB dump 10.19\n"
                        "DROP DATABASE shop_extra;\n"
                        "CREATE DATABASE made_by_the_failed_load;\n"
                        "DELETE FROM ospos.ospos_people;\n"
                        "INSERT INTO ospos.no_such_table VALUES (1);\n"
                        "-- Dump completed on 2026-01-01 12:00:00\n");
  auto r = restore_backup(job(), bad, {});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().load);
  EXPECT_EQ(r.error().load->error, LoadError::load_failed);
  ASSERT_TRUE(r.error().safety_file);
  // put_back says that the safety backup was loaded successfully after the failure, and the
  // message may promise as much only then.
  EXPECT_TRUE(r.error().put_back);
  EXPECT_EQ(parse_backup_name(r.error().safety_file->filename().string())->kind, BackupKind::safety);
  EXPECT_NE(backupmsg::describe(r.error()).find("the databases were put back as they were from " +
                                                r.error().safety_file->string()),
            std::string::npos)
      << backupmsg::describe(r.error());
  EXPECT_EQ(people(), "3\n");
  EXPECT_EQ(ask("SELECT t FROM shop_extra.notes"), "kept\n");
  // A database that the failed load created is not in the safety backup, so loading that alone
  // would leave it standing; it has to be dropped separately.
  EXPECT_EQ(ask("SHOW DATABASES LIKE 'made_by_the_failed_load'"), "");
}

// SQL never reads or writes the user's files: not with the server's own
// file statements (--secure-file-priv), not by asking the client for a file
// (LOAD DATA LOCAL is off in the client).
TEST_F(BackupOnMariaDb, LoadedSqlCannotWriteOrReadFilesOfTheUser) {
  test::TempDir other;
  const Path target = other / "written-by-sql.txt";
  const Path secret = other / "secret.txt";
  test::write_text(secret, "not for the database\n");
  // Each attempt is wrapped as a proper dump and handed straight to load_dump, so what stops it is
  // the server or the client and not a missing header or end line.
  const std::string head = "-- MariaDB dump 10.19\nCREATE TABLE ospos.loot (t TEXT);\n";
  const std::string tail = "-- Dump completed on 2026-01-01 12:00:00\n";
  const std::vector<std::pair<std::string, std::string>> attempts{
      {"outfile.sql", "SELECT 'owned' INTO OUTFILE '" + target.string() + "';\n"},
      {"dumpfile.sql", "SELECT 'owned' INTO DUMPFILE '" + target.string() + "';\n"},
      {"infile.sql", "LOAD DATA INFILE '" + secret.string() + "' INTO TABLE ospos.loot;\n"},
      {"local.sql", "LOAD DATA LOCAL INFILE '" + secret.string() + "' INTO TABLE ospos.loot;\n"},
      // LOAD_FILE gives NULL where it may not read.
      {"load_file.sql", "INSERT INTO ospos.loot VALUES (LOAD_FILE('" + secret.string() + "'));\n"}};
  for (const auto& [name, statement] : attempts) {
    SCOPED_TRACE(name);
    test::write_text(other / name, head + statement + tail);
    LoadJob load{root_.path(), db_->port, test::kTemplatePassword, other / name, {}, true};
    auto loaded = load_dump(load);
    // The first four statements must make the load fail. LOAD_FILE instead returns NULL without an
    // error, so that load may succeed, and the count below shows that the row holds nothing from
    // the file.
    if (name != "load_file.sql") {
      EXPECT_FALSE(loaded);
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(ask("SELECT COUNT(*) FROM ospos.loot WHERE t LIKE '%not for the database%'"), "0\n");
    // The head creates the table without IF NOT EXISTS, so a table left over would make the next
    // attempt fail for the wrong reason.
    ask("DROP TABLE IF EXISTS ospos.loot");
  }
  // The folder the server may use is the installation's own, empty and private.
  const Path secure = server_secure_file_dir(root_.data_dir());
  EXPECT_TRUE(fs::is_directory(secure));
  EXPECT_EQ(platform::file_mode(secure).value_or(0) & 0777, 0700u);
  EXPECT_TRUE(ask("SELECT @@secure_file_priv").ends_with("/mariadb/secure/\n")) << ask("SELECT @@secure_file_priv");
}

TEST_F(BackupOnMariaDb, PartialFilesOfEndedWritersAreRemovedOthersKept) {
  const Path folder = job().folder;
  fs::create_directories(folder);
  // A writer that no longer runs: a finished child's pid.
  platform::LaunchOptions lo;
  auto ended = platform::spawn("/bin/true", {}, lo);
  ASSERT_TRUE(ended);
  // The process id is noted before wait, and the process is reaped before the backup runs, so no
  // process of that id is left from it.
  const std::uint32_t dead_pid = ended->pid();
  (void)ended->wait();
  test::write_text(folder / partial_file_name(dead_pid, "ab"), "half");
  auto alive = platform::spawn("/bin/sleep", {"30"}, lo);
  ASSERT_TRUE(alive);
  test::write_text(folder / partial_file_name(alive->pid(), "cd"), "being written");
  // A successful backup also clears leftovers: it decides by the process id in the name whether
  // the writer still runs, not by the age of the file.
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
  // The databases are listed before anything is dumped, so a wrong password already fails there,
  // with the client's own words in detail.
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
    // The script takes the place of the real program inside this installation. The old entry is
    // removed first so the script becomes a new file, and it needs the execute right to be
    // started.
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
    // The job writes straight into the temporary folder, so folder_empty sees partial files as
    // well as finished backups.
    j.folder = folder_.path();
    return j;
  }
  bool folder_empty() { return fs::is_empty(folder_.path()); }
  test::DbRoot root_;
  test::TempDir folder_{"kvbackups"};
  std::optional<RunningDatabase> db_;
};

TEST_F(ScriptedDump, AStopDuringTheDumpEndsItAndLeavesNoFile) {
  // With exec the shell becomes the sleep, so ending the dump's process ends the sleep too. The
  // odd duration makes it recognisable in the process list below.
  dump_script("echo '-- MariaDB dump 10.19'\necho 'INSERT INTO t VALUES (1);'\nexec sleep 61.5\n");
  // Declared before the thread that uses it, so the jthread joins before the stop source is
  // destroyed.
  std::stop_source stop;
  std::jthread stopper([&] {
    platform::sleep_for(400ms);
    stop.request_stop();
  });
  const auto start = platform::mono_now();
  auto r = make_backup(job(), stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, BackupError::stopped);
  // 10 seconds lie far below the 61.5 of the script, so the call can only return in time if the
  // stop cuts the dump short.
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
void PrintTo(const BadDump& c, std::ostream* os) { *os << c.name; }
// ScriptedDump already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class BadDumps : public ScriptedDump, public ::testing::WithParamInterface<BadDump> {};

TEST_P(BadDumps, LeaveNoFileAndSayWhy) {
  dump_script(GetParam().script);
  auto r = make_backup(job());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, BackupError::dump_failed);
  EXPECT_TRUE(folder_empty());
}

// A dump counts only with both signs of success: the completion line and exit code 0. Each of the
// first two cases lacks one of them, and in the third the shell kills itself after the header.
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
