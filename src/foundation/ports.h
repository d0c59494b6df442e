// Loopback port choice and the per-service Port memo files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/install_layout.h"

namespace kv {

inline constexpr std::uint16_t kDynamicPortFirst = 49152;
inline constexpr std::uint16_t kDynamicPortLast = 65000;

// Whether a listening socket can be bound to 127.0.0.1:port.
bool port_is_free(std::uint16_t port);

// ".kestavion_port_{service}" in the Install root.
Path port_memo_path(const Path& install_root, std::string_view service);
// The memo rule: trim, one optional '+', decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port_memo(std::string_view text);

// Ports that web browsers refuse to connect to (the Fetch standard's "bad
// ports", which Chromium, Firefox and WebKit block), ascending.
inline constexpr std::uint16_t kBrowserBlockedPorts[] = {
    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,   53,
    69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,
    135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,  532,
    540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659,
    4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080,
};
bool is_browser_blocked_port(std::uint16_t port);
// Whether a remembered port may be used again: not 0 ("any port" to a
// service), not a privileged port (below 1024) and not one browsers refuse.
// Any other memo is ignored like an unreadable one.
bool is_usable_memo_port(std::uint16_t port);

// How allocate_port binds; the default binds real sockets.
struct PortProbe {
  // Assigned port for a bind to port 0, nullopt when the bind fails.
  std::optional<std::uint16_t> (*any_port)() = nullptr;
  bool (*is_free)(std::uint16_t) = nullptr;
};
std::uint16_t allocate_port(const Path& install_root, std::string_view service);
std::uint16_t allocate_port(const Path& install_root, std::string_view service, const PortProbe& probe);
void save_port_memo(const Path& install_root, std::string_view service, std::uint16_t port);

}  // namespace kv
