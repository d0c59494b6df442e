// Socket helpers shared by the Win32 backend's files (not a face).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <expected>
#include <string>

#include "platform/net.h"
#include "platform/portable/ipv4_sockaddr.h"
#include "platform/win32/win32_util.h"

namespace kv::platform::win32 {

inline sockaddr_in to_sockaddr(Endpoint e) { return portable::to_sockaddr_in<sockaddr_in>(e, AF_INET); }
inline Endpoint from_sockaddr(const sockaddr_in& sa) { return portable::from_sockaddr_in(sa); }

inline std::string wsa_error_text(const char* what) {
  return error_text(what, static_cast<DWORD>(::WSAGetLastError()));
}

// An IPv4 socket that no child process inherits (Winsock started first).
inline std::expected<SOCKET, std::string> new_socket(int type, int protocol) {
  if (!winsock_ready()) return std::unexpected(std::string("Winsock could not be started"));
  const SOCKET s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(wsa_error_text("socket"));
  return s;
}

}  // namespace kv::platform::win32
