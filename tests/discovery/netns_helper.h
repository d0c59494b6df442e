// Names and addresses shared by netns_broadcast_test.cpp and netns_helper.cpp.
#pragma once

#include <cstdint>

namespace kv::netns {

inline constexpr const char* kServerLink = "kvd0";       // veth end of the server's namespace
inline constexpr const char* kPeerLink = "kvd1";         // the other end, in the peer's namespace
inline constexpr const char* kServerAddr = "10.9.0.1";   // on kvd0, 10.9.0.0/24
inline constexpr const char* kNearClientAddr = "10.9.0.2";   // on kvd1, same subnet
inline constexpr const char* kFarClientAddr = "10.77.0.2";   // on kvd1, a subnet the server does not have
inline constexpr const char* kName = "netns-till";
inline constexpr std::uint16_t kPhpPort = 8080;

}  // namespace kv::netns
