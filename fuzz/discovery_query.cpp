// Datagrams arriving on the discovery port from any sender: which get an
// answer. Drives a sequence of arrivals through the query test, the on-link
// rule and the reply limiter, and checks the limits over every window.
#include <chrono>
#include <deque>
#include <map>
#include <vector>

#include "discovery/datagram.h"
#include "discovery/reply_policy.h"
#include "fuzz_util.h"

using namespace kv;
using platform::Ipv4;

namespace {

// Senders worth hitting often: this machine's subnets, their edges, and the
// special addresses.
constexpr std::uint32_t kSenders[] = {0x7f000001, 0x7f000000, 0x7fffffff, 0xc0a8010a, 0xc0a80101, 0xc0a80100,
                                      0xc0a801ff, 0xc0a80201, 0x0a000001, 0xac100000, 0xac100001, 0xac100002,
                                      0x00000000, 0xffffffff, 0x08080808, 0xe0000001};

std::vector<platform::Ipv4Interface> interfaces(fuzz::Reader& r) {
  std::vector<platform::Ipv4Interface> list = {
      {"lo", Ipv4{0x7f000001}, Ipv4{0xff000000}, true, true},
      {"eth0", Ipv4{0xc0a8010a}, Ipv4{0xffffff00}, true, false},
      {"down0", Ipv4{0x0a000005}, Ipv4{0xff000000}, false, false},
      {"p2p0", Ipv4{0xac100000}, Ipv4{0xfffffffe}, true, false},
  };
  // One more, as the input says (any mask, contiguous or not).
  const auto addr = r.take<std::uint32_t>(), mask = r.take<std::uint32_t>();
  list.push_back({"fz0", Ipv4{addr}, Ipv4{mask}, (mask & 1) == 0, false});
  return list;
}

// The rule written out plainly.
bool on_link_reference(std::uint32_t s, const std::vector<platform::Ipv4Interface>& list) {
  if (s == 0 || s == 0xffffffff) return false;
  for (const auto& i : list) {
    const std::uint32_t m = i.netmask.value;
    if (!i.up || m == 0 || (s & m) != (i.addr.value & m)) continue;
    const std::uint32_t host_bits = ~m;
    if (host_bits > 1 && ((s & host_bits) == 0 || (s & host_bits) == host_bits)) continue;
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r(data, size);
  const ReplyLimits limits{.per_sender = 1u + r.take<std::uint8_t>() % 12u,
                           .total = 1u + r.take<std::uint8_t>() % 40u,
                           .window = std::chrono::milliseconds(1 + r.take<std::uint16_t>() % 3000)};
  const auto ifs = interfaces(r);
  ReplyLimiter limiter(limits);
  auto now = platform::MonoClock::time_point{} + std::chrono::hours(1);
  std::deque<std::pair<platform::MonoClock::time_point, std::uint32_t>> answered;

  while (!r.empty()) {
    now += std::chrono::milliseconds(r.take<std::uint8_t>());
    const auto pick = r.take<std::uint8_t>();
    const std::uint32_t sender = pick < 128 ? kSenders[pick % std::size(kSenders)] : r.take<std::uint32_t>();
    const auto bytes = r.take_text(r.take<std::uint8_t>() % 20);

    KVF_CHECK(is_discovery_query(bytes) == (bytes == "KV_DISCOVER_1"));
    const bool on_link = is_on_link_sender(Ipv4{sender}, ifs);
    KVF_CHECK(on_link == on_link_reference(sender, ifs));
    if (!is_discovery_query(bytes) || !on_link || !limiter.allow(Ipv4{sender}, now)) continue;

    // Within any window, no more answers than the limits allow.
    answered.emplace_back(now, sender);
    while (now - answered.front().first >= limits.window) answered.pop_front();
    KVF_CHECK(answered.size() <= limits.total);
    std::size_t to_sender = 0;
    for (const auto& a : answered) to_sender += a.second == sender;
    KVF_CHECK(to_sender <= limits.per_sender);
  }
  return 0;
}
