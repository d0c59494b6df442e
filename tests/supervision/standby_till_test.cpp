// A standby till's start on loopback: its pair watch and a main's send to
// each other's loopback port instead of broadcasting (nothing leaves the
// machine). The main is a real pair watch with a main's pair state; the
// servers are the test's stand-ins, since what is judged is what the
// standby starts and where its window goes.
#include "supervision/standby_till.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "database/pair_state.h"
#include "foundation/child_processes.h"
#include "foundation/ports_file.h"
#include "foundation/runtime_env.h"
#include "platform/net.h"
#include "platform/process.h"
#include "supervision/supervisor.h"
#include "support/stand_in_servers.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPairing = "0123456789abcdef0123456789abcdef";
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Everything the start-up shows, and a wait for what it is to show.
class RecordingView final : public StartupView {
 public:
  void report_attempt(bool) override {}
  void report_stage(std::string_view name) override { add(stages, std::string(name)); }
  void report_failure(const StartupFailure& f) override {
    std::lock_guard l(m);
    failures.push_back(f);
    cv.notify_all();
  }
  void report_ready(std::string_view) override {}
  std::expected<void, std::string> create_main_window(const std::string& address) override {
    add(windows, address);
    return {};
  }
  void main_moved(const std::string& address) override { add(moves, address); }
  // Waits (bounded generously) until `list` holds `value`.
  bool wait_for(std::vector<std::string> RecordingView::*list, const std::string& value) {
    std::unique_lock l(m);
    return cv.wait_for(l, 60s, [&] { return std::find((this->*list).begin(), (this->*list).end(), value) != (this->*list).end(); });
  }
  std::vector<std::string> get(std::vector<std::string> RecordingView::*list) {
    std::lock_guard l(m);
    return this->*list;
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> stages, windows, moves;
  std::vector<StartupFailure> failures;

 private:
  void add(std::vector<std::string>& list, std::string v) {
    std::lock_guard l(m);
    list.push_back(std::move(v));
    cv.notify_all();
  }
};

using test::Launched;
using test::stand_in_services;

class StandbyTill : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_bare_install(root.path());
    test::write_text(root / "kestavion.conf", "role = standby\n");
    test::write_text(other_root / "tmp/kestavion_server.log", "");
    options = pair.options(300ms);
    // The standby joined the main of generation `known`.
    ASSERT_TRUE(store_pair_state(root.path(), PairState{kPairing, kKey, 2, std::nullopt}));
  }
  void TearDown() override {
    if (owner) owner->stop();
    std::lock_guard g(launched->m);
    for (auto pid : launched->db) EXPECT_FALSE(platform::pid_alive(pid)) << "left running: " << pid;
  }

  // A main's pair watch, as its own start runs it.
  std::optional<PairWatchRunning> start_main(std::uint64_t generation, const char* key) {
    return pair.start_other_main(other_root.path(), PairState{kPairing, key, generation, std::nullopt}, 300ms);
  }

  void start() {
    auto opened = Supervisor::open(root.path(), stand_in_services(launched), options);
    ASSERT_TRUE(opened);
    owner = std::move(*opened);
    ASSERT_TRUE(owner->start(view));
  }
  bool followed(const std::string& place) { return launched->followed(place); }
  std::size_t php_starts() { return launched->php_starts(); }
  std::string log() { return test::read_text(root / "tmp/kestavion_server.log"); }

  test::TempDir root{"kv-standby"};
  test::TempDir other_root{"kv-standby-main"};
  test::LoopbackPair pair;
  std::shared_ptr<Launched> launched = std::make_shared<Launched>();
  SupervisorOptions options;
  RecordingView view;
  std::unique_ptr<Supervisor> owner;
};

TEST_F(StandbyTill, ShowsItsMainsApplicationWithoutAPhpOfItsOwnAndFollowsTheMainsMoves) {
  auto main = start_main(2, kKey);
  ASSERT_TRUE(main);
  start();
  ASSERT_EQ(owner->wait_startup_end(120s), StartupEnd::ready) << log();
  EXPECT_EQ(view.get(&RecordingView::windows), std::vector<std::string>{"http://127.0.0.3:8080/"});
  EXPECT_EQ(php_starts(), 0u) << "a standby started PHP over its read-only replica";
  const auto stages = view.get(&RecordingView::stages);
  EXPECT_NE(std::find(stages.begin(), stages.end(), std::string(stage::looking_for_main)), stages.end());
  EXPECT_EQ(std::find(stages.begin(), stages.end(), std::string(stage::php_starting)), stages.end());
  // Its last stage says what happened: no PHP was made ready.
  EXPECT_EQ(std::find(stages.begin(), stages.end(), std::string(stage::php_ready)), stages.end());
  EXPECT_EQ(stages.back(), std::string(stage::main_found));
  EXPECT_NE(log().find("Ready at http://127.0.0.3:8080/"), std::string::npos) << log();
  const auto ports = read_ports_file(root.path());
  ASSERT_TRUE(ports);
  const auto facts = parse_ports_file(*ports);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->php_port, 0) << "a standby's Ports file names a PHP of its own";
  EXPECT_TRUE(followed("127.0.0.3:3307"));
  // A second start names what runs, not a PHP port 0.
  auto second = Supervisor::open(root.path(), stand_in_services(launched), options);
  ASSERT_FALSE(second);
  EXPECT_EQ(already_running_message(second.error()), "Kestavion already runs for this installation (as a standby till).");

  // A new PHP port: the window follows, the replica stays.
  main->guard->set_ports(0, 8090);
  EXPECT_TRUE(view.wait_for(&RecordingView::moves, "http://127.0.0.3:8090/")) << log();
  // A new database port: the replica follows, the window stays.
  main->guard->set_ports(3310, 0);
  EXPECT_TRUE(followed("127.0.0.3:3310")) << log();
  EXPECT_EQ(view.get(&RecordingView::moves), std::vector<std::string>{"http://127.0.0.3:8090/"});
  EXPECT_EQ(php_starts(), 0u);
  EXPECT_EQ(log().find(kKey), std::string::npos) << "the pairing's key was logged";
}

struct NotTheMain {
  const char* name;
  std::uint64_t generation;  // 0: no main at all
  const char* key;
};
void PrintTo(const NotTheMain& c, std::ostream* os) { *os << c.name; }

class StandbyLooking : public StandbyTill, public ::testing::WithParamInterface<NotTheMain> {};

TEST_P(StandbyLooking, KeepsLookingWithoutServingUntilItsMainIsHeard) {
  std::optional<PairWatchRunning> other;
  if (GetParam().generation != 0) other = start_main(GetParam().generation, GetParam().key);
  start();
  ASSERT_TRUE(view.wait_for(&RecordingView::stages, std::string(stage::looking_for_main)));
  // Beacons that are not its main's go by; it still looks.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(owner->startup_end()) << log();
  EXPECT_TRUE(view.get(&RecordingView::windows).empty());
  EXPECT_EQ(php_starts(), 0u);
  // Its main, once heard, ends the looking.
  other.reset();
  auto main = start_main(2, kKey);
  ASSERT_TRUE(main);
  EXPECT_TRUE(view.wait_for(&RecordingView::windows, "http://127.0.0.3:8080/")) << log();
  EXPECT_EQ(owner->wait_startup_end(60s), StartupEnd::ready);
  EXPECT_EQ(php_starts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Others, StandbyLooking,
                         ::testing::Values(NotTheMain{"NoMainAtAll", 0, kKey},
                                           NotTheMain{"AMainWithoutThePairingsKey", 2, kOtherKey},
                                           NotTheMain{"TheMainThatStoodDown", 1, kKey}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(StandbyTill, WithLanExposureOffSaysAStandbyNeedsTheLan) {
  // Its beacons would go to the LAN: nothing here is injected.
  options.pair_watch = {};
  test::write_text(root / "tmp/kestavion_lan_disabled", "");
  if (lan_enabled(root.path())) GTEST_SKIP() << "KESTAVION_ENABLE_LAN is set";
  start();
  EXPECT_EQ(owner->wait_startup_end(120s), StartupEnd::standby_failed) << log();
  {
    std::lock_guard l(view.m);
    ASSERT_EQ(view.failures.size(), 1u);
    EXPECT_EQ(view.failures[0].kind, FailureKind::standby_needs_lan);
    EXPECT_NE(view.failures[0].message.find("A standby till needs the LAN"), std::string::npos);
  }
  EXPECT_FALSE(retry_can_help(FailureKind::standby_needs_lan));
  EXPECT_EQ(php_starts(), 0u);
  EXPECT_TRUE(view.get(&RecordingView::windows).empty());
}

}  // namespace
}  // namespace kv
