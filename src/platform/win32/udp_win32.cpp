// UDP sockets on Winsock, and the interface list (GetAdaptersAddresses).
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <iphlpapi.h>

#include <memory>

#include "platform/net.h"
#include "platform/win32/net_win32.h"

namespace kv::platform {

namespace {

using win32::int_to_socket;
using win32::socket_to_int;
using win32::wsa_failure;

// SIO_UDP_CONNRESET (mstcpip.h), which mingw-w64 does not declare. Off: an
// ICMP "port unreachable" for an earlier datagram must not fail the next
// receive, as it does by default on Windows.
constexpr DWORD kSioUdpConnReset = IOC_IN | IOC_VENDOR | 12;

}  // namespace

std::expected<UdpSocket, NetError> UdpSocket::bind(Endpoint at) {
  auto made = win32::new_socket(SOCK_DGRAM, IPPROTO_UDP);
  if (!made) return std::unexpected(made.error());
  UdpSocket sock;
  sock.fd_ = socket_to_int(*made);
  // The result is ignored on purpose: if the option cannot be set, `recv_from` still skips the
  // resets it would have prevented.
  BOOL off = FALSE;
  DWORD ret = 0;
  ::WSAIoctl(*made, kSioUdpConnReset, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  sockaddr_in sa = win32::to_sockaddr(at);
  // With port 0 the system assigns a free port, which `local_endpoint` then reports.
  if (::bind(*made, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return wsa_failure("bind");
  return sock;
}

bool UdpSocket::set_broadcast(bool on) {
  BOOL v = on ? TRUE : FALSE;
  return fd_ != -1 &&
         ::setsockopt(int_to_socket(fd_), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

bool UdpSocket::set_recv_timeout(std::chrono::milliseconds t) {
  if (fd_ == -1) return false;
  // Winsock takes this timeout as a DWORD of milliseconds, not as a timeval. Zero and negative
  // durations become 1 ms.
  DWORD ms = static_cast<DWORD>(t.count() < 1 ? 1 : t.count());  // 0 would mean "wait forever"
  return ::setsockopt(int_to_socket(fd_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

// Sends nothing: on a datagram socket this only fixes the peer, after which datagrams from other
// addresses are no longer received. It also makes the system choose a route, so `local_endpoint`
// can afterwards show the local address used to reach `to`.
std::expected<void, NetError> UdpSocket::connect(Endpoint to) {
  if (fd_ == -1) return sys::failure(NetErrorKind::closed);
  sockaddr_in sa = win32::to_sockaddr(to);
  if (::connect(int_to_socket(fd_), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return wsa_failure("connect");
  return {};
}

std::expected<Endpoint, NetError> UdpSocket::local_endpoint() const {
  if (fd_ == -1) return sys::failure(NetErrorKind::closed);
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(int_to_socket(fd_), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return wsa_failure("getsockname");
  // `from_sockaddr` reads the structure as an IPv4 address, so another family is refused first.
  if (sa.sin_family != AF_INET) return sys::failure(NetErrorKind::not_ipv4, "getsockname");
  return win32::from_sockaddr(sa);
}

// A datagram goes out whole or not at all, so there is no loop for a remainder as with a stream.
// One that is too large for the protocol comes back as an error.
std::expected<std::size_t, NetError> UdpSocket::send_to(Endpoint to, std::string_view data) {
  if (fd_ == -1) return sys::failure(NetErrorKind::closed);
  sockaddr_in sa = win32::to_sockaddr(to);
  const int n = ::sendto(int_to_socket(fd_), data.data(), static_cast<int>(data.size()), 0,
                         reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (n == SOCKET_ERROR) return wsa_failure("sendto");
  return static_cast<std::size_t>(n);
}

std::expected<Datagram, NetError> UdpSocket::recv_from(char* buf, std::size_t len) {
  if (fd_ == -1) return sys::failure(NetErrorKind::closed);
  for (;;) {
    // Set up anew on each turn because recvfrom overwrites both the address and its length.
    sockaddr_in sa{};
    int salen = sizeof sa;
    const int n = ::recvfrom(int_to_socket(fd_), buf, static_cast<int>(len), 0, reinterpret_cast<sockaddr*>(&sa), &salen);
    // Zero bytes is a valid empty datagram here, not the end of a connection as on TCP.
    if (n != SOCKET_ERROR) return Datagram{static_cast<std::size_t>(n), win32::from_sockaddr(sa)};
    const int err = ::WSAGetLastError();
    // A datagram longer than `len` is cut to `len` bytes (the rest is lost).
    if (err == WSAEMSGSIZE) return Datagram{len, win32::from_sockaddr(sa)};
    if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK) return sys::failure(NetErrorKind::timed_out, "recvfrom");
    // The wait starts afresh after this: with a 500 ms timeout and a reset after 400 ms, the call
    // can last about 900 ms.
    if (err == WSAECONNRESET) continue;  // left over from an earlier send
    return sys::system_failure("recvfrom", static_cast<DWORD>(err));
  }
}

// Gives one entry per IPv4 address, so an adapter with two addresses appears twice under the same
// name. A failed query gives an empty list, which callers cannot tell from a machine without
// addresses.
std::vector<Ipv4Interface> list_ipv4_interfaces() {
  std::vector<Ipv4Interface> out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::unique_ptr<unsigned char[]> buf;
  // Starts as "too small" so that the loop runs at least once. On that result the call has put the
  // needed size in `size`, and the next turn allocates it. Several tries are allowed because the
  // adapter list can grow between two calls.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf = std::make_unique<unsigned char[]>(size);
    rc = ::GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
  }
  if (rc != NO_ERROR) return out;
  // The list's nodes, names and addresses all point into `buf`, so what is kept must be copied
  // into `out` before it is freed.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      Ipv4Interface entry;
      entry.name = a->FriendlyName != nullptr ? win32::narrow(a->FriendlyName) : std::string();
      entry.addr = win32::from_sockaddr(*reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)).addr;
      // Capped because a length above 32 would make `32 - prefix` wrap around to a huge shift.
      const unsigned prefix = u->OnLinkPrefixLength > 32 ? 32u : u->OnLinkPrefixLength;
      // For prefix 24 the 64-bit shift by 8 gives 0xffffffff00, and the cast keeps the low 32
      // bits, 0xffffff00, which is 255.255.255.0.
      entry.netmask = Ipv4{prefix == 0 ? 0u : static_cast<std::uint32_t>(0xffffffffull << (32 - prefix))};
      entry.up = a->OperStatus == IfOperStatusUp;
      entry.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace kv::platform
