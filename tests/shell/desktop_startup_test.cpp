// The view that holds the start-up's reports until the windows take them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/desktop_startup.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

class RecordingView final : public StartupView {
 public:
  void report_attempt(bool first_run) override { add(first_run ? "attempt first" : "attempt again"); }
  void report_stage(std::string_view name) override { add("stage " + std::string(name)); }
  void report_failure(const StartupFailure& f) override { add("failure " + f.message); }
  void report_ready(std::string_view address) override { add("ready " + std::string(address)); }
  void report_stood_down(const StartupFailure& f) override { add("stood down " + f.message); }
  void report_notice(std::string_view text) override { add("notice " + std::string(text)); }
  std::expected<void, std::string> create_main_window(const std::string& address) override {
    add("main " + address);
    if (refuse) return std::unexpected(std::string("no window"));
    return {};
  }
  void main_moved(const std::string& address) override { add("moved " + address); }
  std::vector<std::string> seen() {
    std::lock_guard lk(m_);
    return seen_;
  }
  bool refuse = false;

 private:
  void add(std::string s) {
    std::lock_guard lk(m_);
    seen_.push_back(std::move(s));
  }
  std::mutex m_;
  std::vector<std::string> seen_;
};

// What the start-up said before there was a view reaches the view when it
// comes, in order, and what it says later goes straight on.
TEST(HeldView, KeepsEveryReportInOrderUntilTheViewComes) {
  HeldView held;
  RecordingView view;
  held.report_attempt(true);
  held.report_stage("db_ready");
  held.report_notice("disk almost full");
  held.report_failure(StartupFailure{FailureKind::php_failed, "PHP did not start"});
  EXPECT_TRUE(view.seen().empty());
  held.attach(view);
  EXPECT_EQ(view.seen(), (std::vector<std::string>{"attempt first", "stage db_ready", "notice disk almost full",
                                                   "failure PHP did not start"}));
  held.report_attempt(false);
  held.report_ready("http://127.0.0.1:8080/");
  held.report_stood_down(StartupFailure{FailureKind::fenced, "taken over"});
  held.main_moved("http://127.0.0.1:9090/");
  EXPECT_EQ(view.seen(), (std::vector<std::string>{"attempt first", "stage db_ready", "notice disk almost full",
                                                   "failure PHP did not start", "attempt again",
                                                   "ready http://127.0.0.1:8080/", "stood down taken over",
                                                   "moved http://127.0.0.1:9090/"}));
}

struct MainWindowCase {
  const char* name;
  bool view_comes;  // else the held view is released
  bool view_refuses;
  bool made;
};

void PrintTo(const MainWindowCase& c, std::ostream* os) { *os << c.name; }

class HeldViewMainWindow : public ::testing::TestWithParam<MainWindowCase> {};

// The start-up's request for its main window waits for the view and gets
// its answer; with no view to come it is refused, and no window is made.
TEST_P(HeldViewMainWindow, WaitsForTheViewsAnswer) {
  const MainWindowCase c = GetParam();
  HeldView held;
  RecordingView view;
  view.refuse = c.view_refuses;
  std::atomic<bool> answered{false};
  auto asked = std::async(std::launch::async, [&] {
    auto made = held.create_main_window("http://127.0.0.1:8080/");
    answered = true;
    return made.has_value();
  });
  // The request waits (a moment is enough to see it would not go on).
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(answered.load());
  if (c.view_comes) {
    held.attach(view);
  } else {
    held.release();
  }
  ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(asked.get(), c.made);
  EXPECT_EQ(view.seen(), c.view_comes ? std::vector<std::string>{"main http://127.0.0.1:8080/"}
                                      : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldViewMainWindow,
                         ::testing::Values(MainWindowCase{"made", true, false, true},
                                           MainWindowCase{"refused_by_the_view", true, true, false},
                                           MainWindowCase{"no_view_comes", false, false, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kv
