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
