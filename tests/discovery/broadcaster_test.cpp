// The broadcaster loop on loopback: its "broadcasts" go to a loopback sink
// socket, its queries come from loopback clients. Nothing leaves the machine.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/broadcaster.h"
#include "platform/net.h"
#include "support/os_support.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using platform::Endpoint;
using platform::Ipv4;
using platform::UdpSocket;

const Announcement kAnnouncement{"Till \"3\"", "c767e5ba10693bf7", "1.1.0", 8123};

Ipv4 ip(const char* text) { return *platform::parse_ipv4(text); }

UdpSocket loopback_socket(const char* addr = "127.0.0.1") {
  auto s = UdpSocket::bind({ip(addr), 0});
  EXPECT_TRUE(s) << (s ? std::string() : platform::net_error_text(s.error()));
  if (!s) return {};
  EXPECT_TRUE(s->set_recv_timeout(10s));
  return std::move(*s);
}

// The next datagram within the socket's timeout, or nothing.
std::optional<std::string> receive(UdpSocket& s) {
  std::array<char, 512> buf{};
  auto got = s.recv_from(buf.data(), buf.size());
  if (!got) return std::nullopt;
  return std::string(buf.data(), got->size);
}

// A datagram already waiting, without waiting for one.
std::optional<std::string> pending(UdpSocket& s) {
  EXPECT_TRUE(s.set_recv_timeout(1ms));
  auto r = receive(s);
  EXPECT_TRUE(s.set_recv_timeout(10s));
  return r;
}

// A monotonic clock that moves only when told.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<platform::MonoClock::time_point()> fn() const {
    return [ms = ms] { return platform::MonoClock::time_point{} + 1000h + std::chrono::milliseconds(ms->load()); };
  }
  void advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

// Runs the broadcaster on its own thread for the length of a test.
class Responder {
 public:
  Responder(DiscoveryOptions options, Announcement a = kAnnouncement) {
    options.stop = stop_.get_token();
    auto ready = std::make_shared<std::promise<Endpoint>>();
    auto ready_future = ready->get_future();
    options.on_ready = [ready](Endpoint e) { ready->set_value(e); };
    thread_ = std::thread([a = std::move(a), options = std::move(options)]() mutable {
      (void)run_discovery(a, std::move(options));
    });
    if (ready_future.wait_for(20s) == std::future_status::ready) at_ = ready_future.get();
  }
  ~Responder() {
    stop_.request_stop();
    thread_.join();
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Where queries go; port 0 when the responder did not start.
  Endpoint at() const { return at_; }

 private:
  std::stop_source stop_;
  std::thread thread_;
  Endpoint at_{};
};

// Loopback options: bound to 127.0.0.1 on a free port, announcing to `sink`,
// with the address lookup and the interface list injected.
DiscoveryOptions loopback_options(const UdpSocket& sink, std::function<std::optional<std::string>()> lookup) {
  DiscoveryOptions o;
  o.bind_address = Ipv4::loopback();
  o.port = 0;
  o.broadcast_to = *sink.local_endpoint();
  o.recv_timeout = 20ms;
  o.lookup_address = std::move(lookup);
  o.list_interfaces = [] {
    return std::vector<platform::Ipv4Interface>{{"lo", Ipv4::loopback(), ip("255.0.0.0"), true, true}};
  };
  return o;
}

auto fixed_address(const char* addr) {
  return [addr]() -> std::optional<std::string> { return std::string(addr); };
}

// Sends a query and waits for its answer.
std::optional<std::string> ask(UdpSocket& client, Endpoint to) {
  EXPECT_TRUE(client.send_to(to, kDiscoveryQuery));
  return receive(client);
}

TEST(DiscoveryBroadcaster, AnswersTheExactQueryByUnicastOnly) {
  UdpSocket sink = loopback_socket();
  Responder r(loopback_options(sink, fixed_address("10.1.2.3")));
  ASSERT_NE(r.at().port, 0);
  const std::string expected = discovery_datagram(kAnnouncement, "10.1.2.3");

  // The first pass announces at once.
  EXPECT_EQ(receive(sink), expected);

  UdpSocket client = loopback_socket();
  ASSERT_TRUE(client.send_to(r.at(), "kv_discover_1"));
  ASSERT_TRUE(client.send_to(r.at(), "KV_DISCOVER_1\n"));
  ASSERT_TRUE(client.send_to(r.at(), "KV_DISCOVER_"));
  ASSERT_TRUE(client.send_to(r.at(), expected));  // another server's announcement
  ASSERT_TRUE(client.send_to(r.at(), kDiscoveryQuery));
  // Datagrams are handled in order, so an answer to any of the first four
  // would arrive before the answer to the real query.
  EXPECT_EQ(receive(client), expected);
  EXPECT_EQ(pending(client), std::nullopt);
  EXPECT_EQ(pending(sink), std::nullopt);  // the answer went to the asker only
}

TEST(DiscoveryBroadcaster, BroadcastTimerAndAddressRefresh) {
  ManualClock clock;
  UdpSocket sink = loopback_socket();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto lookup = [calls]() -> std::optional<std::string> {
    int n = ++*calls;
    if (n == 2) return std::string("10.0.0.7");
    return std::nullopt;  // none at start, none again after the second lookup
  };
  DiscoveryOptions o = loopback_options(sink, lookup);
  o.now = clock.fn();
  ASSERT_EQ(o.broadcast_interval, 3s);
  ASSERT_EQ(o.lookup_interval, 30s);
  Responder r(o);
  ASSERT_NE(r.at().port, 0);
  UdpSocket client = loopback_socket();

  // After two answered queries the loop has certainly run one full pass
  // (timers included) with the clock as it was before the first query.
  auto settle = [&] {
    ASSERT_TRUE(ask(client, r.at()));
    ASSERT_TRUE(ask(client, r.at()));
  };

  EXPECT_EQ(receive(sink), discovery_datagram(kAnnouncement, "0.0.0.0"));
  clock.advance(2999ms);
  settle();
  EXPECT_EQ(pending(sink), std::nullopt);
  clock.advance(1ms);  // 3 s since the first broadcast
  EXPECT_EQ(receive(sink), discovery_datagram(kAnnouncement, "0.0.0.0"));
  EXPECT_EQ(calls->load(), 1);

  clock.advance(26999ms);
  EXPECT_EQ(receive(sink), discovery_datagram(kAnnouncement, "0.0.0.0"));
  clock.advance(1ms);  // 30 s since the first lookup; only 1 ms since the last broadcast
  settle();
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(pending(sink), std::nullopt);
  // Answers carry the new address at once.
  EXPECT_EQ(ask(client, r.at()), discovery_datagram(kAnnouncement, "10.0.0.7"));
  clock.advance(3000ms);
  EXPECT_EQ(receive(sink), discovery_datagram(kAnnouncement, "10.0.0.7"));

  clock.advance(30000ms);  // the lookup finds nothing: the address stays
  EXPECT_EQ(receive(sink), discovery_datagram(kAnnouncement, "10.0.0.7"));
  settle();
  EXPECT_EQ(calls->load(), 3);
  EXPECT_EQ(pending(sink), std::nullopt);
}

TEST(DiscoveryBroadcaster, QueryFloodIsAnsweredAtTheBoundedRate) {
  // Under Wine a socket bound to 127.0.0.x is bound to every address and its
  // datagrams carry 127.0.0.1 as their sender: loopback senders cannot be
  // told apart there.
  if (test::running_under_wine()) GTEST_SKIP() << "Wine gives every loopback sender the address 127.0.0.1";
  ManualClock clock;  // stands still: every query falls into the same second
  UdpSocket sink = loopback_socket();
  DiscoveryOptions o = loopback_options(sink, fixed_address("10.1.2.3"));
  o.now = clock.fn();
  Responder r(o);
  ASSERT_NE(r.at().port, 0);
  auto answers = [](UdpSocket& s, int n) {
    for (int a = 0; a < n; ++a) ASSERT_TRUE(receive(s)) << "answer " << a;
  };

  // One sender floods: ten answers. Queries are handled in order, so once
  // another sender's query is answered the flood's rest has been refused.
  UdpSocket flood = loopback_socket("127.0.0.2");
  for (int q = 0; q < 25; ++q) ASSERT_TRUE(flood.send_to(r.at(), kDiscoveryQuery));
  answers(flood, 10);
  UdpSocket marker = loopback_socket("127.0.0.3");
  EXPECT_TRUE(ask(marker, r.at()));
  EXPECT_EQ(pending(flood), std::nullopt);

  // 89 more answers fill the hundred: eight senders get ten each, a ninth
  // gets nine of its twelve, and the next sender none.
  std::vector<UdpSocket> senders;
  for (int i = 0; i < 10; ++i) senders.push_back(loopback_socket(("127.0.0." + std::to_string(i + 10)).c_str()));
  for (int i = 0; i < 8; ++i) {
    for (int q = 0; q < 10; ++q) ASSERT_TRUE(senders[i].send_to(r.at(), kDiscoveryQuery));
    answers(senders[i], 10);
  }
  for (int q = 0; q < 12; ++q) ASSERT_TRUE(senders[8].send_to(r.at(), kDiscoveryQuery));
  answers(senders[8], 9);
  for (int q = 0; q < 5; ++q) ASSERT_TRUE(senders[9].send_to(r.at(), kDiscoveryQuery));
  // No answer can prove the refusals here (every answer is refused now), so
  // give the loop ample time before looking.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pending(senders[8]), std::nullopt);
  EXPECT_EQ(pending(senders[9]), std::nullopt);

  // A new second opens the window again.
  clock.advance(1000ms);
  EXPECT_TRUE(ask(senders[9], r.at()));
}

TEST(DiscoveryBroadcaster, IgnoresSendersOffTheLocalSubnets) {
  // Under Wine a socket bound to 127.0.0.x is bound to every address and its
  // datagrams carry 127.0.0.1 as their sender: loopback senders cannot be
  // told apart there.
  if (test::running_under_wine()) GTEST_SKIP() << "Wine gives every loopback sender the address 127.0.0.1";
  UdpSocket sink = loopback_socket();
  DiscoveryOptions o = loopback_options(sink, fixed_address("10.1.2.3"));
  // Pretend the only subnet is 127.0.0.0/24: 127.0.1.5 is then off-link.
  o.list_interfaces = [] {
    return std::vector<platform::Ipv4Interface>{{"lo", Ipv4::loopback(), ip("255.255.255.0"), true, true}};
  };
  Responder r(o);
  ASSERT_NE(r.at().port, 0);
  UdpSocket far = loopback_socket("127.0.1.5");
  UdpSocket near = loopback_socket("127.0.0.9");
  ASSERT_TRUE(far.send_to(r.at(), kDiscoveryQuery));
  EXPECT_TRUE(ask(near, r.at()));
  EXPECT_EQ(pending(far), std::nullopt);
}

TEST(DiscoveryBroadcaster, EndsSilentlyWhenThePortIsTaken) {
  UdpSocket holder = loopback_socket();
  UdpSocket sink = loopback_socket();
  DiscoveryOptions o = loopback_options(sink, fixed_address("10.1.2.3"));
  o.bind_address = Ipv4::any();
  o.port = holder.local_endpoint()->port;
  bool ready = false;
  o.on_ready = [&](Endpoint) { ready = true; };
  EXPECT_EQ(run_discovery(kAnnouncement, o), DiscoveryEnd::bind_failed);
  EXPECT_FALSE(ready);
  EXPECT_EQ(pending(sink), std::nullopt);
}

// The caller learns why: start_discovery sets the socket up before its
// thread, and the reason becomes the one Server log line.
TEST(DiscoveryBroadcaster, StartDiscoveryOnAHeldPortSaysWhyAndStartsNoThread) {
  UdpSocket holder = loopback_socket();
  UdpSocket sink = loopback_socket();
  DiscoveryOptions o = loopback_options(sink, fixed_address("10.1.2.3"));
  o.bind_address = Ipv4::any();
  o.port = holder.local_endpoint()->port;
  bool ready = false;
  o.on_ready = [&](Endpoint) { ready = true; };
  auto started = start_discovery("POS-01", "81635cc462c23422", "1.1.0", 8080, o);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, DiscoveryEnd::bind_failed);
  EXPECT_EQ(started.error().port, o.port);
  // The system's reason: "Address already in use" (POSIX), WSAEADDRINUSE (Windows).
  EXPECT_TRUE(started.error().detail.find("in use") != std::string::npos ||
              started.error().detail.find("10048") != std::string::npos)
      << started.error().detail;
  EXPECT_EQ(discovery_unavailable_message(started.error()),
            "[discovery] not broadcasting: UDP " + std::to_string(o.port) + " cannot be bound (" +
                started.error().detail + "); going on without discovery");
  EXPECT_EQ(discovery_unavailable_message({DiscoveryEnd::broadcast_refused, 53210, {}}),
            "[discovery] not broadcasting: UDP 53210 refuses broadcasts; going on without discovery");
  EXPECT_FALSE(ready);
  EXPECT_EQ(pending(sink), std::nullopt);
}

TEST(DiscoveryBroadcaster, StartDiscoveryReturnsAtOnceAndAnswers) {
  UdpSocket sink = loopback_socket();
  DiscoveryOptions o = loopback_options(sink, fixed_address("10.1.2.3"));
  auto ready = std::make_shared<std::promise<Endpoint>>();
  auto at = ready->get_future();
  o.on_ready = [ready](Endpoint e) { ready->set_value(e); };
  auto started = start_discovery("POS-01", "81635cc462c23422", "1.1.0", 8080, o);
  ASSERT_TRUE(started) << started.error().detail;
  std::jthread running = std::move(*started);
  ASSERT_EQ(at.wait_for(20s), std::future_status::ready);
  UdpSocket client = loopback_socket();
  EXPECT_EQ(ask(client, at.get()), R"({"kvsrv":1,"name":"POS-01","host":"10.1.2.3","port":8080,"build":"1.1.0","id":"81635cc462c23422"})");
  // The thread's own stop ends it: destroying it returns.
  running.request_stop();
  running.join();
}

}  // namespace
}  // namespace kv
