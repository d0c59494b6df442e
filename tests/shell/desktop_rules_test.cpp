// The desktop windows as data, and the rules of the desktop program's run.
#include <gtest/gtest.h>

#include <string>

#include "shell/desktop_shell.h"
#include "shell/window_attributes.h"

namespace kv {
namespace {

struct WindowCase {
  const char* name;
  WindowAttributes attributes;
  const char* label;
  bool visible;
  Rgb background;
  bool hands_over_on_load;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class WindowSet : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowSet, HasTheWindowsAttributes) {
  const auto& c = GetParam();
  const WindowAttributes& a = c.attributes;
  EXPECT_EQ(a.label, c.label);
  EXPECT_EQ(a.title, "Kestavion");
  EXPECT_EQ(a.width, 1366);
  EXPECT_EQ(a.height, 768);
  EXPECT_EQ(a.min_width, 1024);
  EXPECT_EQ(a.min_height, 600);
  EXPECT_EQ(a.visible, c.visible);
  EXPECT_TRUE(a.maximized);
  EXPECT_TRUE(a.centered);
  EXPECT_TRUE(a.resizable);
  EXPECT_TRUE(a.decorated);
  EXPECT_FALSE(a.shell_drop_handling);
  EXPECT_EQ(a.background, c.background);
  EXPECT_EQ(a.hands_over_on_load, c.hands_over_on_load);
}

// The two rows are opposites: the splash starts visible and does not hand over when its page
// loads, while the main window starts hidden and does.
INSTANTIATE_TEST_SUITE_P(Table, WindowSet,
                         ::testing::Values(WindowCase{"splash", splash_window_attributes(), "splash", true,
                                                      Rgb{0x0b, 0x12, 0x28}, false},
                                           WindowCase{"main", main_window_attributes(), "main", false,
                                                      Rgb{0xf5, 0xf7, 0xfa}, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(InitScripts, EachWindowGetsItsOwn) {
  EXPECT_EQ(splash_window_attributes().init_script, splash_init_script());
  EXPECT_EQ(main_window_attributes().init_script, main_init_script());
  // What they do is checked in a real webview (tests/desktop); here only the
  // fixed texts they rely on.
  EXPECT_NE(splash_init_script().find("'Failed to fetch'"), std::string::npos);
  EXPECT_NE(splash_init_script().find("2000"), std::string::npos);
  // The quotes are part of the searched text, so changing the quote style in the script fails the
  // test too. The colour is the main row's background above, 0xf5 0xf7 0xfa, so the two have to
  // change together.
  EXPECT_NE(main_init_script().find("'#f5f7fa'"), std::string::npos);
  EXPECT_NE(main_init_script().find("DOMContentLoaded"), std::string::npos);
}

struct EventCase {
  const char* name;
  RunEventKind kind;
  const char* label;
  bool main_exists;
  RunEventAction action;
  bool splash_exists = false;
};
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class RunEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(RunEvents, StopTheServicesExceptOnTheHandover) {
  const auto& c = GetParam();
  EXPECT_EQ(run_event_action(c.kind, c.label, c.main_exists, c.splash_exists), c.action);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunEvents,
    ::testing::Values(
        EventCase{"exit_requested", RunEventKind::exit_requested, "", false, RunEventAction::stop_services},
        EventCase{"exit_requested_with_main", RunEventKind::exit_requested, "", true,
                  RunEventAction::stop_services},
        EventCase{"exit", RunEventKind::exit, "", true, RunEventAction::stop_services},
        EventCase{"main_closes", RunEventKind::window_close_requested, "main", true, RunEventAction::stop_services},
        EventCase{"splash_closes_during_start", RunEventKind::window_close_requested, "splash", false,
                  RunEventAction::stop_services},
        EventCase{"splash_closes_on_handover", RunEventKind::window_close_requested, "splash", true,
                  RunEventAction::nothing, true},
        // A till that stood down: its main window gives way to the fenced screen...
        EventCase{"main_closes_for_the_fenced_screen", RunEventKind::window_close_requested, "main", true,
                  RunEventAction::nothing, true},
        // ...whose close then ends the run.
        EventCase{"fenced_screen_closes", RunEventKind::window_close_requested, "splash", false,
                  RunEventAction::stop_services, true}),
    [](const auto& p) { return std::string(p.param.name); });


TEST(BuildFailure, MessageText) {
  EXPECT_EQ(build_failure_message("cannot open the display"),
            "Failed to build Kestavion window: cannot open the display");
}

}  // namespace
}  // namespace kv
