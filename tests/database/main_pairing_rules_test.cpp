#include <gtest/gtest.h>

#include "database/main_pairing.h"

namespace kv {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(MainPairingState, TextReadsBack) {
  // The two addresses differ on purpose: both are plain strings, so a mix-up between them would
  // compile and show just in the comparisons below.
  const MainPairingState s{4, "kv_standby_4", "192.168.1.20", "192.168.1.10"};
  const auto back = parse_main_state(main_state_text(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->serial, 4u);
  EXPECT_EQ(back->account, "kv_standby_4");
  EXPECT_EQ(back->standby_address, "192.168.1.20");
  EXPECT_EQ(back->lan_address, "192.168.1.10");
}

// Each text breaks one rule: a field is missing, the serial is 0, the account lacks the
// kv_standby_ form, or the address is %. In an account's host part, % would match every host.
TEST(MainPairingState, ADamagedStateIsNone) {
  for (const char* text : {"", "serial = 1\naccount = kv_standby_1\nstandby_address = 10.0.0.2\n",
                           "serial = 0\naccount = kv_standby_1\nstandby_address = 10.0.0.2\nlan_address = 10.0.0.1\n",
                           "serial = 1\naccount = root\nstandby_address = 10.0.0.2\nlan_address = 10.0.0.1\n",
                           "serial = 1\naccount = kv_standby_1\nstandby_address = %\nlan_address = 10.0.0.1\n"})
    EXPECT_FALSE(parse_main_state(text)) << text;
}

TEST(MainReplicationFrom, OnlyAMainWithAPairingReplicates) {
  const MainPairingState s{2, "kv_standby_2", "192.168.1.20", "192.168.1.10"};
  StandbySettings main;
  main.semisync_timeout = std::chrono::milliseconds(1500);
  main.binlog_expire_days = 3;
  // Each refusal lacks one condition: no pairing state, the standby role, then an id of the wrong
  // form. The call after them has all three and must succeed.
  EXPECT_FALSE(main_replication_from(std::nullopt, kId, main, true, "/i"));
  StandbySettings standby = main;
  standby.role = TillRole::standby;
  EXPECT_FALSE(main_replication_from(s, kId, standby, true, "/i"));
  EXPECT_FALSE(main_replication_from(s, "not-an-id", main, true, "/i"));

  const auto r = main_replication_from(s, kId, main, true, "/i");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->server_id, server_id_for(kId));
  EXPECT_EQ(r->lan_address, "192.168.1.10");
  EXPECT_EQ(r->semisync_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(r->binlog_expire_days, 3u);
  EXPECT_EQ(r->server_key.filename(), "server-key.pem");
  EXPECT_TRUE(r->ca_cert.is_absolute());
  // An address the till no longer has is never listened on.
  EXPECT_EQ(main_replication_from(s, kId, main, false, "/i")->lan_address, "");
}

TEST(LocalAddress, AnInterfacesOwnAddressOrTheLoopbackNetwork) {
  using platform::Ipv4;
  const std::vector<platform::Ipv4Interface> ifs{
      {"lo", Ipv4{0x7f000001u}, Ipv4{0xff000000u}, true, true},
      {"eth0", Ipv4{0xc0a8010au}, Ipv4{0xffffff00u}, true, false},  // 192.168.1.10/24
      {"eth1", Ipv4{0x0a000001u}, Ipv4{0xff000000u}, false, false},  // 10.0.0.1, down
  };
  EXPECT_TRUE(address_is_local_in("192.168.1.10", ifs));
  EXPECT_TRUE(address_is_local_in("127.0.0.2", ifs));
  EXPECT_FALSE(address_is_local_in("192.168.1.11", ifs));  // a neighbour
  EXPECT_FALSE(address_is_local_in("10.0.0.1", ifs));
  EXPECT_FALSE(address_is_local_in("not an address", ifs));
}

struct ServeCase {
  const char* name;
  const char* paired;
  std::vector<platform::Ipv4Interface> interfaces;
  std::optional<std::string> served;
};
void PrintTo(const ServeCase& c, std::ostream* os) { *os << c.name; }

class AddressToServe : public ::testing::TestWithParam<ServeCase> {};

TEST_P(AddressToServe, ThePairedAddressWhileItIsThisTillsElseItsNewOne) {
  EXPECT_EQ(address_to_serve(GetParam().paired, GetParam().interfaces), GetParam().served);
}

using platform::Ipv4;
const platform::Ipv4Interface kLo{"lo", Ipv4{0x7f000001u}, Ipv4{0xff000000u}, true, true};
const platform::Ipv4Interface kEth{"eth0", Ipv4{0xc0a8010au}, Ipv4{0xffffff00u}, true, false};       // 192.168.1.10
const platform::Ipv4Interface kMoved{"eth0", Ipv4{0xc0a80114u}, Ipv4{0xffffff00u}, true, false};     // 192.168.1.20
const platform::Ipv4Interface kDown{"eth1", Ipv4{0x0a000001u}, Ipv4{0xff000000u}, false, false};     // 10.0.0.1
const platform::Ipv4Interface kLinkLocal{"eth2", Ipv4{0xa9fe0102u}, Ipv4{0xffff0000u}, true, false}; // 169.254.1.2

INSTANTIATE_TEST_SUITE_P(
    Table, AddressToServe,
    ::testing::Values(ServeCase{"still_its_own", "192.168.1.10", {kLo, kMoved, kEth}, "192.168.1.10"},
                      ServeCase{"moved", "192.168.1.10", {kLo, kMoved}, "192.168.1.20"},
                      ServeCase{"moved_past_down_and_link_local", "192.168.1.10", {kLo, kDown, kLinkLocal, kMoved},
                                "192.168.1.20"},
                      ServeCase{"only_loopback_left", "192.168.1.10", {kLo, kDown, kLinkLocal}, std::nullopt},
                      ServeCase{"paired_on_loopback", "127.0.0.2", {kLo, kMoved}, "127.0.0.2"}),
    [](const auto& p) { return std::string(p.param.name); });

struct CertCase {
  const char* name;
  std::optional<platform::CertificateFacts> facts;
  bool issued = true;
  bool key = true;
  bool stale;
};
void PrintTo(const CertCase& c, std::ostream* os) { *os << c.name; }
class ServerCertificate : public testing::TestWithParam<CertCase> {};

constexpr std::int64_t kNow = 1'800'000'000;
platform::CertificateFacts good() { return {false, {"127.0.0.1", "192.168.1.10"}, kNow + 365 * 86400}; }
// Takes a plain function pointer, so the lambdas passed in must not capture anything. Each call
// changes a fresh copy of the good facts.
platform::CertificateFacts with(void (*f)(platform::CertificateFacts&)) {
  auto c = good();
  f(c);
  return c;
}

TEST_P(ServerCertificate, IsMadeAgainOnlyWhenItNoLongerServes) {
  const CertCase& c = GetParam();
  EXPECT_EQ(server_certificate_stale(c.facts, c.issued, c.key, "192.168.1.10", kNow), c.stale);
}

// Each stale case spoils one thing and leaves the rest good, so one failed condition is enough.
// The end date is judged ahead of time: 365 days left is fine, while 29 days left already calls
// for a new certificate.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerCertificate,
    testing::Values(CertCase{"Good", good(), true, true, false}, CertCase{"Missing", std::nullopt, true, true, true},
                    CertCase{"OtherAuthority", good(), false, true, true},
                    CertCase{"OtherKey", good(), true, false, true},
                    CertCase{"OtherAddress", with([](auto& c) { c.ip_addresses = {"192.168.1.11"}; }), true, true, true},
                    CertCase{"NearItsEnd", with([](auto& c) { c.not_after = kNow + 29 * 86400; }), true, true, true},
                    CertCase{"IsACa", with([](auto& c) { c.is_ca = true; }), true, true, true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kv
