// Which Discovery queries get an answer.
//
// A reply is about twelve times the size of a query, so the responder must
// not become an amplifier: it answers only senders on a directly connected
// IPv4 subnet of this machine (loopback included), and only at a bounded rate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "platform/system.h"

namespace kv {

// True when `sender` lies in the subnet of an interface that is up (its
// address and netmask), and is neither that subnet's network nor broadcast
// address (for subnets wider than /31). 0.0.0.0 and 255.255.255.255 never are.
bool is_on_link_sender(platform::Ipv4 sender, const std::vector<platform::Ipv4Interface>& interfaces);

struct ReplyLimits {
  std::size_t per_sender = 10;           // replies per window to one address
  std::size_t total = 100;               // replies per window to everyone
  std::chrono::milliseconds window{1000};
};

// Sliding-window limiter: a reply is allowed when fewer than the limits were
// allowed within the last window (replies at or before now - window no longer
// count). Refused requests are not counted. Memory is bounded by `total`.
class ReplyLimiter {
 public:
  using TimePoint = platform::MonoClock::time_point;

  explicit ReplyLimiter(ReplyLimits limits = {}) : limits_(limits) {}
  bool allow(platform::Ipv4 sender, TimePoint now);

 private:
  ReplyLimits limits_;
  std::deque<std::pair<TimePoint, std::uint32_t>> all_;             // oldest first
  std::unordered_map<std::uint32_t, std::deque<TimePoint>> by_sender_;  // only senders with live entries
};

}  // namespace kv
