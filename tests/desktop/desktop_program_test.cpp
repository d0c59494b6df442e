// The real program with its windows, on a display of its own (Xvfb, see
// tests/platform/run_with_display.sh) and a demo Install root, on each window
// backend (WebKitGTK in the desktop module; the system's Chromium driven over
// its DevTools pipe): the splash window, the handover to the main window on
// the demo application, a second start, and the ways the program ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_root.h"
#include "desktop_support.h"
#include "platform/process.h"
#include "platform/system.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program's windows: viewable top-level windows titled "Kestavion"
// (GTK), or on the screen and owned by the program's browser (whose windows
// carry the pages' own titles).
// The program's windows: GTK's, or the browser's (the browser backend's own
// first frame, the splash drawn by the program itself while the browser
// starts, is not one of them: it takes no close and goes by itself).
std::vector<std::string> program_windows(Backend backend, std::uint32_t pid) {
  std::istringstream in(backend == Backend::gtk ? xwin({"list"}) : xwin({"childowned", std::to_string(pid)}));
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

// The program as a user starts it: windows on (on the backend of the
// parameter), LAN off, per-user folders of the test's own.
class DesktopProgram : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display (run under run_with_display.sh)";
    if (GetParam() == Backend::browser && !have_chromium()) GTEST_SKIP() << "Chromium is not installed";
  }

  // Windows on (on the backend of the parameter), LAN off, per-user
  // folders of the test's own.
  std::vector<std::pair<std::string, std::string>> program_env() const {
    std::vector<std::pair<std::string, std::string>> env = {{"KESTAVION_HEADLESS", "0"},
                                                            {"KESTAVION_DISABLE_LAN", "1"},
                                                            {"KESTAVION_ENABLE_LAN", "0"},
                                                            {"KESTAVION_WINDOW", name_of(GetParam())},
                                                            {"LOCALAPPDATA", user_data_.path().string()}};
    // On the browser the program loads no GTK (whose libraries keep memory
    // to the end, hence no leak checks elsewhere in this suite): in the
    // ASan build its leaks fail the case.
    if (GetParam() == Backend::browser) env.emplace_back("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1");
    return env;
  }

  std::vector<std::string> kestavion_windows() const { return program_windows(GetParam(), program_pid_); }

  // The program's own output goes to the test's: a failed case shows what
  // the program (and the libraries under it) said.
  platform::Process start(const DemoRoot& root, platform::OutputTo out = platform::OutputTo::inherit) {
    platform::LaunchOptions lo;
    lo.env_add = program_env();
    lo.working_dir = root.path().parent_path();
    lo.stdout_to = out;
    lo.stderr_to = out;
    auto p = platform::spawn(root.path() / "kestavion-server", {}, lo);
    EXPECT_TRUE(p) << (p ? "" : p.error());
    if (p && program_pid_ == 0) program_pid_ = p->pid();
    return p ? std::move(*p) : platform::Process{};
  }

  // Processes of the program's browser (its profile lies in our user folder).
  std::vector<platform::ProcessInfo> browser_processes() const {
    std::vector<platform::ProcessInfo> out;
    const std::string profile = user_data_.path().string();
    for (auto& p : platform::list_processes()) {
      // Chromium rewrites its command line into one text: look inside.
      for (const auto& a : p.args) {
        if (a.find("--user-data-dir=" + profile) != std::string::npos) {
          out.push_back(p);
          break;
        }
      }
    }
    return out;
  }

  void expect_nothing_left(const DemoRoot& root) const {
    EXPECT_FALSE(fs::exists(root.path() / ".kestavion_ports"));
    wait_until([&] { return root.own_processes().empty() && browser_processes().empty(); }, 10s);
    for (const auto& p : root.own_processes()) ADD_FAILURE() << "left running: " << p.exe << " pid " << p.pid;
    for (const auto& p : browser_processes()) ADD_FAILURE() << "browser left running: pid " << p.pid;
  }

  std::uint32_t program_pid_ = 0;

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

TEST_P(DesktopProgram, SplashThenMainSecondStartFocusesMainAndTerminationStopsEverything) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  // A first run provisions the database: seconds in which the splash
  // window stands alone, however soon a warm start would be ready.
  DemoRoot root({.bundle = false, .warm_database = false});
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

// Another owner of the installation (a headless instance) holds it: the
// start says so and ends with status 3 before any window, and the owner's
// servers go on serving, untouched.
TEST_P(DesktopProgram, AnotherOwnerOfTheInstallationEndsTheStartWithThreeAndNoWindow) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root;
  platform::LaunchOptions lo;
  for (auto& [name, value] : program_env()) lo.env_add.emplace_back(name, name == "KESTAVION_HEADLESS" ? "1" : value);
  lo.working_dir = root.path().parent_path();
  auto owner = platform::spawn(root.path() / "kestavion-server", {}, lo);
  ASSERT_TRUE(owner) << owner.error();
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 120s)) << root.log();
  // The servers (not a client the owner runs now and then, which ends).
  std::vector<platform::ProcessInfo> serving;
  for (const auto& p : root.own_processes()) {
    const std::string name = p.exe.filename().string();
    if (name.starts_with("mariadbd") || name.starts_with("php")) serving.push_back(p);
  }
  ASSERT_EQ(serving.size(), 2u);
  const std::size_t log_before = root.log().size();

  auto second = start(root);
  auto code = second.wait_for(60s);
  ASSERT_TRUE(code && code->has_value()) << "the start did not end";
  EXPECT_EQ(**code, 3u);
  EXPECT_NE(root.log().find("Kestavion already runs for this installation", log_before), std::string::npos)
      << root.log();
  EXPECT_TRUE(kestavion_windows().empty());
  // The owner's servers, the same processes, still there.
  for (const auto& p : serving) EXPECT_TRUE(platform::pid_alive(p.pid)) << p.exe;

  ASSERT_TRUE(platform::request_termination(owner->pid()));
  auto owner_code = owner->wait_for(60s);
  ASSERT_TRUE(owner_code && owner_code->has_value()) << "the owner did not stop";
  expect_nothing_left(root);
}

TEST_P(DesktopProgram, ClosingTheMainWindowStopsBothServices) {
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

// A warm start is ready before the splash window is up, and the browser
// then loads the main window's page before the splash page: when that page
// is slow to come, the splash page still shows within a moment (it says
// what it shows through its channel), and the main window follows.
TEST_P(DesktopProgram, AMainPageSlowToComeLeavesTheSplashPageShowing) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = false, .warm_database = true});
  {
    // The windows' requests of "/" take 8 s (the readiness check and the
    // warm-up send no browser's name).
    const fs::path router = root.path() / "router.php";
    std::ifstream in(router);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string after = "declare(strict_types=1);\n";
    const auto at = text.find(after);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + after.size(),
                "if (($_SERVER['REQUEST_URI'] ?? '') === '/' &&"
                " str_contains((string) ($_SERVER['HTTP_USER_AGENT'] ?? ''), 'AppleWebKit')) { usleep(8000000); }\n");
    std::ofstream(router, std::ios::trunc) << text;
  }
  auto program = start(root);
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 120s)) << root.log();
  ASSERT_TRUE(root.wait_for_log("] [splash] shown: ", 30s)) << root.log();
  std::vector<std::string> now;
  ASSERT_TRUE(wait_until([&] { return (now = kestavion_windows()).size() == 1 && focused_window() == now[0]; }, 60s));
  EXPECT_TRUE(wait_until([&] { return screen_brightness() > 180; }, 30s, 500ms)) << screen_brightness();
  xwin({"close", now[0]});
  auto code = program.wait_for(60s);
  ASSERT_TRUE(code && code->has_value()) << "the program did not end";
  EXPECT_EQ(**code, 0u);
  expect_nothing_left(root);
}

TEST_P(DesktopProgram, ClosingTheSplashWindowWhileStartingEndsTheProgram) {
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

// GTK: no usable display. Browser: the browser named by KESTAVION_BROWSER
// is not there.
TEST_P(DesktopProgram, AFailedBuildIsInTheLogAndOnStandardError) {
  DemoRoot root({.bundle = false, .warm_database = false});
  platform::LaunchOptions lo;
  lo.env_add = program_env();
  std::string line;
  if (GetParam() == Backend::gtk) {
    lo.env_add.push_back({"DISPLAY", ":65000"});
    lo.env_add.push_back({"WAYLAND_DISPLAY", ""});
    line = "Failed to build Kestavion window: cannot open the display";
  } else {
    lo.env_add.push_back({"KESTAVION_BROWSER", "/nonexistent/kv-browser"});
    line = "Failed to build Kestavion window: the browser /nonexistent/kv-browser does not exist";
  }
  lo.stdout_to = platform::OutputTo::capture;
  lo.stderr_to = platform::OutputTo::capture;
  auto r = platform::run(root.path() / "kestavion-server", {}, lo);
  ASSERT_TRUE(r);
  EXPECT_NE(r->exit_code, 0u);
  EXPECT_NE(r->err.find(line + "\n"), std::string::npos) << r->err;
  EXPECT_NE(root.log().find("] " + line + "\n"), std::string::npos) << root.log();
  EXPECT_TRUE(root.own_processes().empty());
}

// The browser dies under the windows: logged, and the program stops the
// services and ends as when the main window closes.
TEST_P(DesktopProgram, ABrowserThatDiesEndsTheProgramLikeClosingTheMainWindow) {
  if (GetParam() != Backend::browser) GTEST_SKIP() << "the browser backend's own case";
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = false, .warm_database = true});
  auto program = start(root);
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 120s)) << root.log();
  ASSERT_TRUE(wait_until([&] { return kestavion_windows().size() == 1; }, 30s));
  std::vector<platform::ProcessInfo> browsers = browser_processes();
  ASSERT_FALSE(browsers.empty());
  for (const auto& p : browsers) (void)platform::kill_pid(p.pid);

  auto code = program.wait_for(60s);
  ASSERT_TRUE(code && code->has_value()) << "the program did not end";
  EXPECT_EQ(**code, 0u);
  EXPECT_NE(root.log().find("] Browser ended while Kestavion was running: "), std::string::npos) << root.log();
  expect_nothing_left(root);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The main window opens at the size this user's last main window had, fitted
// and centred in the work area, and its size when it closes is kept for the
// next start.
TEST_P(DesktopProgram, TheMainWindowsSizeIsRememberedForTheNextStart) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = false, .warm_database = true});
  const fs::path memory = user_data_.path() / "Kestavion" / "webview" / "window-size";
  fs::create_directories(memory.parent_path());
  write_text(memory, "1100 650 0\n");
  auto program = start(root);
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 120s)) << root.log();
  std::vector<std::string> now;
  ASSERT_TRUE(wait_until([&] { return (now = kestavion_windows()).size() == 1 && focused_window() == now[0]; }, 30s));
  // 1280x800 screen: centred.
  EXPECT_EQ(trimmed(xwin({"geometry", now[0]})), "1100x650+90+75");

  xwin({"resize", now[0], "1040", "620"});
  // The browser learns its windows' bounds every second.
  std::this_thread::sleep_for(2500ms);
  xwin({"close", now[0]});
  auto code = program.wait_for(60s);
  ASSERT_TRUE(code && code->has_value()) << "the program did not end";
  EXPECT_EQ(**code, 0u);
  auto kept = platform::read_file(memory);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, "1040 620 0\n");
  expect_nothing_left(root);
}

// A size larger than the screen (kept on a bigger one) is fitted to the work
// area and centred.
TEST_P(DesktopProgram, ARememberedSizeLargerThanTheScreenIsFittedAndCentred) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = false, .warm_database = true});
  const fs::path memory = user_data_.path() / "Kestavion" / "webview" / "window-size";
  fs::create_directories(memory.parent_path());
  write_text(memory, "1920 1080 0\n");
  auto program = start(root);
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 120s)) << root.log();
  std::vector<std::string> now;
  ASSERT_TRUE(wait_until([&] { return (now = kestavion_windows()).size() == 1 && focused_window() == now[0]; }, 30s));
  // Within the 1280x800 work area, centred (the toolkits may keep it a
  // little short of the whole area).
  int w = 0, h = 0, x = -1, y = -1;
  const std::string g = trimmed(xwin({"geometry", now[0]}));
  ASSERT_EQ(std::sscanf(g.c_str(), "%dx%d+%d+%d", &w, &h, &x, &y), 4) << g;
  EXPECT_TRUE(w > 1200 && w <= 1280 && h > 700 && h <= 800) << g;
  EXPECT_LE(std::abs(x - (1280 - w) / 2), 1) << g;
  EXPECT_LE(std::abs(y - (800 - h) / 2), 1) << g;
  ASSERT_TRUE(platform::request_termination(program.pid()));
  auto code = program.wait_for(60s);
  ASSERT_TRUE(code && code->has_value()) << "the program did not stop";
  expect_nothing_left(root);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// With LAN exposure on, other tills use this one's server: closing the main
// window asks first, in the page's language. Escape keeps Kestavion
// running; Close ends it. LAN exposure is on only inside a network
// namespace of the test's own (loopback only). GTK: the browser backend
// cannot refuse the close of a browser window.
TEST(CloseWithLanExposure, ClosingTheMainWindowAsksFirstInThePagesLanguage) {
  if (!have_display()) GTEST_SKIP() << "no display (run under run_with_display.sh)";
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  {
    platform::LaunchOptions probe;
    auto r = platform::run("unshare", {"-n", "sh", "-c", "ip link set lo up"}, probe);
    if (!r || r->exit_code != 0) GTEST_SKIP() << "cannot create a network namespace";
  }
  DemoRoot root({.bundle = false, .warm_database = true});
  write_text(root.path() / "tmp/kestavion_lang", "fr");
  TempDir user_data("kv-close-user");
  platform::LaunchOptions lo;
  lo.env_add = {{"KESTAVION_HEADLESS", "0"},     {"KESTAVION_DISABLE_LAN", "0"},
                {"KESTAVION_ENABLE_LAN", "1"},   {"KESTAVION_WINDOW", "gtk"},
                {"LOCALAPPDATA", user_data.path().string()}};
  lo.working_dir = root.path().parent_path();
  auto program = platform::spawn(
      "unshare", {"-n", "sh", "-c", "ip link set lo up && exec \"$0\"", (root.path() / "kestavion-server").string()}, lo);
  ASSERT_TRUE(program) << program.error();
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 120s)) << root.log();
  std::vector<std::string> now;
  ASSERT_TRUE(wait_until([&] { return (now = program_windows(Backend::gtk, 0)).size() == 1 && focused_window() == now[0]; },
                         30s));
  const std::string asked = "] Closing asked first (other tills on the network use this server): Fermer Kestavion ?";

  xwin({"close", now[0]});
  ASSERT_TRUE(root.wait_for_log(asked, 20s)) << root.log();
  auto still = program->wait_for(1s);
  ASSERT_TRUE(still && !still->has_value()) << "closed without asking";
  EXPECT_EQ(program_windows(Backend::gtk, 0), now);

  xwin({"press", now[0], "Escape"});
  ASSERT_TRUE(root.wait_for_log("] Closing cancelled: Kestavion keeps running", 20s)) << root.log();
  still = program->wait_for(1s);
  ASSERT_TRUE(still && !still->has_value());

  // Asked again; Close (the focus starts on Cancel, Close is next).
  xwin({"close", now[0]});
  ASSERT_TRUE(wait_until([&] { return count_of(root.log(), asked) == 2; }, 20s)) << root.log();
  xwin({"press", now[0], "Tab"});
  xwin({"press", now[0], "Return"});
  auto code = program->wait_for(60s);
  ASSERT_TRUE(code && code->has_value()) << "the program did not end: " << root.log();
  EXPECT_EQ(**code, 0u);
  EXPECT_TRUE(wait_until([&] { return root.own_processes().empty(); }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Backends, DesktopProgram, ::testing::Values(Backend::gtk, Backend::browser),
                         [](const auto& p) { return name_of(p.param); });

}  // namespace
}  // namespace kv::test
