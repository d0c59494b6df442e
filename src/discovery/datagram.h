// The Discovery datagram (the announcement) and the Discovery query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// What the broadcaster announces; the host is looked up as it runs.
struct Announcement {
  std::string name;
  std::string id;
  std::string build;
  std::uint16_t port = 0;
};

inline constexpr std::string_view kDiscoveryQuery = "KV_DISCOVER_1";
inline constexpr std::string_view kUnknownHost = "0.0.0.0";

// Backslashes doubled, then double quotes preceded by a backslash; nothing
// else changes (control characters pass as they are).
std::string escape_discovery_name(std::string_view name);

// {"kvsrv":1,"name":"…","host":"…","port":N,"build":"…","id":"…"} with no
// white space; only the name is escaped.
std::string discovery_datagram(const Announcement& a, std::string_view host);

// Exactly the 13 query bytes, nothing more or less.
inline bool is_discovery_query(std::string_view bytes) { return bytes == kDiscoveryQuery; }

}  // namespace kv
