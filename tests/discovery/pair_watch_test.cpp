// The pair watch on loopback: two watches send to each other's loopback
// socket instead of broadcasting, and a plain socket plays any other sender.
// Nothing leaves the machine.
#include "discovery/pair_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv {
namespace {

using namespace std::chrono_literals;
using platform::Endpoint;
using platform::UdpSocket;

constexpr const char* kPairing = "00112233445566778899aabbccddeeff";

PairKeyBytes key_of(std::uint8_t first) {
  PairKeyBytes k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + 3 * i);
  return k;
}
const PairKeyBytes kKey = key_of(7);

PairBeacon beacon(TillRole role, const char* host, std::uint64_t seq, std::uint16_t php_port = 8080) {
  PairBeacon b;
  b.pairing = kPairing;
  b.role = role;
  b.generation = 1;
  b.host = host;
  b.db_port = 3307;
  b.php_port = php_port;
  b.seq = seq;
  return b;
}

// Everything a watch reported, in order.
class Reports {
 public:
  void add(const std::vector<PairBeacon>& seen) {
    std::lock_guard lk(m_);
    all_.push_back(seen);
    cv_.notify_all();
  }
  // Waits (at most a generous while) until `n` reports have come; the n-th.
  std::optional<std::vector<PairBeacon>> nth(std::size_t n) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, 20s, [&] { return all_.size() >= n; })) return std::nullopt;
    return all_[n - 1];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::vector<PairBeacon>> all_;
};

UdpSocket watch_socket(PairWatchOptions& o, std::uint16_t port = 0) {
  o.bind_address = platform::Ipv4::loopback();
  o.port = port;
  o.recv_timeout = 50ms;
  auto s = open_pair_watch_socket(o);
  EXPECT_TRUE(s.has_value());
  return s ? std::move(*s) : UdpSocket{};
}

Endpoint local(const UdpSocket& s) {
  auto e = s.local_endpoint();
  EXPECT_TRUE(e.has_value());
  return e ? *e : Endpoint{};
}

std::jthread run(UdpSocket s, PairWatchOptions o, PairKeyBytes key = kKey) {
  return std::jthread([s = std::move(s), o = std::move(o), key](std::stop_token stop) mutable {
    o.stop = std::move(stop);
    run_pair_watch_on(std::move(s), kPairing, key, std::move(o));
  });
}

// A plain socket that sends what it is given to the watch.
struct Sender {
  UdpSocket s = *UdpSocket::bind({platform::Ipv4::loopback(), 0});
  Endpoint to;
  void send(const std::string& bytes) { ASSERT_TRUE(s.send_to(to, bytes).has_value()); }
  void send(const PairBeacon& b, const PairKeyBytes& key = kKey) { send(*pair_beacon_text(b, key)); }
};

TEST(PairWatch, TwoTillsOfAPairingLearnOfEachOtherAtOnceWhenTheSecondStarts) {
  // Each sends once at its start and then not for an hour: the main's first
  // beacon goes nowhere (the standby is not up yet), so the standby can hear
  // of it only through the answer a newcomer gets.
  Reports main_reports, standby_reports;
  PairWatchOptions mo, so;
  // The standby's port, free for now: nothing listens there when the main
  // sends its first beacon.
  std::uint16_t standby_port = 0;
  {
    auto probe = UdpSocket::bind({platform::Ipv4::loopback(), 0});
    ASSERT_TRUE(probe.has_value());
    standby_port = local(*probe).port;
  }
  UdpSocket ms = watch_socket(mo);
  mo.send_to = Endpoint{platform::Ipv4::loopback(), standby_port};
  mo.interval = so.interval = 1h;
  mo.own_beacon = [] { return beacon(TillRole::main, "192.168.7.1", 100); };
  so.own_beacon = [] { return beacon(TillRole::standby, "192.168.7.2", 200); };
  mo.on_seen = [&](const std::vector<PairBeacon>& seen) { main_reports.add(seen); };
  so.on_seen = [&](const std::vector<PairBeacon>& seen) { standby_reports.add(seen); };
  so.send_to = local(ms);
  auto main_watch = run(std::move(ms), std::move(mo));
  std::this_thread::sleep_for(300ms);
  UdpSocket ss = watch_socket(so, standby_port);
  auto standby_watch = run(std::move(ss), std::move(so));

  const auto main_saw = main_reports.nth(1);
  ASSERT_TRUE(main_saw.has_value());
  ASSERT_EQ(main_saw->size(), 1u);
  EXPECT_EQ(main_saw->front(), beacon(TillRole::standby, "192.168.7.2", 200));
  const auto standby_saw = standby_reports.nth(1);
  ASSERT_TRUE(standby_saw.has_value());
  ASSERT_EQ(standby_saw->size(), 1u);
  EXPECT_EQ(standby_saw->front(), beacon(TillRole::main, "192.168.7.1", 100));
}

TEST(PairWatch, OnlyBeaconsOfThePairingUnderItsKeyAreReportedAndNeverItsOwn) {
  Reports reports;
  PairWatchOptions o;
  UdpSocket s = watch_socket(o);
  Sender other{.to = local(s)};
  o.send_to = local(other.s);
  o.interval = 1h;
  o.own_beacon = [] { return beacon(TillRole::main, "192.168.7.1", 100); };
  o.on_seen = [&](const std::vector<PairBeacon>& seen) { reports.add(seen); };
  auto watch = run(std::move(s), std::move(o));

  PairBeacon foreign = beacon(TillRole::main, "192.168.7.3", 300);
  foreign.pairing = "ffeeddccbbaa99887766554433221100";
  other.send(beacon(TillRole::main, "192.168.7.4", 300), key_of(8));  // another key
  other.send(foreign);                                                // another pairing's
  other.send(beacon(TillRole::main, "192.168.7.1", 101));             // its own, coming back
  other.send(R"({"kvsrv":1,"name":"x","host":"192.168.7.5","port":1,"build":"1.1.0","id":"0123456789abcdef"})");
  other.send(beacon(TillRole::standby, "192.168.7.2", 200));

  // Datagrams are read in order: when the standby's is reported, every one
  // before it has been judged.
  const auto first = reports.nth(1);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().host, "192.168.7.2");
}

TEST(PairWatch, NewsIsReportedOlderCopiesAreNotAndATillNoLongerHeardIsForgotten) {
  Reports reports;
  PairWatchOptions o;
  UdpSocket s = watch_socket(o);
  Sender other{.to = local(s)};
  o.send_to = local(other.s);
  o.interval = 1h;
  o.forget_after = 1500ms;
  o.own_beacon = [] { return beacon(TillRole::standby, "192.168.7.2", 100); };
  o.on_seen = [&](const std::vector<PairBeacon>& seen) { reports.add(seen); };
  auto watch = run(std::move(s), std::move(o));

  other.send(beacon(TillRole::main, "192.168.7.1", 500));
  auto r = reports.nth(1);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  other.send(beacon(TillRole::main, "192.168.7.1", 501));                          // nothing new
  other.send(beacon(TillRole::main, "192.168.7.1", 400, 9090));                    // an older copy
  other.send(beacon(TillRole::main, "192.168.7.1", 502, 8181));                    // the PHP port moved
  r = reports.nth(2);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front(), beacon(TillRole::main, "192.168.7.1", 502, 8181));
  // Then silence: the main is dropped.
  r = reports.nth(3);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace kv
