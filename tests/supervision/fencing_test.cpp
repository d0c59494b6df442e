// Fencing of a former main on loopback: the supervisor's pair watch and the
// other till's send to each other's loopback port instead of broadcasting
// (nothing leaves the machine). The other till is a real pair watch with the
// pair state a promotion leaves; the servers are the test's stand-ins, since
// what is judged is whether PHP is started at all.
#include "supervision/fencing.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "database/pair_state.h"
#include "foundation/child_processes.h"
#include "foundation/wake_wait.h"
#include "platform/net.h"
#include "platform/process.h"
#include "shell/splash_view.h"
#include "supervision/supervisor.h"
#include "support/loopback_pair.h"
#include "support/stand_in_servers.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPairing = test::kTestPairing;
constexpr const char* kKey = test::kTestPairKey;
constexpr const char* kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

class RecordingView final : public SplashView {
 public:
  void eval_in_splash(std::string) override {}
  std::expected<void, std::string> create_main_window(const std::string&) override { return {}; }
  void report_stood_down(const StartupFailure& f) override {
    {
      std::lock_guard l(m);
      stood_down.push_back(f);
    }
    SplashView::report_stood_down(f);
  }
  void report_failure(const StartupFailure& f) override {
    {
      std::lock_guard l(m);
      failures.push_back(f);
    }
    SplashView::report_failure(f);
  }
  std::mutex m;
  std::vector<StartupFailure> failures;
  std::vector<StartupFailure> stood_down;
};

using test::free_tcp_port;
using test::Launched;
using test::stand_in_services;

struct OtherTill {
  const char* name;
  std::uint64_t generation;  // of the other main
  const char* key;
  bool fences;
};
void PrintTo(const OtherTill& c, std::ostream* os) { *os << c.name; }

class FencingBase : public ::testing::Test {
 protected:
  // `listen_long`: the first listen ends only when a main that took over is
  // heard; otherwise it is waited out and the till serves.
  void prepare(bool listen_long) {
    test::write_bare_install(root.path());
    test::write_text(root / ".kestavion_port_php", std::to_string(free_tcp_port()));
    test::write_text(other_root / "tmp/kestavion_server.log", "");
    options = pair.options(500ms);
    // Ends at once when a main that took over is heard; the cases that serve
    // wait it out.
    options.pair_watch.first_listen = listen_long ? 60s : 3s;
    // This till paired first: generation 1.
    ASSERT_TRUE(store_pair_state(root.path(), PairState{kPairing, kKey, 1, std::nullopt}));
  }
  void TearDown() override {
    if (owner) owner->stop();
    std::lock_guard g(launched->m);
    for (auto pid : launched->db) EXPECT_FALSE(platform::pid_alive(pid)) << "left running: " << pid;
    for (auto pid : launched->php) EXPECT_FALSE(platform::pid_alive(pid)) << "left running: " << pid;
  }

  // The other till's pair watch, as its own start would run it.
  std::optional<PairWatchRunning> start_other(std::uint64_t generation, const char* key) {
    return pair.start_other_main(other_root.path(), PairState{kPairing, key, generation, std::nullopt}, 500ms);
  }

  StartupEnd run_start() {
    auto opened = Supervisor::open(root.path(), stand_in_services(launched), options);
    EXPECT_TRUE(opened);
    if (!opened) return StartupEnd::thread_failed;
    owner = std::move(*opened);
    EXPECT_TRUE(owner->start(view));
    const auto end = owner->wait_startup_end(120s);
    return end.value_or(StartupEnd::cancelled);
  }
  std::size_t php_starts() { return launched->php_starts(); }
  std::string log() { return test::read_text(root / "tmp/kestavion_server.log"); }

  test::TempDir root{"kv-fence"};
  test::TempDir other_root{"kv-fence-other"};
  test::LoopbackPair pair;
  std::shared_ptr<Launched> launched = std::make_shared<Launched>();
  SupervisorOptions options;
  RecordingView view;
  std::unique_ptr<Supervisor> owner;
};

class Fencing : public FencingBase, public ::testing::WithParamInterface<OtherTill> {
 protected:
  void SetUp() override { prepare(GetParam().fences); }
};

TEST_P(Fencing, AFormerMainServesOnlyWhileNoMainOfItsPairingTookOver) {
  const OtherTill& c = GetParam();
  auto other = start_other(c.generation, c.key);
  ASSERT_TRUE(other);
  const StartupEnd end = run_start();
  const auto state = load_pair_state(root.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(log().find(kKey), std::string::npos) << "the pairing's key was logged";
  if (!c.fences) {
    EXPECT_EQ(end, StartupEnd::ready) << log();
    EXPECT_EQ(php_starts(), 1u);
    EXPECT_FALSE(state->fenced);
    EXPECT_FALSE(other->guard->fenced()) << "a standby-less main fenced by its former main";
    return;
  }
  EXPECT_EQ(end, StartupEnd::fenced) << log();
  EXPECT_EQ(php_starts(), 0u) << "PHP started on a fenced main";
  ASSERT_TRUE(state->fenced);
  EXPECT_EQ(*state->fenced, (kv::Fencing{c.generation, "127.0.0.3"}));
  {
    std::lock_guard l(view.m);
    ASSERT_EQ(view.failures.size(), 1u);
    EXPECT_EQ(view.failures[0].kind, FailureKind::fenced);
    EXPECT_EQ(view.failures[0].message, fenced_message(*state->fenced));
  }
  EXPECT_NE(fenced_message(*state->fenced).find("till at 127.0.0.3"), std::string::npos);
  EXPECT_NE(fenced_message(*state->fenced).find("--pair-standby"), std::string::npos);
  EXPECT_NE(fenced_message(*state->fenced).find("--join FILE"), std::string::npos);
  EXPECT_NE(log().find("FENCED: The till at 127.0.0.3"), std::string::npos) << log();

  // It stays fenced with the other till gone, at once, before any listening.
  other.reset();
  owner->stop();
  owner.reset();
  options.pair_watch.first_listen = 1h;
  EXPECT_EQ(run_start(), StartupEnd::fenced) << log();
  EXPECT_EQ(php_starts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Others, Fencing,
    ::testing::Values(OtherTill{"APromotedStandbyOfTheNextGeneration", 2, kKey, true},
                      OtherTill{"AMainSeveralGenerationsOn", 5, kKey, true},
                      // A copied installation: told in the log, but nothing tells which one the shop uses.
                      OtherTill{"AMainOfTheSameGeneration", 1, kKey, false},
                      // Not of this pairing: nobody without its key makes a main stand down.
                      OtherTill{"AHigherGenerationWithoutThePairingsKey", 9, kOtherKey, false}),
    [](const auto& p) { return std::string(p.param.name); });

// A main that serves and then hears the main that took over: PHP stops (the
// monitor, which would start it again, ends first), the database stays up,
// the view is told, and the start counts as fenced from then on.
class FencingWhileServing : public FencingBase {
 protected:
  void SetUp() override {
    prepare(false);
    options.health.initial_delay = 0ms;
    options.health.cycle = 100ms;
  }
};

TEST_F(FencingWhileServing, AServingMainStopsServingWhenAMainTookOver) {
  ASSERT_EQ(run_start(), StartupEnd::ready) << log();
  const std::uint16_t php_port = static_cast<std::uint16_t>(std::stoi(test::read_text(root / ".kestavion_port_php")));
  ASSERT_TRUE(port_accepts_now(php_port, 2000ms));
  auto other = start_other(2, kKey);
  ASSERT_TRUE(other);
  std::optional<StartupEnd> end;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    end = owner->startup_end();
    if (end == StartupEnd::fenced) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(end, StartupEnd::fenced) << log();
  EXPECT_TRUE(startup_failed(*end));
  {
    std::lock_guard g(launched->m);
    ASSERT_EQ(launched->php.size(), 1u) << "PHP was started again after the till stood down";
    EXPECT_FALSE(platform::pid_alive(launched->php[0]));
    ASSERT_EQ(launched->db.size(), 1u);
    EXPECT_TRUE(platform::pid_alive(launched->db[0])) << "the database stays up until the ordered stop";
  }
  EXPECT_FALSE(port_accepts_now(php_port, 2000ms));
  EXPECT_FALSE(std::filesystem::exists(root / ".kestavion_ports"));
  {
    std::lock_guard l(view.m);
    EXPECT_TRUE(view.failures.size() == 1u && view.failures[0].kind == FailureKind::fenced);
    ASSERT_EQ(view.stood_down.size(), 1u);
    EXPECT_EQ(view.stood_down[0].kind, FailureKind::fenced);
    EXPECT_EQ(view.stood_down[0].message, fenced_message(kv::Fencing{2, "127.0.0.3"}));
  }
  // The splash page, brought back, shows the fenced screen without Retry.
  const SplashState shown = view.splash_state();
  ASSERT_TRUE(shown.failure);
  EXPECT_EQ(shown.failure->kind, FailureKind::fenced);
  EXPECT_FALSE(shown.failure->can_retry);
  const std::string text = log();
  auto count = [&](const std::string& part) { return test::occurrences(text, part); };
  EXPECT_EQ(count("[pairing] FENCED: The till at 127.0.0.3"), 1u) << text;
  EXPECT_EQ(count("this till stopped serving"), 1u) << text;
  EXPECT_EQ(count("PHP down"), 0u) << text;
  const auto state = load_pair_state(root.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->fenced, (kv::Fencing{2, "127.0.0.3"}));
}

}  // namespace
}  // namespace kv
