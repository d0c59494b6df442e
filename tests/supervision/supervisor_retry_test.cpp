// Retry after a failed start: the supervisor stops what the failed attempt
// started and runs the start-up again on the same installation.
#include <gtest/gtest.h>

#include <thread>

#include <mutex>

#include "foundation/child_processes.h"
#include "platform/net.h"
#include "platform/process.h"
#include "shell/splash_view.h"
#include "supervision/supervisor.h"
#include "support/scripted_services.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Keeps what the supervisor reports so the test can compare it afterwards. The overrides and the
// test's own checks both hold m around the lists, so a report made on another thread cannot race
// with a check.
class RecordingView final : public SplashView {
 public:
  void eval_in_splash(std::string) override {}
  std::expected<void, std::string> create_main_window(const std::string& address) override {
    std::lock_guard l(m);
    windows.push_back(address);
    return {};
  }
  // The base class runs first because the number stored here is read back from splash_state(),
  // which has to describe the new attempt by then. One failed start and one retry leave 1, 2 in
  // the list.
  void report_attempt(bool first) override {
    SplashView::report_attempt(first);
    std::lock_guard l(m);
    attempts.push_back(splash_state().attempt);
  }
  // The inner block releases m before the base class is called, so whatever the base does with the
  // failure runs without this lock.
  void report_failure(const StartupFailure& f) override {
    {
      std::lock_guard l(m);
      failures.push_back(f.kind);
    }
    SplashView::report_failure(f);
  }
  std::mutex m;
  std::vector<int> attempts;
  std::vector<FailureKind> failures;
  std::vector<std::string> windows;
};

std::uint16_t free_port() { return *platform::probe_listen_loopback(0); }

// Shared by the fixture and both service callbacks through a shared_ptr, so it lives as long as
// any of them. The test flips php_broken under m between two attempts; the pid lists grow over all
// attempts and are checked in TearDown.
struct Scripted {
  std::mutex m;
  std::vector<std::uint32_t> db_pids;
  std::vector<std::uint32_t> php_pids;
  bool php_broken = true;  // the fault: PHP does not start
};

std::unique_ptr<Services> scripted_services(std::shared_ptr<Scripted> s) {
  auto services = std::make_unique<test::ScriptedServices>();
  // Starts a child that listens on a fresh port for each attempt. Its pid is noted before the
  // process is handed over, because the test has no other hold on it later.
  services->database = [s](const Installation&, std::stop_token) -> std::expected<RunningDatabase, DatabaseStartError> {
    const std::uint16_t port = free_port();
    auto c = spawn_hidden(KV_TEST_CHILD, {"listen:" + std::to_string(port) + ":0"});
    if (!c) return std::unexpected(DatabaseStartError{});
    std::lock_guard l(s->m);
    s->db_pids.push_back(c->pid());
    return RunningDatabase{std::move(*c), port};
  };
  services->php = [s](const Installation&, std::uint16_t php, std::uint16_t, std::stop_token)
      -> std::expected<platform::Process, PhpStartError> {
    // The lock covers the flag, the spawn and the pid entry together. While php_broken is set no
    // child is started, so a failed attempt leaves a database process but no PHP process.
    std::lock_guard l(s->m);
    if (s->php_broken) return std::unexpected(test::php_failure("PHP failed to start after 5 attempts"));
    auto c = spawn_hidden(KV_TEST_CHILD, {"http:" + std::to_string(php) + ":200"});
    if (!c) return std::unexpected(test::php_failure(c.error()));
    s->php_pids.push_back(c->pid());
    return std::move(*c);
  };
  return services;
}

class SupervisorRetry : public ::testing::Test {
 protected:
  // Lays out a minimal installation. The program files can be empty because the scripted services
  // launch KV_TEST_CHILD in their place.
  void SetUp() override {
    test::write_text(layout::mariadb_bin(root.path()) / mariadb_tool_names(ToolKind::server).first, "");
    test::write_text(layout::php_program(root.path()), "");
    test::write_text(root / "app/public/index.php", "<?php\n");
    test::write_text(root / ".kestavion_port_php", std::to_string(free_port()));
    options.timings.php_listen = 2s;
    options.timings.readiness = 2s;
    options.timings.http.pause = 20ms;
    options.health.initial_delay = 1h;  // no recovery while the test looks
    options.cleanup.gone_wait = 200ms;
    options.backup.interval = 0s;  // no automatic backups of the scripted database
  }
  // The owner is stopped before the pids are checked, since its children may run until then. It is
  // null when open() failed, and the lists are then empty.
  void TearDown() override {
    if (owner) owner->stop();
    std::lock_guard l(scripted->m);
    for (auto pid : scripted->db_pids) EXPECT_FALSE(platform::pid_alive(pid)) << "left running: " << pid;
    for (auto pid : scripted->php_pids) EXPECT_FALSE(platform::pid_alive(pid)) << "left running: " << pid;
  }

  test::TempDir root{"kv-retry"};
  std::shared_ptr<Scripted> scripted = std::make_shared<Scripted>();
  SupervisorOptions options;
  RecordingView view;
  // Declared last and therefore destroyed first, while the view passed to start() and the folder
  // under root still exist.
  std::unique_ptr<Supervisor> owner;
};

TEST_F(SupervisorRetry, AFixedFaultAndRetryReachReadyWithNothingOfTheFailedAttemptLeft) {
  auto opened = Supervisor::open(root.path(), scripted_services(scripted), options);
  ASSERT_TRUE(opened);
  owner = std::move(*opened);
  ASSERT_TRUE(owner->start(view));
  ASSERT_EQ(owner->wait_startup_end(30s), StartupEnd::php_failed);
  std::uint32_t first_db = 0;
  {
    // The lock must end with this block. The scripted services take the same mutex, so holding it
    // past retry() would block the new attempt until wait_startup_end gave up.
    std::lock_guard l(scripted->m);
    ASSERT_EQ(scripted->db_pids.size(), 1u);
    first_db = scripted->db_pids[0];
    scripted->php_broken = false;  // the fault is mended while the error shows
  }
  // The failed attempt's database still runs, recorded for the stop.
  EXPECT_TRUE(platform::pid_alive(first_db));

  ASSERT_TRUE(owner->retry());
  EXPECT_FALSE(owner->retry()) << "a retry while the new attempt runs";
  ASSERT_EQ(owner->wait_startup_end(30s), StartupEnd::ready);
  EXPECT_EQ(owner->attempts(), 2);
  EXPECT_FALSE(platform::pid_alive(first_db)) << "the first attempt's database was not stopped";
  {
    std::lock_guard l(view.m);
    // The view saw both attempts but one failure and one window, as the failed attempt ended
    // before a window was opened.
    EXPECT_EQ(view.attempts, (std::vector<int>{1, 2}));
    EXPECT_EQ(view.failures, std::vector<FailureKind>{FailureKind::php_failed});
    EXPECT_EQ(view.windows.size(), 1u);
  }
  EXPECT_TRUE(view.splash_state().stages.size() >= 3u);
  EXPECT_FALSE(view.splash_state().failure);
  // Read again for a moment: under Wine a read may miss lines that other
  // threads' appends are moving past.
  bool retry_logged = false;
  // Up to 50 reads with 100 ms between them, so a missing line fails the test after about 5
  // seconds.
  for (int i = 0; i < 50 && !retry_logged; ++i) {
    retry_logged = test::read_text(root / "tmp/kestavion_server.log").find("] Retry requested") != std::string::npos;
    if (!retry_logged) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(retry_logged) << test::read_text(root / "tmp/kestavion_server.log");
  // Nothing to retry once ready.
  EXPECT_FALSE(owner->retry());
}

TEST_F(SupervisorRetry, NoRetryBeforeTheStartEndedOrAfterAStopWasAsked) {
  auto opened = Supervisor::open(root.path(), scripted_services(scripted), options);
  ASSERT_TRUE(opened);
  owner = std::move(*opened);
  EXPECT_FALSE(owner->retry()) << "nothing started yet";
  ASSERT_TRUE(owner->start(view));
  ASSERT_EQ(owner->wait_startup_end(30s), StartupEnd::php_failed);
  // Asks for the stop without calling stop() yet, so the refusal below is tested from the request
  // onwards. The attempt count of 1 at the end shows that refused retries are not counted.
  owner->request_stop();
  EXPECT_FALSE(owner->retry());
  owner->stop();
  EXPECT_EQ(owner->attempts(), 1);
}

}  // namespace
}  // namespace kv
