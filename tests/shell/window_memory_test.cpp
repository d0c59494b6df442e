// The remembered window size and maximised state: the file's one line, what
// is kept of a closing window, and what the next start opens with.
#include <gtest/gtest.h>

#include "shell/window_memory.h"

namespace kv {
namespace {

// A line is taken whole or not at all: parsed is nullopt for text that must be refused, with no
// partly filled result.
struct MemoryText {
  const char* name;
  const char* text;
  std::optional<WindowMemory> parsed;
};
void PrintTo(const MemoryText& c, std::ostream* os) { *os << c.name; }

class WindowMemoryFile : public ::testing::TestWithParam<MemoryText> {};

TEST_P(WindowMemoryFile, OneLineOfTwoSizesAndAFlag) {
  EXPECT_EQ(parse_window_memory(GetParam().text), GetParam().parsed);
  if (GetParam().parsed) {
    // The round trip compares values, not text. Three of the accepted inputs differ in their line
    // ending or size, and "1100 700 0" with and without CRLF must give the same memory.
    EXPECT_EQ(parse_window_memory(window_memory_text(*GetParam().parsed)), GetParam().parsed);
  }
}

// Both sizes must be above zero and below some upper limit that 1000000 exceeds, and the flag must
// be exactly 0 or 1. After the flag only a line ending may follow, so extra text or a second line
// refuses the whole file.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowMemoryFile,
    ::testing::Values(MemoryText{"maximised", "1366 768 1\n", WindowMemory{1366, 768, true}},
                      MemoryText{"normal_no_newline", "1100 700 0", WindowMemory{1100, 700, false}},
                      MemoryText{"crlf", "1100 700 0\r\n", WindowMemory{1100, 700, false}},
                      MemoryText{"empty", "", std::nullopt},
                      MemoryText{"two_numbers", "1100 700\n", std::nullopt},
                      MemoryText{"flag_not_0_or_1", "1100 700 2\n", std::nullopt},
                      MemoryText{"zero_width", "0 700 1\n", std::nullopt},
                      MemoryText{"negative", "-5 700 1\n", std::nullopt},
                      MemoryText{"huge", "1000000 700 0\n", std::nullopt},
                      MemoryText{"trailing_text", "1100 700 0 x\n", std::nullopt},
                      MemoryText{"two_lines", "1100 700 0\n1 1 1\n", std::nullopt},
                      MemoryText{"not_numbers", "wide tall yes\n", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(WindowMemoryRules, AClosingWindowKeepsItsRestoreSizeNeverBelowTheMinimum) {
  const WindowAttributes main = main_window_attributes();
  EXPECT_EQ(remember_window(main, 1200, 700, false), (WindowMemory{1200, 700, false}));
  EXPECT_EQ(remember_window(main, 1366, 768, true), (WindowMemory{1366, 768, true}));
  // A window the desktop made smaller than allowed opens at the minimum.
  EXPECT_EQ(remember_window(main, 300, 200, false), (WindowMemory{main.min_width, main.min_height, false}));
}

TEST(WindowMemoryRules, TheNextStartOpensWithTheRememberedSizeAndStateTheRestUnchanged) {
  const WindowAttributes main = main_window_attributes();
  EXPECT_EQ(with_memory(main, std::nullopt).width, main.width);
  // With nothing remembered, the window opens at its default size and maximised.
  EXPECT_TRUE(with_memory(main, std::nullopt).maximized);
  const WindowAttributes w = with_memory(main, WindowMemory{1100, 650, false});
  EXPECT_EQ(w.width, 1100);
  EXPECT_EQ(w.height, 650);
  EXPECT_FALSE(w.maximized);
  // Only size and state come from the memory. The title, visibility and start script must pass
  // through untouched.
  EXPECT_EQ(w.title, main.title);
  EXPECT_EQ(w.visible, main.visible);
  EXPECT_EQ(w.init_script, main.init_script);
  // A hand-edited file below the minimum.
  const WindowAttributes small = with_memory(main, WindowMemory{10, 10, true});
  // The minimum is applied on opening as well as on closing, because the file may hold sizes that
  // remember_window() did not write.
  EXPECT_EQ(small.width, main.min_width);
  EXPECT_EQ(small.height, main.min_height);
  EXPECT_TRUE(small.maximized);
}

}  // namespace
}  // namespace kv
