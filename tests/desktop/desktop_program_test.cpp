// The real program with its windows, on a display of its own (Xvfb, see
// tests/platform/run_with_display.sh) and a demo Install root: the splash
// window, the handover to the main window on the demo application, a second
// start, and the three ways the program ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_root.h"
#include "platform/process.h"
#include "platform/system.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// tests/desktop/xwin.py: the display's windows, closed and focused through libX11.
std::string xwin(const std::vector<std::string>& args) {
  platform::LaunchOptions lo;
  lo.stdout_to = platform::OutputTo::capture;
  lo.stderr_to = platform::OutputTo::capture;
  std::vector<std::string> all{KV_XWIN};
  all.insert(all.end(), args.begin(), args.end());
  auto r = platform::run("python3", all, lo);
  if (!r || r->exit_code != 0) {
    ADD_FAILURE() << "xwin.py failed: " << (r ? r->err : r.error());
    return {};
  }
  return r->out;
}

// Viewable top-level windows titled "Kestavion".
std::vector<std::string> kestavion_windows() {
  std::istringstream in(xwin({"list"}));
  std::vector<std::string> ids;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

std::string focused_window() {
  std::string f = xwin({"focus"});
  while (!f.empty() && (f.back() == '\n' || f.back() == '\r')) f.pop_back();
  return f;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds step = 100ms) {
  const auto end = platform::mono_now() + limit;
  for (;;) {
    if (pred()) return true;
    if (platform::mono_now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

// The program as a user starts it: windows on, LAN off, per-user folders of
// the test's own.
class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display (run under run_with_display.sh)";
  }

  platform::Process start(const DemoRoot& root, platform::OutputTo out = platform::OutputTo::null_device) const {
    platform::LaunchOptions lo;
    lo.env_add = {{"KESTAVION_HEADLESS", "0"},
                  {"KESTAVION_DISABLE_LAN", "1"},
                  {"KESTAVION_ENABLE_LAN", "0"},
                  {"LOCALAPPDATA", user_data_.path().string()}};
    lo.working_dir = root.path().parent_path();
    lo.stdout_to = out;
    lo.stderr_to = out;
    auto p = platform::spawn(root.path() / "kestavion-server", {}, lo);
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return p ? std::move(*p) : platform::Process{};
  }

  static void expect_nothing_left(const DemoRoot& root) {
    EXPECT_FALSE(fs::exists(root.path() / ".kestavion_ports"));
    wait_until([&] { return root.own_processes().empty(); }, 10s);
    for (const auto& p : root.own_processes()) ADD_FAILURE() << "left running: " << p.exe << " pid " << p.pid;
  }

  TempDir user_data_{"kv-desk-user"};
};

bool has_ports_file(const DemoRoot& root) { return fs::exists(root.path() / ".kestavion_ports"); }

// Mean brightness (0..255) of the whole screen.
double screen_brightness() {
  platform::LaunchOptions lo;
  lo.stdout_to = platform::OutputTo::capture;
  lo.stderr_to = platform::OutputTo::capture;
  auto r = platform::run("sh", {"-c", "import -window root png:- | convert png:- -colorspace Gray -format '%[fx:mean*255]' info:"},
                         lo);
  if (!r || r->exit_code != 0) {
    ADD_FAILURE() << "screenshot failed: " << (r ? r->err : r.error());
    return -1;
  }
  return std::stod(r->out);
}

TEST_F(DesktopProgram, SplashThenMainSecondStartFocusesMainAndTerminationStopsEverything) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = false, .warm_database = true});
  auto program = start(root);

  // The splash window comes first: seen before the Ports file exists, it
  // cannot be the main window, which is made only after that file.
  std::vector<std::string> first;
  ASSERT_TRUE(wait_until([&] { return !(first = kestavion_windows()).empty(); }, 30s, 20ms));
  ASSERT_FALSE(has_ports_file(root)) << "the start was too quick to see the splash window alone";
  ASSERT_EQ(first.size(), 1u);
  const std::string splash = first[0];

  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 120s)) << root.log();
  // Handover: main shown and focused, the splash window gone.
  std::vector<std::string> now;
  ASSERT_TRUE(wait_until(
      [&] {
        now = kestavion_windows();
        return now.size() == 1 && now[0] != splash;
      },
      30s))
      << "windows: " << kestavion_windows().size();
  const std::string main_id = now[0];
  EXPECT_TRUE(wait_until([&] { return focused_window() == main_id; }, 10s)) << focused_window();
  // The demo application's light page fills the screen, not the dark splash.
  EXPECT_TRUE(wait_until([&] { return screen_brightness() > 180; }, 20s, 500ms)) << screen_brightness();

  // A second start hands over and ends at once; the first focuses main.
  xwin({"unfocus"});
  ASSERT_EQ(focused_window(), "0x0");
  {
    auto second = start(root);
    auto code = second.wait_for(30s);
    ASSERT_TRUE(code && code->has_value()) << "the second start did not end";
    EXPECT_EQ(**code, 0u);
  }
  EXPECT_TRUE(wait_until([&] { return focused_window() == main_id; }, 10s)) << focused_window();
  EXPECT_EQ(kestavion_windows(), std::vector<std::string>{main_id});

  ASSERT_TRUE(platform::request_termination(program.pid()));
  auto code = program.wait_for(60s);
  ASSERT_TRUE(code && code->has_value()) << "the program did not stop";
  EXPECT_EQ(**code, 128u + 15u);  // the signal's own exit status
  expect_nothing_left(root);
}

TEST_F(DesktopProgram, ClosingTheMainWindowStopsBothServices) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = false, .warm_database = true});
  auto program = start(root);
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 120s)) << root.log();
  ASSERT_TRUE(has_ports_file(root));
  ASSERT_FALSE(root.own_processes().empty());
  std::vector<std::string> now;
  ASSERT_TRUE(wait_until([&] { return (now = kestavion_windows()).size() == 1 && focused_window() == now[0]; },
                         30s));

  xwin({"close", now[0]});
  auto code = program.wait_for(60s);
  ASSERT_TRUE(code && code->has_value()) << "the program did not end";
  EXPECT_EQ(**code, 0u);
  expect_nothing_left(root);
}

TEST_F(DesktopProgram, ClosingTheSplashWindowWhileStartingEndsTheProgram) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  // A first run provisions the database: seconds of start-up to close into.
  DemoRoot root({.bundle = false, .warm_database = false});
  auto program = start(root);
  std::vector<std::string> now;
  ASSERT_TRUE(wait_until([&] { return !(now = kestavion_windows()).empty(); }, 30s, 20ms));
  ASSERT_FALSE(has_ports_file(root));

  xwin({"close", now[0]});
  auto code = program.wait_for(60s);
  ASSERT_TRUE(code && code->has_value()) << "the program did not end";
  EXPECT_EQ(**code, 0u);
  EXPECT_EQ(root.log().find("Ready at"), std::string::npos) << root.log();
  // Whatever the start had already launched ends with the program.
  expect_nothing_left(root);
}

TEST_F(DesktopProgram, NoUsableDisplayIsAFailedBuildInTheLogAndOnStandardError) {
  DemoRoot root({.bundle = false, .warm_database = false});
  platform::LaunchOptions lo;
  lo.env_add = {{"KESTAVION_HEADLESS", "0"}, {"KESTAVION_DISABLE_LAN", "1"}, {"KESTAVION_ENABLE_LAN", "0"},
                {"DISPLAY", ":65000"}, {"WAYLAND_DISPLAY", ""}, {"LOCALAPPDATA", user_data_.path().string()}};
  lo.stdout_to = platform::OutputTo::capture;
  lo.stderr_to = platform::OutputTo::capture;
  auto r = platform::run(root.path() / "kestavion-server", {}, lo);
  ASSERT_TRUE(r);
  EXPECT_NE(r->exit_code, 0u);
  const std::string line = "Failed to build Kestavion window: cannot open the display";
  EXPECT_NE(r->err.find(line + "\n"), std::string::npos) << r->err;
  EXPECT_NE(root.log().find("] " + line + "\n"), std::string::npos) << root.log();
  EXPECT_TRUE(root.own_processes().empty());
}

}  // namespace
}  // namespace kv::test
