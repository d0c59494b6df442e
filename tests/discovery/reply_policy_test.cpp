/*
 * Checks two decisions with tables: whether a sender's address lies on a directly connected
 * subnet, and whether a sender may get another reply now. The first is asked of a fixed interface
 * list. The second replays timed scripts against one limiter per case, so a step's expected answer
 * depends on the replies allowed before it, and the steps' order matters. Time is handed to the
 * limiter as an argument, which lets the scripts cover seconds without sleeping.
 */
#include <gtest/gtest.h>

#include <vector>

#include "discovery/reply_policy.h"
#include "platform/net.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using platform::Ipv4;
using platform::Ipv4Interface;

// The parse result is dereferenced unchecked, so pass only valid dotted addresses.
Ipv4 ip(const char* text) { return *platform::parse_ipv4(text); }

// The fields are name, address, netmask, whether the interface is up, and a last flag that is set
// for lo alone. The sender table below depends on these exact masks.
const std::vector<Ipv4Interface> kInterfaces{
    {"lo", ip("127.0.0.1"), ip("255.0.0.0"), true, true},
    {"eth0", ip("192.168.1.20"), ip("255.255.255.0"), true, false},
    {"eth1", ip("10.20.0.1"), ip("255.255.0.0"), false, false},  // down
    {"tun0", ip("100.64.0.9"), ip("255.255.255.254"), true, false},  // a /31 link
    {"wg0", ip("172.16.9.9"), ip("255.255.255.255"), true, false},  // a host route only
};

struct SenderCase {
  const char* sender;
  bool on_link;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the same namespace as SenderCase.
void PrintTo(const SenderCase& c, std::ostream* out) {
  auto& os = *out;
  os << c.sender;
}

class OnLinkSender : public ::testing::TestWithParam<SenderCase> {};

// This suite is registered as Table/OnLinkSender, so the plain tests named OnLinkSender further
// down form a separate suite that takes no parameter.
TEST_P(OnLinkSender, OnlyDirectlyConnectedSubnets) {
  EXPECT_EQ(is_on_link_sender(ip(GetParam().sender), kInterfaces), GetParam().on_link) << GetParam().sender;
}

INSTANTIATE_TEST_SUITE_P(Table, OnLinkSender,
                         ::testing::Values(SenderCase{"192.168.1.77", true}, SenderCase{"192.168.1.20", true},
                                           SenderCase{"192.168.1.1", true}, SenderCase{"192.168.1.254", true},
                                           SenderCase{"127.0.0.1", true}, SenderCase{"127.3.4.5", true},
                                           SenderCase{"100.64.0.8", true}, SenderCase{"100.64.0.9", true},
                                           SenderCase{"172.16.9.9", true},
                                           // off-link
                                           SenderCase{"192.168.2.77", false}, SenderCase{"8.8.8.8", false},
                                           SenderCase{"10.20.0.5", false},  // subnet of an interface that is down
                                           SenderCase{"100.64.0.10", false}, SenderCase{"172.16.9.8", false},
                                           // network and broadcast addresses are never a sender
                                           SenderCase{"192.168.1.0", false}, SenderCase{"192.168.1.255", false},
                                           SenderCase{"127.255.255.255", false}, SenderCase{"255.255.255.255", false},
                                           SenderCase{"0.0.0.0", false}));

TEST(OnLinkSender, NoInterfacesMeansNoSender) { EXPECT_FALSE(is_on_link_sender(ip("127.0.0.1"), {})); }

TEST(OnLinkSender, ZeroNetmaskAdmitsNobody) {
  EXPECT_FALSE(is_on_link_sender(ip("8.8.8.8"), {{"odd", ip("10.0.0.1"), ip("0.0.0.0"), true, false}}));
}

// One step of a limiter script: at `at_ms` the sender asks; `allowed` is the
// expected answer.
struct Step {
  // Counted from the script's start, not from the previous step. A script may step back, as
  // ten_per_sender_per_second does from 999 to 0 for its second sender.
  int at_ms;
  const char* sender;
  bool allowed;
};

struct LimiterCase {
  const char* label;
  // In order: replies per sender, replies in all, window length. Cases that give {} run with the
  // defaults, which their scripts expect to be 10, 100 and one second.
  ReplyLimits limits;
  std::vector<Step> steps;
};
void PrintTo(const LimiterCase& c, std::ostream* out) {
  auto& os = *out;
  os << c.label;
}

class ReplyLimiterScript : public ::testing::TestWithParam<LimiterCase> {};

TEST_P(ReplyLimiterScript, FollowsTheScript) {
  ReplyLimiter limiter(GetParam().limits);
  // Starting far from the clock's epoch keeps "now minus window" positive even for steps at 0 ms.
  const auto t0 = platform::MonoClock::time_point{} + 1000h;
  int i = 0;
  for (const auto& s : GetParam().steps) {
    // EXPECT rather than ASSERT lets the rest of the script run after a mismatch; the step index
    // tells repeated steps apart.
    EXPECT_EQ(limiter.allow(ip(s.sender), t0 + std::chrono::milliseconds(s.at_ms)), s.allowed)
        << "step " << i << " at " << s.at_ms << " ms from " << s.sender;
    ++i;
  }
}

std::vector<Step> repeat(int n, int at_ms, const char* sender, bool allowed) {
  return std::vector<Step>(static_cast<std::size_t>(n), Step{at_ms, sender, allowed});
}

std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 100 replies to 10 senders (10 each) within one second.
std::vector<Step> fill_total_of_hundred(int at_ms) {
  // Ten each is exactly the default limit per sender, so the total of 100 is reached without any
  // sender being refused on its own account.
  static const char* senders[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                                  "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9", "10.0.0.10"};
  std::vector<Step> out;
  for (const char* s : senders) {
    auto r = repeat(10, at_ms, s, true);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// In window_slides, five replies at 0 and five at 600 use up the ten. At 999 all ten still count;
// at 1000 the first five are exactly one window old and no longer do, so five more fit and a sixth
// is refused. At 1599 the fives from 600 and 1000 still fill the window, and 1600 frees five
// again. In refusals_do_not_count, the 50 refusals at 900 would still block the sender at 1000 if
// they were recorded.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyLimiterScript,
    ::testing::Values(
        LimiterCase{"ten_per_sender_per_second",
                    {},
                    concat({repeat(10, 0, "10.0.0.1", true), repeat(3, 500, "10.0.0.1", false),
                            {{999, "10.0.0.1", false}}, repeat(1, 0, "10.0.0.2", true)})},
        LimiterCase{"window_slides",
                    {},
                    concat({repeat(5, 0, "10.0.0.1", true), repeat(5, 600, "10.0.0.1", true),
                            {{999, "10.0.0.1", false}},
                            // the five from t=0 have left the window at t=1000
                            repeat(5, 1000, "10.0.0.1", true), {{1000, "10.0.0.1", false}},
                            {{1599, "10.0.0.1", false}}, repeat(5, 1600, "10.0.0.1", true)})},
        LimiterCase{"hundred_in_all",
                    {},
                    concat({fill_total_of_hundred(0), {{10, "10.0.0.11", false}}, {{999, "10.0.0.12", false}},
                            {{1000, "10.0.0.11", true}}, {{1000, "10.0.0.1", true}}})},
        LimiterCase{"refusals_do_not_count",
                    {2, 100, std::chrono::milliseconds(1000)},
                    concat({repeat(2, 0, "10.0.0.1", true), repeat(50, 900, "10.0.0.1", false),
                            repeat(2, 1000, "10.0.0.1", true)})},
        LimiterCase{"a_sender_is_its_address",
                    {1, 100, std::chrono::milliseconds(1000)},
                    {{0, "10.0.0.1", true}, {0, "10.0.0.1", false}, {0, "10.0.0.2", true}}}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(ReplyLimiter, FloodOfSendersStaysWithinTheTotal) {
  ReplyLimiter limiter;
  const auto t0 = platform::MonoClock::time_point{} + 1000h;
  int allowed = 0;
  // 5000 distinct senders spread over 10 seconds: at most 100 answers in any second.
  for (std::uint32_t i = 0; i < 5000; ++i) {
    auto at = t0 + std::chrono::milliseconds(i * 2);
    // Each i is a different address, so the limit per sender never applies. Senders come 2 ms
    // apart: the 100 from 0 to 198 ms are answered, the rest refused until 1000 ms, when the first
    // reply leaves the window. Ten such rounds give 1000.
    if (limiter.allow(Ipv4{0x0a000000u + i}, at)) ++allowed;
  }
  EXPECT_EQ(allowed, 1000);
}

}  // namespace
}  // namespace kv
