// UDP sockets and the interface list on POSIX.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/net.h"
#include "platform/portable/socket_primitives.h"
#include "platform/posix/posix_util.h"

namespace kv::platform {

namespace {

// The texts of UDP's system errors here leave out the code's number.
std::unexpected<NetError> udp_failure(const char* what, int err) {
  return std::unexpected(NetError{NetErrorKind::system, {what, static_cast<std::uint32_t>(err)}, false});
}

}  // namespace

// With port 0 the system picks a free port, which local_endpoint then reports.
std::expected<UdpSocket, NetError> UdpSocket::bind(Endpoint at) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return udp_failure("socket", errno);
  UdpSocket sock;
  sock.fd_ = fd;
  sockaddr_in sa = posix::to_sockaddr(at);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return udp_failure("bind", errno);
  return sock;
}

// Without this option the system refuses a send to a broadcast address.
bool UdpSocket::set_broadcast(bool on) {
  int v = on ? 1 : 0;
  return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0;
}

bool UdpSocket::set_recv_timeout(std::chrono::milliseconds t) {
  if (fd_ < 0) return false;
  // Negative values are raised to 1 ms as well.
  if (t < std::chrono::milliseconds(1)) t = std::chrono::milliseconds(1);  // 0 would mean "wait forever"
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  // Only the part below a second goes here: 2500 ms become 2 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Sends nothing. It fixes the peer, so that datagrams from other senders are no longer delivered,
// and makes the system choose a route; on a socket bound to the wildcard address, local_endpoint
// then shows the local address used to reach `to`.
std::expected<void, NetError> UdpSocket::connect(Endpoint to) {
  if (fd_ < 0) return sys::failure(NetErrorKind::closed);
  sockaddr_in sa = posix::to_sockaddr(to);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return udp_failure("connect", errno);
  return {};
}

std::expected<Endpoint, NetError> UdpSocket::local_endpoint() const {
  if (fd_ < 0) return sys::failure(NetErrorKind::closed);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return udp_failure("getsockname", errno);
  if (sa.sin_family != AF_INET) return sys::failure(NetErrorKind::not_ipv4, "getsockname");
  return posix::from_sockaddr(sa);
}

std::expected<std::size_t, NetError> UdpSocket::send_to(Endpoint to, std::string_view data) {
  if (fd_ < 0) return sys::failure(NetErrorKind::closed);
  sockaddr_in sa = posix::to_sockaddr(to);
  for (;;) {
    // A datagram goes out whole or not at all, so unlike a TCP send there is no rest to send; only
    // an interrupted call is repeated.
    ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return udp_failure("sendto", errno);
  }
}

std::expected<Datagram, NetError> UdpSocket::recv_from(char* buf, std::size_t len) {
  if (fd_ < 0) return sys::failure(NetErrorKind::closed);
  for (;;) {
    sockaddr_in sa{};
    // recvfrom overwrites this with the size of the address it stored, so it is set anew for each
    // attempt.
    socklen_t salen = sizeof sa;
    // A datagram longer than `len` is cut to `len` bytes (the rest is lost).
    ssize_t n = ::recvfrom(fd_, buf, len, 0, reinterpret_cast<sockaddr*>(&sa), &salen);
    // Zero bytes is a valid, empty datagram, not the end of a stream.
    if (n >= 0) return Datagram{static_cast<std::size_t>(n), posix::from_sockaddr(sa)};
    int err = errno;
    if (err == EINTR) continue;
    // This is how the limit from set_recv_timeout shows up; it gets its own kind so that callers
    // can tell a quiet network from a failure.
    if (err == EAGAIN || err == EWOULDBLOCK) return sys::failure(NetErrorKind::timed_out, "recvfrom");
    return udp_failure("recvfrom", err);
  }
}

// Gives one entry per IPv4 address, so an interface with two addresses appears twice under the
// same name. A failed query gives an empty list, just as having no addresses does.
std::vector<Ipv4Interface> list_ipv4_interfaces() {
  std::vector<Ipv4Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // The system also lists interfaces without an address, with a null pointer here, and entries
    // of other families such as IPv6.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    Ipv4Interface entry;
    entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
    entry.addr = posix::from_sockaddr(*reinterpret_cast<const sockaddr_in*>(it->ifa_addr)).addr;
    if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET)
      entry.netmask = posix::from_sockaddr(*reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)).addr;
    else
      entry.netmask = Ipv4{0xffffffffu};
    // Interfaces that are down or loopback stay in the list with their flags set accordingly;
    // choosing among them is left to the caller.
    entry.up = (it->ifa_flags & IFF_UP) != 0;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace kv::platform
