// Fencing of a former main on loopback: the supervisor's pair watch and the
// other till's send to each other's loopback port instead of broadcasting
// (nothing leaves the machine). The other till is a real pair watch with the
// pair state a promotion leaves; the servers are the test's stand-ins, since
// what is judged is whether PHP is started at all.
#include "supervision/fencing.h"

#include <gtest/gtest.h>

#include <mutex>

#include "database/pair_state.h"
#include "foundation/child_processes.h"
#include "platform/net.h"
#include "platform/process.h"
#include "shell/splash_view.h"
#include "supervision/supervisor.h"
#include "support/stand_in_servers.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPairing = "0123456789abcdef0123456789abcdef";
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

class RecordingView final : public SplashView {
 public:
  void eval_in_splash(std::string) override {}
  std::expected<void, std::string> create_main_window(const std::string&) override { return {}; }
  void report_failure(const StartupFailure& f) override {
    {
      std::lock_guard l(m);
      failures.push_back(f);
    }
    SplashView::report_failure(f);
  }
  std::mutex m;
  std::vector<StartupFailure> failures;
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

class Fencing : public ::testing::TestWithParam<OtherTill> {
 protected:
  void SetUp() override {
    test::write_bare_install(root.path());
    test::write_text(root / ".kestavion_port_php", std::to_string(free_tcp_port()));
    test::write_text(other_root / "tmp/kestavion_server.log", "");
    options = pair.options(500ms);
    // Ends at once when a main that took over is heard; the cases that serve
    // wait it out.
    options.pair_watch.first_listen = GetParam().fences ? 60s : 3s;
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

}  // namespace
}  // namespace kv
