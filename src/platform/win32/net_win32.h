// Socket helpers shared by the Win32 backend's files (not a face).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <expected>

#include "platform/net.h"
#include "platform/portable/ipv4_sockaddr.h"
#include "platform/portable/socket_primitives.h"
#include "platform/win32/win32_util.h"

namespace kv::platform::win32 {

inline sockaddr_in to_sockaddr(Endpoint e) { return portable::to_sockaddr_in<sockaddr_in>(e, AF_INET); }
inline Endpoint from_sockaddr(const sockaddr_in& sa) { return portable::from_sockaddr_in(sa); }

// `what` failed for the reason WSAGetLastError gives.
inline std::unexpected<NetError> wsa_failure(const char* what) {
  return sys::system_failure(what, static_cast<DWORD>(::WSAGetLastError()));
}

// An IPv4 socket that no child process inherits (Winsock started first).
inline std::expected<SOCKET, NetError> new_socket(int type, int protocol) {
  if (!winsock_ready()) return sys::failure(NetErrorKind::no_winsock);
  const SOCKET s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return wsa_failure("socket");
  return s;
}

}  // namespace kv::platform::win32
