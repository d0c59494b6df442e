#include <gtest/gtest.h>

#include <thread>

#include "foundation/child_processes.h"
#include "foundation/wake_wait.h"
#include "platform/net.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Far longer than any test may take: a wait that lasts it has missed its sign.
constexpr auto kForever = 120s;

std::uint16_t unserved_port() { return *platform::probe_listen_loopback(0); }

// A helper child that is ended with its owner.
struct Running {
  explicit Running(std::vector<std::string> args) : child(*spawn_hidden(KV_TEST_CHILD, args)) {}
  ~Running() {
    (void)child.kill();
    (void)child.wait();
  }
  platform::Process child;
};

// Each case sets up one sign that holds (or comes true soon) and keeps what
// makes it hold alive for the length of the wait.
struct SignCase {
  const char* name;
  std::function<WakeSigns(test::TempDir&, std::vector<std::shared_ptr<void>>&)> arm;
};
void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

class SignEndsTheWait : public ::testing::TestWithParam<SignCase> {};

TEST_P(SignEndsTheWait, LongBeforeTheDeadline) {
  test::TempDir dir;
  std::vector<std::shared_ptr<void>> keep;
  const WakeSigns signs = GetParam().arm(dir, keep);
  EXPECT_EQ(wait_for_sign(signs, kForever), Wake::sign);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignEndsTheWait,
    ::testing::Values(
        SignCase{"port_accepts_at_once",
                 [](test::TempDir&, std::vector<std::shared_ptr<void>>& keep) {
                   auto l = std::make_shared<platform::TcpListener>(
                       *platform::TcpListener::bind({platform::Ipv4::loopback(), 0}));
                   keep.push_back(l);
                   WakeSigns s;
                   s.port_accepts = l->port();
                   return s;
                 }},
        SignCase{"port_accepts_later",
                 [](test::TempDir&, std::vector<std::shared_ptr<void>>& keep) {
                   const std::uint16_t port = unserved_port();
                   keep.push_back(std::make_shared<Running>(
                       std::vector<std::string>{"listen:" + std::to_string(port) + ":300"}));
                   WakeSigns s;
                   s.port_accepts = port;
                   return s;
                 }},
        SignCase{"port_refuses",
                 [](test::TempDir&, std::vector<std::shared_ptr<void>>&) {
                   WakeSigns s;
                   s.port_refuses = unserved_port();
                   return s;
                 }},
        SignCase{"file_appears_later",
                 [](test::TempDir& dir, std::vector<std::shared_ptr<void>>& keep) {
                   const Path file = dir / "late.sock";
                   keep.push_back(std::make_shared<std::jthread>([file] {
                     std::this_thread::sleep_for(200ms);
                     test::write_text(file, "");
                   }));
                   WakeSigns s;
                   s.path_appears = file;
                   return s;
                 }},
        SignCase{"one_of_two_children_ends_later",
                 [](test::TempDir&, std::vector<std::shared_ptr<void>>& keep) {
                   auto quick = std::make_shared<Running>(std::vector<std::string>{"sleep:200"});
                   auto slow = std::make_shared<Running>(std::vector<std::string>{"sleep:600000"});
                   keep.push_back(quick);
                   keep.push_back(slow);
                   WakeSigns s;
                   s.child_exits = {&slow->child, &quick->child};
                   return s;
                 }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(WaitForSign, WithoutASignItLastsTheWholePause) {
  WakeSigns none_hold;
  none_hold.port_accepts = unserved_port();
  const auto t0 = platform::mono_now();
  EXPECT_EQ(wait_for_sign(none_hold, 150ms), Wake::deadline);
  EXPECT_GE(platform::mono_now() - t0, 150ms);
  // No sign at all: a plain pause.
  EXPECT_EQ(wait_for_sign({}, 50ms), Wake::deadline);
}

TEST(WaitForSign, StopRequestEndsIt) {
  std::stop_source stop;
  WakeSigns none_hold;
  none_hold.port_accepts = unserved_port();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  EXPECT_EQ(wait_for_sign(none_hold, kForever, stop.get_token()), Wake::stopped);
  EXPECT_EQ(wait_for_sign({}, kForever, stop.get_token()), Wake::stopped);
}

// After a failed check, a port that begins to accept is news; one that
// already accepted is not, and the whole pause is waited.
TEST(PortWatch, OnlyAPortThatBeginsToAcceptEndsThePauseEarly) {
  const std::uint16_t port = unserved_port();
  PortWatch watch(port);
  {
    Running server({"listen:" + std::to_string(port) + ":200"});
    EXPECT_EQ(watch.pause(kForever, {}), Wake::sign);

    // Still accepting: nothing new, the pause bounds the gap.
    const auto t0 = platform::mono_now();
    EXPECT_EQ(watch.pause(150ms, {}), Wake::deadline);
    EXPECT_GE(platform::mono_now() - t0, 150ms);
  }
  // A check that finds the port refusing again has it watched anew.
  watch.saw_refusing();
  Running again({"listen:" + std::to_string(port) + ":200"});
  EXPECT_EQ(watch.pause(kForever, {}), Wake::sign);
}

TEST(PortWatch, AcceptingPortSeenByTheFirstLookEndsThePauseOnce) {
  auto l = platform::TcpListener::bind({platform::Ipv4::loopback(), 0});
  ASSERT_TRUE(l);
  PortWatch watch(l->port());
  EXPECT_EQ(watch.pause(kForever, {}), Wake::sign);  // began to accept since the (failed) check
  EXPECT_EQ(watch.pause(50ms, {}), Wake::deadline);

  PortWatch told(l->port());
  told.saw_accepting();  // the check itself got through
  EXPECT_EQ(told.pause(50ms, {}), Wake::deadline);
}

// With the server's process given, an ended server needs no settling pause:
// a wait whose pauses would each take two minutes is over at once.
TEST(PortClosedWait, EndedServerEndsTheSettlingPause) {
  const std::uint16_t port = unserved_port();
  Running server({"listen:" + std::to_string(port) + ":0"});
  ASSERT_TRUE(wait_for_port(port, 20s));
  // Killed by its pid: the Process record is the waiting thread's alone.
  std::jthread killer([pid = server.child.pid()] {
    std::this_thread::sleep_for(200ms);
    (void)platform::kill_pid(pid);
  });
  ProbeTimings t;
  t.closed_still_open_pause = kForever;
  t.closed_done_pause = kForever;
  const auto t0 = platform::mono_now();
  EXPECT_TRUE(wait_for_port_closed(port, 20s, t, {}, &server.child));
  EXPECT_LT(platform::mono_now() - t0, kForever / 2);
}

// The port wait checks as soon as the port accepts, whatever its pause.
TEST(PortOpenWait, ChecksAsSoonAsThePortAccepts) {
  const std::uint16_t port = unserved_port();
  Running server({"listen:" + std::to_string(port) + ":300"});
  ProbeTimings t;
  t.open_pause = kForever;  // one pause would outlast the budget
  EXPECT_TRUE(wait_for_port(port, 20s, t));
}

}  // namespace
}  // namespace kv
