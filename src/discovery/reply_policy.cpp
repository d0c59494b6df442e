#include "discovery/reply_policy.h"

namespace kv {

bool is_on_link_sender(platform::Ipv4 sender, const std::vector<platform::Ipv4Interface>& interfaces) {
  if (sender == platform::Ipv4::any() || sender == platform::Ipv4::broadcast()) return false;
  for (const auto& i : interfaces) {
    const std::uint32_t mask = i.netmask.value;
    if (!i.up || mask == 0) continue;  // a /0 "subnet" would admit everyone
    if ((sender.value & mask) != (i.addr.value & mask)) continue;
    const std::uint32_t host = sender.value & ~mask;
    // In a /30 or wider subnet the all-zeros and all-ones host parts are the
    // network and its broadcast address, never a single sender.
    const bool has_broadcast = (~mask) > 1u;
    if (has_broadcast && (host == 0 || host == ~mask)) continue;
    return true;
  }
  return false;
}

bool ReplyLimiter::allow(platform::Ipv4 sender, TimePoint now) {
  // Forget replies that have left the window, oldest first. The oldest entry
  // of a sender is always the oldest of that sender in `all_`.
  while (!all_.empty() && now - all_.front().first >= limits_.window) {
    auto it = by_sender_.find(all_.front().second);
    if (it != by_sender_.end()) {
      it->second.pop_front();
      if (it->second.empty()) by_sender_.erase(it);
    }
    all_.pop_front();
  }
  if (all_.size() >= limits_.total) return false;
  auto it = by_sender_.find(sender.value);
  const std::size_t sent = it == by_sender_.end() ? 0 : it->second.size();
  if (sent >= limits_.per_sender) return false;
  by_sender_[sender.value].push_back(now);
  all_.emplace_back(now, sender.value);
  return true;
}

}  // namespace kv
