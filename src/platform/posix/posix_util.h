// Helpers shared by the POSIX backend's files (not a face of the platform).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "platform/net.h"
#include "platform/portable/ipv4_sockaddr.h"

namespace kv::platform::posix {

// "what: <system text> (os error N)"
inline std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

inline sockaddr_in to_sockaddr(Endpoint e) { return portable::to_sockaddr_in<sockaddr_in>(e, AF_INET); }
inline Endpoint from_sockaddr(const sockaddr_in& sa) { return portable::from_sockaddr_in(sa); }

}  // namespace kv::platform::posix
