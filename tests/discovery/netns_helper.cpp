// Roles played inside the throw-away network namespaces of
// netns_broadcast_test.cpp. Never run it anywhere else: the "broadcast" role
// refuses to start unless the only interfaces are lo and the test's veth end.
//
//   netns_helper lookup              prints the LAN address lookup's answer
//   netns_helper broadcast           runs the broadcaster with its real settings
//   netns_helper listen READY_FILE   listens on the discovery port, then asks
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "discovery/broadcaster.h"
#include "discovery/identity.h"
#include "discovery/lan_address.h"
#include "netns_helper.h"
#include "platform/net.h"
#include "platform/system.h"

namespace {

using namespace std::chrono_literals;
using kv::platform::Endpoint;
using kv::platform::Ipv4;
using kv::platform::UdpSocket;

Ipv4 ip(std::string_view text) { return *kv::platform::parse_ipv4(text); }

int lookup() {
  auto a = kv::lan_ipv4_address();
  std::printf("%s\n", a ? a->c_str() : "none");
  return 0;
}

int broadcast() {
  for (const auto& i : kv::platform::list_ipv4_interfaces()) {
    if (i.name != "lo" && i.name != kv::netns::kServerLink) {
      std::fprintf(stderr, "refusing to broadcast: unexpected interface %s\n", i.name.c_str());
      return 3;
    }
  }
  kv::Announcement a{kv::netns::kName, kv::discovery_id_for(kv::netns::kName), "1.1.0", kv::netns::kPhpPort};
  kv::run_discovery(a, {});  // returns only when the socket cannot be set up
  return 2;
}

std::string now_ms(kv::platform::MonoClock::time_point since) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kv::platform::mono_now() - since).count());
}

std::string receive_text(UdpSocket& s, Endpoint* from = nullptr) {
  std::array<char, 512> buf{};
  auto got = s.recv_from(buf.data(), buf.size());
  if (!got) return "none";
  if (from) *from = got->from;
  return std::string(buf.data(), got->size);
}

int listen(const char* ready_file) {
  auto sock = UdpSocket::bind({Ipv4::any(), kv::kDiscoveryPort});
  if (!sock || !sock->set_recv_timeout(500ms)) {
    std::printf("error listening socket\n");
    return 1;
  }
  const Endpoint server{ip(kv::netns::kServerAddr), kv::kDiscoveryPort};
  std::ofstream(ready_file) << "ready\n";
  const auto t0 = kv::platform::mono_now();

  // Two announcements, within 15 s at most.
  int seen = 0;
  while (seen < 2 && kv::platform::mono_now() - t0 < 15s) {
    Endpoint from{};
    std::string text = receive_text(*sock, &from);
    if (text == "none" || !text.starts_with("{")) continue;
    ++seen;
    std::printf("broadcast %s %s:%u %s\n", now_ms(t0).c_str(), kv::platform::format_ipv4(from.addr).c_str(),
                static_cast<unsigned>(from.port), text.c_str());
  }

  // Queries: first from the address outside the server's subnets, then from
  // one inside it. The server handles them in order.
  auto far = UdpSocket::bind({ip(kv::netns::kFarClientAddr), 0});
  auto near = UdpSocket::bind({ip(kv::netns::kNearClientAddr), 0});
  if (!far || !near || !far->set_recv_timeout(1000ms) || !near->set_recv_timeout(5000ms)) {
    std::printf("error query sockets\n");
    return 1;
  }
  (void)far->send_to(server, kv::kDiscoveryQuery);
  (void)near->send_to(server, kv::kDiscoveryQuery);
  std::printf("near_reply %s\n", receive_text(*near).c_str());
  std::printf("far_reply %s\n", receive_text(*far).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view role = argc > 1 ? argv[1] : "";
  if (role == "lookup") return lookup();
  if (role == "broadcast") return broadcast();
  if (role == "listen" && argc > 2) return listen(argv[2]);
  std::fprintf(stderr, "usage: netns_helper lookup | broadcast | listen READY_FILE\n");
  return 64;
}
