#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "foundation/server_log.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

struct EntryCase {
  std::int64_t seconds;
  std::string message;
  std::string expected;
};

class LogEntryFormat : public ::testing::TestWithParam<EntryCase> {};

TEST_P(LogEntryFormat, MatchesTemplate) {
  EXPECT_EQ(format_log_entry(GetParam().seconds, GetParam().message), GetParam().expected);
}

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
  append_server_log(root.path(), "lost: no tmp folder yet");
  EXPECT_FALSE(std::filesystem::exists(root / "tmp"));

  std::filesystem::create_directories(root / "tmp");
  append_server_log(root.path(), "first run");
  append_server_log(root.path(), "second run");
  const std::string text = test::read_text(root / "tmp/kestavion_server.log");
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
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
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
    auto sp = line.find("] w");
    ASSERT_NE(sp, std::string::npos) << line.substr(0, 80);
    int w = line[sp + 3] - '0';
    EXPECT_EQ(line.substr(sp + 5), std::string(1500, static_cast<char>('a' + w)));
    ++per_writer[w];
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_writer[t], kLines);
}

}  // namespace
}  // namespace kv
