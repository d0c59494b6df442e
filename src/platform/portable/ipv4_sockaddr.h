// An Endpoint as the system's IPv4 socket address and back, for any
// system's sockaddr_in (its fields are the same everywhere; only the header
// that declares it differs). Not a face of the platform.
#pragma once

#include <bit>
#include <cstdint>

#include "platform/net.h"

namespace kv::platform::portable {

// Host order to network order (big-endian) and back: the same swap.
template <class Int>
constexpr Int network_order(Int v) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
  return v;
}

template <class SockaddrIn>
SockaddrIn to_sockaddr_in(Endpoint e, int af_inet) {
  SockaddrIn sa{};
  sa.sin_family = static_cast<decltype(sa.sin_family)>(af_inet);
  sa.sin_port = network_order(e.port);
  sa.sin_addr.s_addr = network_order(e.addr.value);
  return sa;
}

template <class SockaddrIn>
Endpoint from_sockaddr_in(const SockaddrIn& sa) {
  return Endpoint{Ipv4{network_order(static_cast<std::uint32_t>(sa.sin_addr.s_addr))},
                  network_order(static_cast<std::uint16_t>(sa.sin_port))};
}

}  // namespace kv::platform::portable
