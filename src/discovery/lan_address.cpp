/*
 * Finds the IPv4 address by which the LAN can reach this machine. The system's routing decision is
 * asked first; when it gives no usable address, the operating system and the outcome of the route
 * lookup choose between the text printed by ipconfig, the interfaces' own addresses and no answer.
 * One entry point keeps no state, while the other returns a function that remembers whether
 * ipconfig has been run.
 */
#include "discovery/lan_address.h"

#include "foundation/text_util.h"
#include "platform/process.h"

namespace kv {

bool is_usable_lan_address(std::string_view text) {
  return text.find('.') != std::string_view::npos && !text.starts_with("127.") && !text.starts_with("169.254.") &&
         text != "0.0.0.0";
}

std::optional<std::string> first_usable_interface_address(const std::vector<platform::Ipv4Interface>& interfaces) {
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback) continue;
    std::string text = platform::format_ipv4(i.addr);
    if (is_usable_lan_address(text)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> route_ipv4_address() {
  auto sock = platform::UdpSocket::bind({platform::Ipv4::any(), 0});
  if (!sock) return std::nullopt;
  // 192.168.255.255 port 9 (discard): connecting a UDP socket only picks the
  // route and with it the local address; no datagram leaves the machine.
  if (!sock->connect({platform::Ipv4{0xc0a8ffffu}, 9})) return std::nullopt;
  auto local = sock->local_endpoint();
  if (!local) return std::nullopt;
  return platform::format_ipv4(local->addr);
}

std::optional<std::string> address_from_ipconfig(std::string_view output) {
  // Must outlive the loop, since rest and line are views into it.
  const std::string text = utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without the npos case, nl + 1 would wrap to 0 and the last line would be read again for
    // ever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || ascii_lower(line).find("ipv4") == std::string::npos) continue;
    const auto colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string candidate(trim_unicode_space(line.substr(colon + 1)));
    if (is_usable_lan_address(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> ipconfig_address() {
  platform::LaunchOptions o;
  o.stdout_to = platform::OutputTo::capture;
  o.no_window = false;
  o.own_process_group = false;
  auto r = platform::run("ipconfig", {}, o);
  if (!r) return std::nullopt;
  return address_from_ipconfig(r->out);
}

LanFallback lan_fallback(platform::OsFamily os, bool route_found, bool ipconfig_ran) {
  if (os != platform::OsFamily::windows) return LanFallback::interfaces;
  if (!route_found) return LanFallback::none;
  return ipconfig_ran ? LanFallback::interfaces : LanFallback::ipconfig;
}

std::function<std::optional<std::string>()> lan_address_lookup() {
  return [ipconfig_ran = false]() mutable -> std::optional<std::string> {
    auto routed = route_ipv4_address();
    if (routed && is_usable_lan_address(*routed)) return routed;
    switch (lan_fallback(platform::this_os(), routed.has_value(), ipconfig_ran)) {
      case LanFallback::none:
        return std::nullopt;
      case LanFallback::ipconfig:
        // Set before the run, so an ipconfig that fails is not tried again either.
        ipconfig_ran = true;
        return ipconfig_address();
      case LanFallback::interfaces:
        break;
    }
    return first_usable_interface_address(platform::list_ipv4_interfaces());
  };
}

std::optional<std::string> lan_ipv4_address() {
  auto routed = route_ipv4_address();
  if (routed && is_usable_lan_address(*routed)) return routed;
  if (platform::this_os() == platform::OsFamily::windows) {
    if (!routed) return std::nullopt;  // no route at all: `ipconfig` is not asked
    return ipconfig_address();
  }
  // No route (a network without a default gateway) or only a link-local or
  // loopback answer: take the interfaces' own addresses.
  return first_usable_interface_address(platform::list_ipv4_interfaces());
}

}  // namespace kv
