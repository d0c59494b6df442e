// The LAN IPv4 address announced by the broadcaster.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "platform/os.h"

namespace kv {

// Contains a full stop, does not start with "127." or "169.254.", and is not
// "0.0.0.0". Nothing else is checked.
bool is_usable_lan_address(std::string_view text);

// The address of the first interface that is up, is not a loopback interface
// and whose address is usable, in the system's order.
std::optional<std::string> first_usable_interface_address(const std::vector<platform::Ipv4Interface>& interfaces);

// The local address the system would send from towards 192.168.255.255:9
// (a UDP connect, which sends nothing). Nothing when no route exists.
std::optional<std::string> route_ipv4_address();

// The first usable address of an "IPv4" line of `ipconfig` output: lines end
// at a line feed (a carriage return before it dropped), empty ones are
// skipped; a line whose ASCII-lower-cased text contains "ipv4" gives the text
// after its last colon, trimmed. Invalid UTF-8 is replaced first.
std::optional<std::string> address_from_ipconfig(std::string_view output);
// Runs the system's `ipconfig` (created the system's default way, like a
// program started by hand) and reads its output; nothing when it cannot run.
std::optional<std::string> ipconfig_address();

// Where the address comes from when the route gave no usable one. Windows:
// nothing when no route could be looked up at all; `ipconfig` the first time
// in a start (a console program started the system's default way, so at
// most once, never every 30 s while only a link-local address exists), later
// the adapters' own addresses (the same facts, without a program).
// Elsewhere: the interfaces' addresses.
enum class LanFallback { none, ipconfig, interfaces };
LanFallback lan_fallback(platform::OsFamily os, bool route_found, bool ipconfig_ran);

// The route's address when usable. Otherwise, on Windows, the address
// `ipconfig` reports (but nothing at all when no route could be looked up);
// elsewhere the first usable interface address.
std::optional<std::string> lan_ipv4_address();
// The lookup of one start (the broadcaster's): as lan_ipv4_address, with the
// fallbacks of lan_fallback, `ipconfig` run at most once.
std::function<std::optional<std::string>()> lan_address_lookup();

}  // namespace kv
