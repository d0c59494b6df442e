#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/server_log.h"
#include "support/case_names.h"
#include "support/os_support.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

struct EntryCase {
  // Signed, so that a clock set before 1970 can be passed in; the case with -20 expects the stamp
  // to be held at 0.
  std::int64_t seconds;
  std::string message;
  std::string expected;
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.seconds << "," << test::shown_text(c.message); }

class LogEntryFormat : public ::testing::TestWithParam<EntryCase> {};

TEST_P(LogEntryFormat, MatchesTemplate) {
  EXPECT_EQ(format_log_entry(GetParam().seconds, GetParam().message), GetParam().expected);
}

// An empty message still gets the blank after the bracket, giving "[5] " and a newline. Bytes
// outside ASCII pass through unchanged. A line break inside a message is not escaped either, so
// one entry may cover several lines and readers of the file cannot take one line for one entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogEntryFormat,
    ::testing::Values(EntryCase{1700000000, "MariaDB authenticated on port 49731",
                                "[1700000000] MariaDB authenticated on port 49731\n"},
                      EntryCase{5, "", "[5] \n"},
                      EntryCase{-20, "before the epoch", "[0] before the epoch\n"},
                      EntryCase{12, "init_database: database already initialized \xE2\x80\x94 skipping",
                                "[12] init_database: database already initialized \xE2\x80\x94 skipping\n"},
                      EntryCase{7, "two\nlines", "[7] two\nlines\n"}));

TEST(ServerLog, AppendsAcrossCallsAndNeverCreatesFolders) {
  test::TempDir root;
  // With no tmp folder the call has to return normally and leave the folder missing; logging must
  // not build parts of an installation.
  append_server_log(root.path(), "lost: no tmp folder yet");
  EXPECT_FALSE(std::filesystem::exists(root / "tmp"));

  std::filesystem::create_directories(root / "tmp");
  append_server_log(root.path(), "first run");
  append_server_log(root.path(), "second run");
  const std::string text = test::read_text(root / "tmp/kestavion_server.log");
  // The searched text spans the border between two entries: it is found only if the first ends in
  // a single newline and the second starts directly after it.
  EXPECT_NE(text.find("] first run\n["), std::string::npos);
  EXPECT_TRUE(text.ends_with("] second run\n"));
  EXPECT_EQ(text.front(), '[');

  // Removed while running: the next call creates it afresh.
  std::filesystem::remove(root / "tmp/kestavion_server.log");
  append_server_log(root.path(), "again");
  EXPECT_TRUE(test::read_text(root / "tmp/kestavion_server.log").ends_with("] again\n"));
}

TEST(ServerLog, ConcurrentWritersNeverInterleaveWithinALine) {
  test::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  // The thread count must stay below 10, because the check further down reads the writer's number
  // as a single digit.
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value, since it changes while the threads run. The folder
    // is captured by reference, which holds because the threads are joined before it goes out of
    // scope.
    threads.emplace_back([&, t] {
      // Long messages make a torn write visible.
      const std::string body(1500, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) append_server_log(root.path(), "w" + std::to_string(t) + " " + body);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(test::read_text(root / "tmp/kestavion_server.log"));
  std::map<int, int> per_writer;
  int total = 0;
  for (std::string line; std::getline(in, line); ++total) {
    // For a line such as "[1700000000] w3 ddd", sp is the position of the bracket, sp + 3 is the
    // digit 3 and sp + 5 is where the body starts. A change to the message built in the threads
    // must be matched here.
    auto sp = line.find("] w");
    ASSERT_NE(sp, std::string::npos) << line.substr(0, 80);
    int w = line[sp + 3] - '0';
    // The expected letter follows from the writer's number, so a body that holds another writer's
    // letters, or is too short or too long, fails even when the line count is right.
    EXPECT_EQ(line.substr(sp + 5), std::string(1500, static_cast<char>('a' + w)));
    ++per_writer[w];
  }
  EXPECT_EQ(total, kThreads * kLines);
  // The total alone could hide one writer's lost line behind another's doubled one, so the 300
  // lines are counted per writer too.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_writer[t], kLines);
}

// The messages of a log file, without their time stamps.
std::vector<std::string> messages_in(const std::filesystem::path& file) {
  std::vector<std::string> out;
  // A missing file counts as an empty log, which lets a test compare messages without first
  // checking that the file is there.
  if (!std::filesystem::exists(file)) return out;
  std::istringstream in(test::read_text(file));
  for (std::string line; std::getline(in, line);) {
    // The stamp comes first, so cutting at the first "] " keeps brackets inside the message: "[5]
    // [settings] x" becomes "[settings] x". A line without that mark, such as the second line of a
    // message, is kept whole as an element of its own.
    const auto close = line.find("] ");
    out.push_back(close == std::string::npos ? line : line.substr(close + 2));
  }
  return out;
}

// Pads the number to four digits so that the entries have equal length and rotation falls at a
// predictable place: 7 gives "entry 0007 " and 80 x. The number must fit in four characters,
// because the padding length is an unsigned subtraction.
std::string numbered(int i) {
  std::string n = std::to_string(i);
  return "entry " + std::string(4 - n.size(), '0') + n + " " + std::string(80, 'x');
}

class ServerLogRotation : public ::testing::Test {
 protected:
  // Must stay declared before the two paths, which are built from it: members are initialised in
  // the order of their declaration.
  test::TempDir root_{"kv_logrot"};
  std::filesystem::path log_ = root_.path() / "tmp" / "kestavion_server.log";
  std::filesystem::path previous_ = root_.path() / "tmp" / "kestavion_server.log.1";
  void SetUp() override { std::filesystem::create_directories(root_.path() / "tmp"); }
};

TEST_F(ServerLogRotation, KeepsOnePreviousFileAndNoEntryIsLostAcrossARotation) {
  const ServerLogLimits limits{.rotate_at = 1000};
  // With a ten-digit stamp an entry takes 13 + 91 + 1 = 105 bytes. Nine entries make 945 bytes and
  // the tenth makes 1050, so the file moves after every tenth entry. After 95 entries the previous
  // file holds 80 to 89 and the current one 90 to 94.
  for (int i = 0; i < 95; ++i) append_server_log(root_.path(), numbered(i), limits);

  const auto before = messages_in(previous_), now = messages_in(log_);
  // Both files must have entries, otherwise the comparison below would say nothing about the
  // border between them.
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(now.empty());
  EXPECT_GE(std::filesystem::file_size(previous_), 1000u);
  EXPECT_LT(std::filesystem::file_size(log_), 1000u);
  // The previous file and the current one hold one unbroken run of entries
  // that ends with the last one written.
  std::vector<std::string> joined(before);
  joined.insert(joined.end(), now.begin(), now.end());
  // Older entries went with the files that were replaced, so the start of the run is computed
  // backwards from the last entry. With 10 + 5 entries kept it is 95 - 15 = 80.
  const int first = 95 - static_cast<int>(joined.size());
  for (std::size_t k = 0; k < joined.size(); ++k) EXPECT_EQ(joined[k], numbered(first + static_cast<int>(k)));
  // Nothing else is kept beside them.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_.path() / "tmp")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"kestavion_server.log", "kestavion_server.log.1"}));
}

TEST_F(ServerLogRotation, TheEntryIsWrittenBeforeTheFileIsMoved) {
  // The entry that reaches the limit lands in the file that is then moved,
  // so a crash between the write and the rename loses nothing, and nothing
  // is in flight while the current file is missing.
  test::write_text(log_, std::string(990, 'o') + "\n");
  // An earlier previous file is put in place to show that the move replaces it; the check on how
  // the moved text starts would fail if the old history were still there.
  test::write_text(previous_, "older history\n");
  // The file holds 991 bytes, which is below the limit. This entry adds 32, and the size of 1023
  // found after the write triggers the move.
  append_server_log(root_.path(), "crossing the limit", ServerLogLimits{.rotate_at = 1000});
  // The move does not create an empty successor. The log stays absent until the next entry opens
  // it.
  EXPECT_FALSE(std::filesystem::exists(log_));
  const std::string moved = test::read_text(previous_);
  EXPECT_TRUE(moved.starts_with(std::string(990, 'o') + "\n["));
  EXPECT_TRUE(moved.ends_with("] crossing the limit\n"));
  append_server_log(root_.path(), "next", ServerLogLimits{.rotate_at = 1000});
  EXPECT_EQ(messages_in(log_), std::vector<std::string>{"next"});
}

TEST_F(ServerLogRotation, AnOversizedLogFromBeforeIsMovedAsideByTheFirstEntry) {
  // The text has no newline at its end, so the first entry continues the same line. That is why
  // the check on the previous file looks at its ending and does not split it into messages.
  test::write_text(log_, std::string(5000, 'z'));
  append_server_log(root_.path(), "first of this start", ServerLogLimits{.rotate_at = 1000});
  append_server_log(root_.path(), "second", ServerLogLimits{.rotate_at = 1000});
  EXPECT_EQ(messages_in(log_), std::vector<std::string>{"second"});
  EXPECT_TRUE(test::read_text(previous_).ends_with("] first of this start\n"));
}

TEST_F(ServerLogRotation, AWriterHoldingTheOldFileFinishesInThePreviousOne) {
  // Another writer opened the file before it was moved: its entry follows
  // the file, and its own size check does not move the new file again.
  const std::string late = "[1] written through the old handle\n";
  {
    // Opening the file here, before the rotation, is the point of the test: the handle stays tied
    // to the file itself and not to its name, so it follows the file to the .1 name.
    test::HeldAppendFile held(log_);
    ASSERT_TRUE(held.ok());
    // An entry of 1200 characters passes the limit by itself, so this one call writes the file and
    // moves it.
    append_server_log(root_.path(), std::string(1200, 'a'), ServerLogLimits{.rotate_at = 1000});
    append_server_log(root_.path(), "in the new file", ServerLogLimits{.rotate_at = 1000});
    ASSERT_TRUE(held.write(late));
  }
  // Runs after the late write, when the previous file is well over the limit. If the size were
  // taken from that file, the small current one would be moved and the last comparison would lose
  // "in the new file".
  append_server_log(root_.path(), "still the new file", ServerLogLimits{.rotate_at = 1000});
  EXPECT_TRUE(test::read_text(previous_).ends_with(late));
  EXPECT_EQ(messages_in(log_), (std::vector<std::string>{"in the new file", "still the new file"}));
}

TEST_F(ServerLogRotation, ConcurrentWritersRotateOnceAndLoseNothing) {
  // About 1.5 times the limit in all: exactly one rotation. A second one
  // would replace the previous file and lose its entries.
  constexpr int kThreads = 8, kLines = 150;
  const std::string body(1000, 'b');
  // An estimate of the bytes written: 8 * 150 * 1020 = 1,224,000, where 20 stands for stamp, key,
  // blank and newline. The limit becomes 816,000, and the roughly 408,000 bytes left after one
  // move cannot reach it again.
  const std::uint64_t total = kThreads * kLines * (body.size() + 20);
  const ServerLogLimits limits{.rotate_at = total * 2 / 3};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        append_server_log(root_.path(), std::to_string(t) + "." + std::to_string(i) + " " + body, limits);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& file : {previous_, log_}) {
    for (const std::string& m : messages_in(file)) {
      // A message looks like "3.17 bbb": the part before the blank names thread and entry and
      // serves as the unique key, the rest must be the complete body.
      const auto sp = m.find(' ');
      ASSERT_NE(sp, std::string::npos);
      EXPECT_EQ(m.substr(sp + 1), body) << "torn entry";
      EXPECT_TRUE(seen.insert(m.substr(0, sp)).second) << "duplicate " << m.substr(0, sp);
    }
  }
  // Duplicates were refused above, so 1200 distinct keys mean that no entry was lost in the
  // rotation.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

class ServerWarnings : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_server_warnings();
    std::filesystem::create_directories(root_.path() / "tmp");
  }
  void TearDown() override { forget_server_warnings(); }
  std::vector<std::string> logged() const { return messages_in(root_.path() / "tmp" / "kestavion_server.log"); }
  test::TempDir root_{"kv_warn"};
};

TEST_F(ServerWarnings, EachDistinctWarningOncePerStartAndLog) {
  // Stands for settings that are read again and again: ten calls with two different texts may
  // leave two lines, in the order of their first appearance.
  for (int read = 0; read < 5; ++read) {
    append_server_warning(root_.path(), "[settings] kestavion.conf: 3 malformed lines");
    append_server_warning(root_.path(), "[settings] bundle_key is not 64 hex digits; ignored");
  }
  append_server_log(root_.path(), "PHP down \xE2\x80\x94 attempting restart...");
  append_server_log(root_.path(), "PHP down \xE2\x80\x94 attempting restart...");  // events always count
  EXPECT_EQ(logged(), (std::vector<std::string>{"[settings] kestavion.conf: 3 malformed lines",
                                                "[settings] bundle_key is not 64 hex digits; ignored",
                                                "PHP down \xE2\x80\x94 attempting restart...",
                                                "PHP down \xE2\x80\x94 attempting restart..."}));

  // Another installation's log has its own memory.
  test::TempDir other("kv_warn_other");
  std::filesystem::create_directories(other.path() / "tmp");
  // The same text was already written for the first root, so a true result shows that the memory
  // is kept per installation folder.
  EXPECT_TRUE(append_server_warning(other.path(), "[settings] kestavion.conf: 3 malformed lines"));

  // A new start in the same process writes it again.
  forget_server_warnings();
  EXPECT_TRUE(append_server_warning(root_.path(), "[settings] kestavion.conf: 3 malformed lines"));
}

TEST_F(ServerWarnings, AWarningThatCouldNotBeWrittenMayComeAgain) {
  std::filesystem::remove_all(root_.path() / "tmp");
  // False is returned both for a failed write and for a repeat. The next calls tell them apart:
  // after a failure the text may be written later, after a success it may not.
  EXPECT_FALSE(append_server_warning(root_.path(), "early warning"));
  std::filesystem::create_directories(root_.path() / "tmp");
  EXPECT_TRUE(append_server_warning(root_.path(), "early warning"));
  EXPECT_FALSE(append_server_warning(root_.path(), "early warning"));
  EXPECT_EQ(logged(), std::vector<std::string>{"early warning"});
}

TEST_F(ServerWarnings, MemoryIsBoundedAndTheCutIsLoggedOnce) {
  const ServerLogLimits limits{.distinct_warnings = 3};
  // The calls cycle through w0 to w9. The first three fill the memory, w3 brings the notice about
  // the cut, and the remaining 46 calls leave no line, not even for texts that were refused
  // before.
  for (int i = 0; i < 50; ++i) append_server_warning(root_.path(), "w" + std::to_string(i % 10), limits);
  EXPECT_EQ(logged(), (std::vector<std::string>{"w0", "w1", "w2", warnings_suppressed_message(3)}));
}

// A log that cannot be written loses nothing: standard error gets one line
// saying why and where the file should be, then every entry as the file
// would have held it.
struct FallbackCase {
  const char* name;
  LogFallbackState state;
  LogFallbackAction expected;
};
// GoogleTest finds this function through the namespace of the type and prints the case's name with
// it; without it a failure would show the raw bytes of the struct.
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class LogFallbackRule : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(LogFallbackRule, ExplainsOnceAndNeverRepeatsAnEntry) {
  // The two answers are independent: the explanation depends on whether it was given before, the
  // echo on whether the caller has already put the entry on standard error.
  const LogFallbackAction a = log_fallback(GetParam().state);
  EXPECT_EQ(a.explain, GetParam().expected.explain);
  EXPECT_EQ(a.echo_entry, GetParam().expected.echo_entry);
}

// The four cases are the full table of two flags. Their names become part of the test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFallbackRule,
    ::testing::Values(FallbackCase{"first_entry", {.explained = false, .entry_on_stderr = false}, {true, true}},
                      FallbackCase{"later_entry", {.explained = true, .entry_on_stderr = false}, {false, true}},
                      FallbackCase{"first_already_echoed", {.explained = false, .entry_on_stderr = true}, {true, false}},
                      FallbackCase{"later_already_echoed", {.explained = true, .entry_on_stderr = true}, {false, false}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LogUnwritableMessage, NamesThePathOnceWithTheSystemsReason) {
  const Path log = Path("/srv/shop/tmp") / "kestavion_server.log";
  // A reason that begins with "open", the path and a colon loses that part, as the message already
  // names the path. Other reasons are used as they are, and an empty one drops the parentheses
  // too.
  EXPECT_EQ(log_unwritable_message(log, "open " + log.string() + ": Permission denied (os error 13)"),
            "Server log cannot be written: " + log.string() +
                " (Permission denied (os error 13)); its entries follow on standard error");
  EXPECT_EQ(log_unwritable_message(log, "disk full"),
            "Server log cannot be written: " + log.string() + " (disk full); its entries follow on standard error");
  EXPECT_EQ(log_unwritable_message(log, ""),
            "Server log cannot be written: " + log.string() + "; its entries follow on standard error");
}

class UnwritableLog : public ::testing::Test {
 protected:
  // A file where the tmp folder should be: no one can create the log there,
  // whoever runs the test.
  void SetUp() override {
    forget_server_warnings();
    test::write_text(root_.path() / "tmp", "not a folder");
  }
  void TearDown() override { forget_server_warnings(); }
  // Runs f and returns what reached standard error meanwhile. GoogleTest permits one such capture
  // at a time, so calls of this helper must not be nested.
  template <class F>
  static std::string stderr_of(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }
  // Moves on by one character after a hit, so overlapping matches would be counted separately. The
  // text searched for must not be empty, since that would match at every position.
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  test::TempDir root_{"kv_log_unwritable"};
  Path log_ = root_.path() / "tmp" / "kestavion_server.log";
};

TEST_F(UnwritableLog, EntriesGoToStandardErrorAfterOneLineSayingWhy) {
  const std::string err = stderr_of([&] {
    append_server_log(root_.path(), "PREFLIGHT FAIL: Cannot write to installation folder");
    append_server_log(root_.path(), "[splash] shown: Failed to start | two\nlines");
    append_server_log(root_.path(), "");
  });
  std::istringstream in(err);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One explanation, one line for the first entry, two for the entry with a line break and one for
  // the empty message make five.
  ASSERT_EQ(lines.size(), 5u) << err;
  EXPECT_TRUE(lines[0].starts_with("[Kestavion] Server log cannot be written: " + log_.string() + " (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); its entries follow on standard error")) << lines[0];
  // Each entry exactly as the file would hold it: a time stamp, then the
  // message (its further lines as they are).
  auto stamped = [](const std::string& line) {
    const auto close = line.find("] ");
    // The returned text cannot equal an expected message, so a missing stamp shows up in the
    // comparison together with the line itself.
    if (!line.starts_with("[") || close == std::string::npos) return std::string("(no time stamp) ") + line;
    // For "[1700000000] x" the bracket is at 11 and the ten digits between are read. The lower
    // bound shows that the stamp is a real time in seconds and not 0 or a small counter.
    EXPECT_GT(std::stoll(line.substr(1, close - 1)), 1600000000) << line;
    return line.substr(close + 2);
  };
  EXPECT_EQ(stamped(lines[1]), "PREFLIGHT FAIL: Cannot write to installation folder");
  EXPECT_EQ(stamped(lines[2]), "[splash] shown: Failed to start | two");
  EXPECT_EQ(lines[3], "lines");
  EXPECT_EQ(stamped(lines[4]), "");
  EXPECT_TRUE(err.ends_with("] \n"));

  // A new start in the same process says why once more.
  forget_server_warnings();
  EXPECT_EQ(count(stderr_of([&] { append_server_log(root_.path(), "again"); }), "Server log cannot be written"), 1u);
}

TEST_F(UnwritableLog, NothingTwiceOnStandardErrorAndTheFileTakesOverOnceWritable) {
  const std::string err = stderr_of([&] {
    // Echoed by its caller already: not a second time.
    log_and_echo_err(root_.path(), "PHP down \xE2\x80\x94 attempting restart...");
    for (int i = 0; i < 4; ++i) append_server_warning(root_.path(), "[settings] kestavion.conf: 3 malformed lines");
  });
  EXPECT_EQ(count(err, "Server log cannot be written"), 1u) << err;
  EXPECT_EQ(count(err, "PHP down \xE2\x80\x94 attempting restart..."), 1u) << err;
  EXPECT_NE(err.find("[Kestavion] PHP down"), std::string::npos) << err;
  // The searched text includes the end of the stamp and the newline. Four identical warnings may
  // give one such entry, so holding back repeats also works when standard error stands in for the
  // file.
  EXPECT_EQ(count(err, "] [settings] kestavion.conf: 3 malformed lines\n"), 1u) << err;

  // The folder appears: the log takes the entries, the warning included
  // (it never reached the file), and standard error has nothing more.
  std::filesystem::remove(root_.path() / "tmp");
  std::filesystem::create_directories(root_.path() / "tmp");
  const std::string later = stderr_of([&] {
    append_server_log(root_.path(), "Ready at http://127.0.0.1:8080");
    // Having been shown on standard error does not count as logged. The warning is therefore still
    // due for the file, and the call reports that it wrote it.
    EXPECT_TRUE(append_server_warning(root_.path(), "[settings] kestavion.conf: 3 malformed lines"));
  });
  EXPECT_EQ(later, "");
  EXPECT_EQ(messages_in(log_), (std::vector<std::string>{"Ready at http://127.0.0.1:8080",
                                                         "[settings] kestavion.conf: 3 malformed lines"}));
}

}  // namespace
}  // namespace kv
