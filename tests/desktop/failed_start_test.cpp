// Every failed start is visible: on each window backend, the faults a shop
// meets end on the splash page with the cause and what to do, in the page's
// language, soon after the Server log has the failure; no timer replaces the
// error; closing the window then ends the program with status 1. What the
// page shows is read from the log lines the page itself has the program
// write through its channel ("[splash] shown: ..."). Where the installation
// cannot be written (run by an ordinary user), the log's lines are on the
// program's standard error instead, and are read there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/pair_state.h"
#include "demo_root.h"
#include "desktop_support.h"
#include "foundation/wake_wait.h"
#include "platform/net.h"
#include "platform/process.h"
#include "shell/desktop/desktop_windows.h"
#include "shell/install_tree.h"
#include "shell/splash_placeholder.h"
#include "supervision/fencing.h"
#include "supervision/http_ready.h"
#include "support/loopback_pair.h"
#include "platform/system.h"
#include "support/test_user.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The page's latest timer: the idle hint, 6.5 s after the last stage.
constexpr auto kStillShownAfter = std::chrono::seconds(10);

enum class Fault {
  php_missing,
  mariadb_missing,
  mariadb_exits_at_once,
  readiness_failing,
  tmp_read_only,   // an ordinary user's installation whose tmp folder is read-only
  root_read_only,  // a fresh installation (never started) the user cannot write to
};

struct FaultCase {
  Fault fault;
  const char* name;
  const char* language;  // nullptr: no language file (the default, Arabic)
  const char* log_line;  // the failure's Server log line (its start)
  const char* shown;     // what the page shows: status | cause (start)
  // Run by a throwaway user, with no Server log: what it would hold is read
  // from standard error.
  bool as_user = false;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const FaultCase kFaults[] = {
    {Fault::php_missing, "php_missing", "en", "] PREFLIGHT FAIL: PHP binary missing at ",
     "Failed to start | The web engine (PHP) is missing from the installation folder."},
    {Fault::mariadb_missing, "mariadb_missing", "fr", "] PREFLIGHT FAIL: MariaDB binary missing at ",
     "\xC3\x89" "chec du d\xC3\xA9marrage | Le programme de base de donn\xC3\xA9" "es manque"},
    {Fault::mariadb_exits_at_once, "mariadb_exits_at_once", "ar", "] FATAL MariaDB: ",
     // "تعذّر بدء التشغيل | لم تبدأ قاعدة البيانات."
     "\xD8\xAA\xD8\xB9\xD8\xB0\xD9\x91\xD8\xB1 \xD8\xA8\xD8\xAF\xD8\xA1 \xD8\xA7\xD9\x84\xD8\xAA\xD8\xB4\xD8\xBA"
     "\xD9\x8A\xD9\x84 | \xD9\x84\xD9\x85 \xD8\xAA\xD8\xA8\xD8\xAF\xD8\xA3 \xD9\x82\xD8\xA7\xD8\xB9\xD8\xAF\xD8\xA9 "
     "\xD8\xA7\xD9\x84\xD8\xA8\xD9\x8A\xD8\xA7\xD9\x86\xD8\xA7\xD8\xAA."},
    {Fault::readiness_failing, "readiness_failing", "en",
     "] HTTP readiness failed \xE2\x80\x94 surfacing splash error, NOT navigating",
     "Failed to start | The application did not answer."},
    {Fault::tmp_read_only, "tmp_read_only", "fr", "] PREFLIGHT FAIL: Cannot write to installation folder (",
     "\xC3\x89" "chec du d\xC3\xA9marrage | Kestavion ne peut pas \xC3\xA9" "crire dans son dossier d\xE2\x80\x99"
     "installation.",
     true},
    {Fault::root_read_only, "root_read_only", nullptr, "] PREFLIGHT FAIL: Cannot write to installation folder (",
     // "تعذّر بدء التشغيل | لا يستطيع Kestavion الكتابة في مجلد التثبيت."
     "\xD8\xAA\xD8\xB9\xD8\xB0\xD9\x91\xD8\xB1 \xD8\xA8\xD8\xAF\xD8\xA1 \xD8\xA7\xD9\x84\xD8\xAA\xD8\xB4\xD8\xBA"
     "\xD9\x8A\xD9\x84 | \xD9\x84\xD8\xA7 \xD9\x8A\xD8\xB3\xD8\xAA\xD8\xB7\xD9\x8A\xD8\xB9 Kestavion "
     "\xD8\xA7\xD9\x84\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8\xD8\xA9 \xD9\x81\xD9\x8A \xD9\x85\xD8\xAC\xD9\x84\xD8\xAF "
     "\xD8\xA7\xD9\x84\xD8\xAA\xD8\xAB\xD8\xA8\xD9\x8A\xD8\xAA.",
     true},
};

void make_fault(const DemoRoot& root, Fault f, const TestUser* user) {
  const fs::path r = root.path();
  if (user) user->take(r);
  switch (f) {
    case Fault::php_missing:
      fs::remove(r / "php/php");
      break;
    case Fault::mariadb_missing:
      for (const char* name : {"mariadbd", "mysqld"}) fs::remove(r / "mariadb/bin" / name);
      break;
    case Fault::mariadb_exits_at_once:
      fs::remove(r / "mariadb/bin/mariadbd");
      write_text(r / "mariadb/bin/mariadbd", "#!/bin/sh\necho 'mariadbd: cannot start' >&2\nexit 1\n");
      fs::permissions(r / "mariadb/bin/mariadbd", fs::perms::owner_all);
      break;
    case Fault::readiness_failing:
      // Every path answers 500.
      write_text(r / "router.php", "<?php http_response_code(500); echo 'broken';\n");
      break;
    case Fault::tmp_read_only:
      fs::permissions(r / "tmp", fs::perms(0500));
      break;
    case Fault::root_read_only:
      // Fresh: no tmp folder, no database yet; the root itself read-only.
      fs::remove_all(r / "tmp");
      fs::permissions(r, fs::perms(0555));
      break;
  }
}

// What the program has said on standard error, gathered as it comes.
class ErrorOutput {
 public:
  explicit ErrorOutput(platform::Process& program)
      : reader_([this, &program](std::stop_token stop) {
          platform::PipeExchange x;
          x.on_stderr = [this](std::string_view piece) {
            std::lock_guard lock(m_);
            text_.append(piece);
            return true;
          };
          x.stop_requested = [&stop] { return stop.stop_requested(); };
          (void)platform::exchange_with_child(program, x);
        }) {}
  std::string text() const {
    std::lock_guard lock(m_);
    return text_;
  }

 private:
  mutable std::mutex m_;
  std::string text_;
  std::jthread reader_;  // last: it stops before the text goes
};

// What the Server log holds, or (where it cannot be written) what the
// program put on standard error in its place.
class ProgramLog {
 public:
  ProgramLog(const DemoRoot& root, const ErrorOutput* err) : root_(root), err_(err) {}
  std::string text() const { return err_ ? err_->text() : root_.log(); }
  bool wait_for(const std::string& needle, std::chrono::seconds limit) const {
    const auto end = platform::mono_now() + limit;
    for (;;) {
      if (text().find(needle) != std::string::npos) return true;
      if (platform::mono_now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  const DemoRoot& root_;
  const ErrorOutput* err_;
};

class FailedStart : public ::testing::TestWithParam<std::tuple<Backend, FaultCase>> {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display (run under run_with_display.sh)";
    if (backend() == Backend::browser && !have_chromium()) GTEST_SKIP() << "Chromium is not installed";
    if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  }
  Backend backend() const { return std::get<0>(GetParam()); }
  const FaultCase& fault() const { return std::get<1>(GetParam()); }

  // Started by `user` when given, with its own home and per-user folders
  // and no session bus (ours does not let another user in, and one of its
  // own needs an account): its standard error captured then.
  platform::Process start(const DemoRoot& root, const TestUser* user) {
    platform::LaunchOptions lo;
    lo.env_add = {{"KESTAVION_HEADLESS", "0"},
                  {"KESTAVION_DISABLE_LAN", "1"},
                  {"KESTAVION_ENABLE_LAN", "0"},
                  {"KESTAVION_WINDOW", name_of(backend())},
                  {"LOCALAPPDATA", user_data_.path().string()},
                  // The page's 45 s "still working" line after 3 s: every
                  // timer of the page has fired by the time the test looks
                  // again (kStillShownAfter).
                  {"KESTAVION_SPLASH_STILL_WORKING_MS", "3000"}};
    lo.working_dir = root.path().parent_path();
    if (!user) {
      auto p = platform::spawn(root.path() / "kestavion-server", {}, lo);
      EXPECT_TRUE(p) << (p ? "" : p.error());
      return p ? std::move(*p) : platform::Process{};
    }
    user->take(user_data_.path());
    const fs::path home = user->make_folder(user_data_.path(), "home");
    lo.env_add.emplace_back("HOME", home.string());
    lo.working_dir = home;
    lo.stderr_to = platform::OutputTo::capture;
    auto p = user->start(root.path() / "kestavion-server", {}, lo,
                         {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                          "XDG_DATA_HOME", "TMPDIR"});
    EXPECT_TRUE(p.valid());
    return p;
  }

  std::vector<std::string> windows(std::uint32_t pid) {
    // The browser's windows (not the program's own first frame, which goes by itself).
    return lines_of(backend() == Backend::gtk ? xwin({"list"}) : xwin({"childowned", std::to_string(pid)}));
  }

  TempDir user_data_{"kv-fail-user"};
};

TEST_P(FailedStart, TheErrorReachesTheWindowStaysAndClosingExitsOne) {
  std::optional<TestUser> user;
  if (fault().as_user) {
    std::string why;
    user = TestUser::make(&why);
    if (!user) GTEST_SKIP() << why;
  }
  DemoRoot root({.bundle = false, .warm_database = fault().fault != Fault::root_read_only});
  if (fault().language) write_text(root.path() / "tmp/kestavion_lang", fault().language);
  make_fault(root, fault().fault, user ? &*user : nullptr);
  auto program = start(root, user ? &*user : nullptr);
  std::optional<ErrorOutput> err;
  if (user) err.emplace(program);
  const ProgramLog log(root, err ? &*err : nullptr);

  ASSERT_TRUE(log.wait_for(fault().log_line, 150s)) << log.text();
  // Soon after the failure, not after a timer of the page or the program's
  // later attempts: a bound with room for a loaded machine (the page itself
  // shows it within a second when the machine is quiet).
  const std::string shown = std::string("] [splash] shown: ") + fault().shown;
  ASSERT_TRUE(log.wait_for(shown, 10s)) << "the error did not reach the page soon after its log line\n" << log.text();
  if (user) {
    // Standard error said first why it holds the log's lines, and where the
    // file should have been.
    const std::string said = log.text();
    const std::string why = "[Kestavion] Server log cannot be written: " +
                            (root.path() / "tmp" / "kestavion_server.log").string() + " (";
    const auto at = said.find(why);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_LT(at, said.find(fault().log_line)) << said;
    EXPECT_FALSE(fs::exists(root.path() / "tmp/kestavion_server.log"));
  }

  // After every timer of the page has fired (the still-working line made
  // as early as the idle hint: both in under 10 s), it still shows the
  // error: nothing it said since replaced it.
  std::this_thread::sleep_for(kStillShownAfter);
  const std::string text = log.text();
  const std::size_t at = text.rfind("] [splash] shown: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.compare(at, shown.size(), shown), 0) << text.substr(at);

  const auto ids = windows(program.pid());
  ASSERT_EQ(ids.size(), 1u) << text;
  xwin({"close", ids[0]});
  auto code = program.wait_for(60s);
  ASSERT_TRUE(code && code->has_value()) << "the program did not end";
  EXPECT_EQ(**code, 1u);
  EXPECT_TRUE(root.own_processes().empty());
}

// A fault mended while the error shows: Retry (Enter on the page, whose
// focus is on it) stops what the failed attempt started and starts again;
// the application opens in the main window.
class Retry : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display (run under run_with_display.sh)";
    if (GetParam() == Backend::browser && !have_chromium()) GTEST_SKIP() << "Chromium is not installed";
    if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  }
  TempDir user_data_{"kv-retry-user"};
};

std::vector<std::uint32_t> servers_of(const DemoRoot& root) {
  std::vector<std::uint32_t> pids;
  for (const auto& p : root.own_processes())
    if (p.exe.filename() == "mariadbd" || p.exe.filename().string().starts_with("php")) pids.push_back(p.pid);
  return pids;
}

TEST_P(Retry, AFixedFaultThenRetryOpensTheApplicationWithNothingOfTheFailedAttemptLeft) {
  DemoRoot root({.bundle = false, .warm_database = true});
  write_text(root.path() / "tmp/kestavion_lang", "en");
  // PHP is there but cannot be run.
  const fs::path php = root.path() / "php/php";
  const fs::path real_php = fs::read_symlink(php);
  fs::remove(php);
  write_text(php, "not a program\n");
  fs::permissions(php, fs::perms::owner_read | fs::perms::owner_write);

  platform::LaunchOptions lo;
  lo.env_add = {{"KESTAVION_HEADLESS", "0"}, {"KESTAVION_DISABLE_LAN", "1"}, {"KESTAVION_ENABLE_LAN", "0"},
                {"KESTAVION_WINDOW", name_of(GetParam())}, {"LOCALAPPDATA", user_data_.path().string()}};
  lo.working_dir = root.path().parent_path();
  auto program = platform::spawn(root.path() / "kestavion-server", {}, lo);
  ASSERT_TRUE(program) << program.error();
  ASSERT_TRUE(root.wait_for_log("] [splash] shown: Failed to start | The web engine (PHP) did not start.", 150s))
      << root.log();
  const std::vector<std::uint32_t> first_attempt = servers_of(root);
  EXPECT_FALSE(first_attempt.empty()) << "the failed attempt's database should still run";

  fs::remove(php);
  fs::create_symlink(real_php, php);
  auto windows = [&] {
    return lines_of(GetParam() == Backend::gtk ? xwin({"list"})
                                               : xwin({"childowned", std::to_string(program->pid())}));
  };
  const auto before = windows();
  ASSERT_EQ(before.size(), 1u);
  // A second start while the error shows hands over and focuses the splash;
  // the main window (on the browser made ahead, hidden) stays out of sight.
  xwin({"unfocus"});
  {
    auto second = platform::spawn(root.path() / "kestavion-server", {}, lo);
    ASSERT_TRUE(second) << second.error();
    auto code = second->wait_for(30s);
    ASSERT_TRUE(code && code->has_value()) << "the second start did not end";
    EXPECT_EQ(**code, 0u);
  }
  const auto focused_on_splash = [&] {
    std::string f = xwin({"focus"});
    while (!f.empty() && (f.back() == '\n' || f.back() == '\r')) f.pop_back();
    return f == before[0];
  };
  for (const auto end = platform::mono_now() + 10s; platform::mono_now() < end && !focused_on_splash();)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(focused_on_splash());
  EXPECT_EQ(windows(), before);
  xwin({"press", before[0], "Return"});

  ASSERT_TRUE(root.wait_for_log("] Retry requested", 20s)) << root.log();
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 120s)) << root.log();
  std::vector<std::string> now;
  const auto end = platform::mono_now() + 30s;
  while (platform::mono_now() < end) {
    now = windows();
    if (now.size() == 1 && now[0] != before[0]) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], before[0]) << "the main window did not replace the splash";
  for (auto pid : first_attempt) EXPECT_FALSE(platform::pid_alive(pid)) << "left from the failed attempt: " << pid;

  xwin({"close", now[0]});
  auto code = program->wait_for(60s);
  ASSERT_TRUE(code && code->has_value());
  EXPECT_EQ(**code, 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Retry, ::testing::Values(Backend::gtk, Backend::browser),
                         [](const auto& p) { return name_of(p.param); });

// How the window looks to the desktop, on each backend: the window class
// matches the desktop entry, every icon size is there (GTK; the browser
// shows the page's icon), and the first frame on the screen already has the
// splash's title and colour (never the browser's blank, address-titled one).
class WindowLook : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display (run under run_with_display.sh)";
    if (GetParam() == Backend::browser && !have_chromium()) GTEST_SKIP() << "Chromium is not installed";
  }
  TempDir user_data_{"kv-look-user"};
};

// #rrggbb, every channel at most 0x60: the splash's navy, not a light frame.
bool dark(const std::string& colour) {
  if (colour.size() != 7 || colour[0] != '#') return false;
  for (int i = 1; i < 7; i += 2)
    if (std::stoi(colour.substr(i, 2), nullptr, 16) > 0x60) return false;
  return true;
}

TEST_P(WindowLook, FirstFrameClassAndIconSizesFromTheXProperties) {
  DemoRoot root({.bundle = false, .warm_database = true});
  fs::remove(root.path() / "php/php");  // the error window stays up to be looked at
  platform::LaunchOptions lo;
  lo.env_add = {{"KESTAVION_HEADLESS", "0"}, {"KESTAVION_DISABLE_LAN", "1"}, {"KESTAVION_WINDOW", name_of(GetParam())},
                {"LOCALAPPDATA", user_data_.path().string()}};
  auto program = platform::spawn(root.path() / "kestavion-server", {}, lo);
  ASSERT_TRUE(program) << program.error();

  // About 1.2 s of looks: on the browser, past the handover from the
  // program's first frame to the browser's window above it.
  const auto first = lines_of(xwin({"firstlook", std::to_string(program->pid()), "60", "60"}));
  ASSERT_GE(first.size(), 2u) << "no window came";
  // Until the program's first drawing reaches a window that has just moved
  // in, the X server shows its own fill there (no compositor keeps the
  // contents here); from then on every frame is the splash's.
  bool drawn = false;
  for (std::size_t i = 1; i < first.size(); ++i) {
    const std::size_t bar = first[i].rfind('|');
    ASSERT_NE(bar, std::string::npos) << first[i];
    EXPECT_EQ(first[i].substr(0, bar), "Kestavion") << "frame " << i;
    const bool is_dark = dark(first[i].substr(bar + 1));
    if (drawn) {
      EXPECT_TRUE(is_dark) << "frame " << i << ": " << first[i].substr(bar + 1);
    }
    drawn = drawn || is_dark;
  }
  EXPECT_TRUE(drawn) << first.back();

  ASSERT_TRUE(root.wait_for_log("] PREFLIGHT FAIL: ", 60s)) << root.log();
  // GTK's window, or the browser's (not the program's own first frame).
  const char* const windows = GetParam() == Backend::gtk ? "owned" : "childowned";
  std::vector<std::string> ids;
  const auto end = platform::mono_now() + 30s;
  while (platform::mono_now() < end && (ids = lines_of(xwin({windows, std::to_string(program->pid())}))).empty())
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ids.size(), 1u);
  const auto props = lines_of(xwin({"props", ids[0]}));
  ASSERT_FALSE(props.empty());
  if (GetParam() == Backend::gtk) {
    EXPECT_EQ(props[0], "kestavion kestavion");
    const std::vector<std::string> sizes(props.begin() + 1, props.end());
    for (const char* size : {"16x16", "32x32", "48x48", "128x128", "256x256"})
      EXPECT_NE(std::find(sizes.begin(), sizes.end(), size), sizes.end()) << size;
  } else {
    // The class; the browser names the instance after its first address.
    EXPECT_TRUE(props[0].ends_with(" kestavion")) << props[0];
  }
  xwin({"close", ids[0]});
  auto code = program->wait_for(60s);
  ASSERT_TRUE(code && code->has_value());
  EXPECT_EQ(**code, 1u);
}

// The browser backend's splash comes first as the program's own drawing (a
// window of the program's own class and title, the splash's navy at its
// corner and the wordmark's light blue in its logo box), at the place the
// browser's window then takes; once that is on the screen the drawing is
// gone and the browser's window alone stays.
TEST(BrowserFirstFrame, TheProgramDrawsTheSplashFirstThenTheBrowsersWindowTakesItsPlace) {
  if (!have_display()) GTEST_SKIP() << "no display (run under run_with_display.sh)";
  if (!have_chromium()) GTEST_SKIP() << "Chromium is not installed";
  TempDir user{"kv-first-frame-user"};
  DemoRoot root({.bundle = false, .warm_database = true});
  fs::remove(root.path() / "php/php");  // the error window stays up to be looked at
  platform::LaunchOptions lo;
  lo.env_add = {{"KESTAVION_HEADLESS", "0"}, {"KESTAVION_DISABLE_LAN", "1"}, {"KESTAVION_WINDOW", "browser"},
                {"LOCALAPPDATA", user.path().string()}};
  auto program = platform::spawn(root.path() / "kestavion-server", {}, lo);
  ASSERT_TRUE(program) << program.error();

  // The splash's 1366 x 768 fitted into the 1280 x 800 screen and centred
  // (it asks to be maximised, which takes a window manager, and there is
  // none here); the page's language here is Arabic.
  const SplashLayout l = splash_layout(1280, 768, true);
  const auto first = lines_of(xwin({"firstframe", std::to_string(program->pid()), "60", std::to_string(int(l.logo_x)),
                                    std::to_string(int(l.logo_y)), std::to_string(int(l.logo_w)),
                                    std::to_string(int(l.logo_h))}));
  ASSERT_EQ(first.size(), 6u) << "no window came";
  const std::string frame = first[0];
  EXPECT_EQ(first[1], "kestavion kestavion");
  EXPECT_EQ(first[2], "Kestavion");
  EXPECT_EQ(first[3], "1280x768+0+16");
  EXPECT_TRUE(dark(first[4])) << first[4];
  // The name's gradient, light cyan to violet (not white, not navy).
  const std::string& mark = first[5];
  ASSERT_EQ(mark.size(), 7u) << mark;
  const int r = std::stoi(mark.substr(1, 2), nullptr, 16);
  const int g = std::stoi(mark.substr(3, 2), nullptr, 16);
  const int b = std::stoi(mark.substr(5, 2), nullptr, 16);
  EXPECT_TRUE(b >= 0xe0 && g >= 0xa0 && r >= 0x50 && r <= 0xe0) << mark;

  std::vector<std::string> ids;
  const auto end = platform::mono_now() + 60s;
  while (platform::mono_now() < end) {
    ids = lines_of(xwin({"owned", std::to_string(program->pid())}));
    if (ids.size() == 1 && ids[0] != frame) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0], frame) << "the program's drawing stayed";
  EXPECT_EQ(lines_of(xwin({"geometry", ids[0]})), std::vector<std::string>{first[3]});
  xwin({"close", ids[0]});
  auto code = program->wait_for(60s);
  ASSERT_TRUE(code && code->has_value());
  EXPECT_EQ(**code, 1u);
}

// A packaged program that cannot make this user's Install root (its data
// folder is a file here) says why on standard error and in the splash
// window, as a failed start is shown; closing the window ends it with 1.
class PackagedStart : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display (run under run_with_display.sh)";
    if (GetParam() == Backend::browser && !have_chromium()) GTEST_SKIP() << "Chromium is not installed";
  }
  TempDir dir_{"kv-packaged"};
};

TEST_P(PackagedStart, AUsersInstallRootThatCannotBeMadeReachesTheWindowAndClosingExitsOne) {
  const fs::path lib = dir_.path() / "lib";
  fs::create_directories(lib);
  fs::create_directories(dir_.path() / "share");
  const fs::path built = KV_SERVER_BINARY;
  fs::copy_file(built, lib / "kestavion-server");
  fs::copy_file(built.parent_path() / "kestavion-desktop.so", lib / "kestavion-desktop.so");
  write_text(lib / "package.conf",
             "name = kvpackaged\nversion = 1\nshare = " + (dir_.path() / "share").string() + "\n");
  write_text(dir_.path() / "data-file", "");

  platform::LaunchOptions lo;
  lo.env_add = {{"KESTAVION_HEADLESS", "0"},
                {"KESTAVION_DISABLE_LAN", "1"},
                {"KESTAVION_WINDOW", name_of(GetParam())},
                {"LOCALAPPDATA", (dir_.path() / "user").string()},
                {"XDG_DATA_HOME", (dir_.path() / "data-file").string()}};
  lo.working_dir = dir_.path();
  lo.stderr_to = platform::OutputTo::capture;
  auto program = platform::spawn(lib / "kestavion-server", {}, lo);
  ASSERT_TRUE(program) << program.error();
  ErrorOutput err(*program);
  auto said = [&](const std::string& needle) {
    const auto end = platform::mono_now() + 60s;
    while (err.text().find(needle) == std::string::npos) {
      if (platform::mono_now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  const std::string why = "Kestavion cannot prepare this user's installation: cannot use " +
                          (dir_.path() / "data-file" / "kvpackaged").string();
  EXPECT_TRUE(said(why)) << err.text();
  // "تعذّر بدء التشغيل | تعذّر على Kestavion تجهيز مجلد التثبيت": no language file (Arabic).
  ASSERT_TRUE(said("[splash] shown: \xD8\xAA\xD8\xB9\xD8\xB0\xD9\x91\xD8\xB1 \xD8\xA8\xD8\xAF\xD8\xA1 "
                   "\xD8\xA7\xD9\x84\xD8\xAA\xD8\xB4\xD8\xBA\xD9\x8A\xD9\x84 | \xD8\xAA\xD8\xB9\xD8\xB0\xD9\x91\xD8\xB1 "
                   "\xD8\xB9\xD9\x84\xD9\x89 Kestavion \xD8\xAA\xD8\xAC\xD9\x87\xD9\x8A\xD8\xB2"))
      << err.text();
  EXPECT_NE(err.text().find(why, err.text().find("[splash] shown: ")), std::string::npos)
      << "the page names the cause\n" << err.text();

  std::vector<std::string> ids;
  const auto end = platform::mono_now() + 30s;
  while (platform::mono_now() < end && (ids = lines_of(xwin({"owned", std::to_string(program->pid())}))).empty())
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ids.size(), 1u) << err.text();
  xwin({"close", ids[0]});
  auto code = program->wait_for(60s);
  ASSERT_TRUE(code && code->has_value()) << "the program did not end";
  EXPECT_EQ(**code, 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, PackagedStart, ::testing::Values(Backend::gtk, Backend::browser),
                         [](const auto& p) { return name_of(p.param); });

INSTANTIATE_TEST_SUITE_P(Backends, WindowLook, ::testing::Values(Backend::gtk, Backend::browser),
                         [](const auto& p) { return name_of(p.param); });

INSTANTIATE_TEST_SUITE_P(
    EveryFailedStartIsVisible, FailedStart,
    ::testing::Combine(::testing::Values(Backend::gtk, Backend::browser), ::testing::ValuesIn(kFaults)),
    [](const auto& p) { return name_of(std::get<0>(p.param)) + "_" + std::get<1>(p.param).name; });

// The desktop windows of this test program itself (WebKitGTK), as a paired
// main that serves the application; the main that took over is a pair watch
// of the test, the two on loopback ports instead of the LAN. Once it is
// heard, the application's window gives way to the splash window's fenced
// screen, PHP no longer answers, and closing that window ends with status 1.
TEST(StoodDownWindow, TheApplicationGivesWayToTheFencedScreenAndClosingExitsOne) {
  if (!have_display()) GTEST_SKIP() << "no display (run under run_with_display.sh)";
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  ScopedEnv lan("KESTAVION_DISABLE_LAN", "1");
  DemoRoot root;
  TempDir user_data("kv-stood-down-user");
  TempDir other_root("kv-stood-down-other");
  write_text(other_root / "tmp/kestavion_server.log", "");
  write_text(root.path() / "tmp/kestavion_lang", "en");
  ScopedEnv local("LOCALAPPDATA", user_data.path().c_str());
  prepare_install_tree(root.path());
  ASSERT_TRUE(store_pair_state(root.path(), PairState{kTestPairing, kTestPairKey, 1, std::nullopt}));
  const LoopbackPair pair;
  DesktopOptions options;
  options.data_directory = user_data / "webview";
  options.supervisor.pair_watch = pair.own_setup();

  auto windows = [] { return lines_of(xwin({"list"})); };
  auto wait_for = [](auto pred, std::chrono::seconds limit) {
    for (const auto end = platform::mono_now() + limit; platform::mono_now() < end;
         std::this_thread::sleep_for(100ms))
      if (pred()) return true;
    return false;
  };
  std::optional<PairWatchRunning> took_over;
  std::jthread watcher([&] {
    // The application in its window, the splash gone.
    const bool serving = wait_for([&] { return root.log().find("Ready at") != std::string::npos; }, 150s) &&
                         wait_for([&] { return windows().size() == 1; }, 60s);
    EXPECT_TRUE(serving) << root.log();
    const std::string php = read_text(root.path() / ".kestavion_port_php");
    const auto php_port = static_cast<std::uint16_t>(php.empty() ? 0 : std::stoi(php));
    EXPECT_TRUE(serving && http_ready(php_port, 20s));
    const std::size_t mark = root.log().size();
    took_over = pair.start_other(other_root.path(), 2);
    // The fenced screen on the page of the splash window, the main window gone.
    const bool shown = wait_for(
        [&] {
          return root.log().find("] [splash] shown: ", mark) != std::string::npos &&
                 root.log().find("Another till has taken over as the main till", mark) != std::string::npos;
        },
        120s);
    EXPECT_TRUE(shown) << root.log().substr(mark);
    EXPECT_TRUE(wait_for([&] { return windows().size() == 1 && !port_accepts_now(php_port, 500ms); }, 60s))
        << windows().size() << "\n" << root.log().substr(mark);
    EXPECT_NE(root.log().find("this till stopped serving", mark), std::string::npos);
    // It stays (the program does not end by itself); closing it ends the run.
    std::this_thread::sleep_for(2s);
    const auto left = windows();
    EXPECT_EQ(left.size(), 1u);
    for (const auto& id : left) xwin({"close", id});
  });
  const int status = run_desktop_windows(root.path(), read_splash_language(root.path()), options);
  watcher.join();
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(wait_for([&] { return root.own_processes().empty(); }, 10s));
}

}  // namespace
}  // namespace kv::test
