// TCP sockets on Winsock. Every socket is created non-inheritable.
#include <utility>

#include "platform/net.h"
#include "platform/portable/socket_primitives.h"
#include "platform/win32/net_win32.h"
#include "platform/win32/win32_util.h"

namespace kv::platform {

namespace {

using win32::int_to_socket;
using win32::socket_to_int;
using win32::wsa_failure;

// Control code and parameters of SIO_TCP_INITIAL_RTO (Windows 10 1703 and
// later; mstcpip.h), which mingw-w64 does not declare.
constexpr DWORD kSioTcpInitialRto = IOC_IN | IOC_VENDOR | 17;
struct TcpInitialRtoParameters {
  USHORT rtt;
  UCHAR max_syn_retransmissions;
};
constexpr USHORT kRtoUnspecifiedRtt = 0xFFFF;
constexpr UCHAR kRtoNoSynRetransmissions = 0xFE;

// Windows answers a refused connection by trying the SYN again twice, so a
// refusal takes about a second even on the loopback interface. Without the
// retries a closed port is reported as soon as it refuses. Best effort.
void no_syn_retransmissions(SOCKET s) {
  TcpInitialRtoParameters p{kRtoUnspecifiedRtt, kRtoNoSynRetransmissions};
  DWORD ret = 0;
  ::WSAIoctl(s, kSioTcpInitialRto, &p, sizeof p, nullptr, 0, &ret, nullptr, nullptr);
}

bool set_blocking(SOCKET s, bool blocking) {
  u_long nb = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &nb) == 0;
}

// Waits for `s` to become writable (connect done) or readable (accept ready).
// 1 ready, 0 timed out, -1 error.
int wait_socket(SOCKET s, bool for_write, std::chrono::milliseconds timeout) {
  fd_set set, err;
  FD_ZERO(&set);
  FD_ZERO(&err);
  FD_SET(s, &set);
  FD_SET(s, &err);
  timeval tv{};
  const long long ms = timeout.count() < 0 ? 0 : timeout.count();
  tv.tv_sec = static_cast<long>(ms / 1000);
  tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
  const int r = ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, &err, &tv);
  if (r == SOCKET_ERROR) return -1;
  if (r == 0) return 0;
  return 1;
}

bool set_timeout(int fd, int option, std::chrono::milliseconds t) {
  if (fd == -1) return false;
  DWORD ms = static_cast<DWORD>(t.count() < 1 ? 1 : t.count());  // 0 would mean "wait forever"
  return ::setsockopt(int_to_socket(fd), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

// Binds `s` to `at` and listens: the port bound (the assigned one for port 0).
std::expected<std::uint16_t, NetError> bind_and_listen(SOCKET s, Endpoint at, int backlog) {
  sockaddr_in sa = win32::to_sockaddr(at);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return wsa_failure("bind");
  if (::listen(s, backlog) != 0) return wsa_failure("listen");
  sockaddr_in local{};
  int len = sizeof local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return wsa_failure("getsockname");
  return win32::from_sockaddr(local).port;
}

}  // namespace

namespace sys {
void close_socket(int fd) { ::closesocket(int_to_socket(fd)); }
}  // namespace sys

std::expected<TcpStream, NetError> TcpStream::connect(Endpoint to, std::chrono::milliseconds timeout) {
  auto made = win32::new_socket(SOCK_STREAM, IPPROTO_TCP);
  if (!made) return std::unexpected(made.error());
  const SOCKET s = *made;
  TcpStream stream(socket_to_int(s));
  if (to.addr == Ipv4::loopback()) no_syn_retransmissions(s);
  if (!set_blocking(s, false)) return wsa_failure("ioctlsocket");
  sockaddr_in sa = win32::to_sockaddr(to);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return sys::system_failure("connect", static_cast<DWORD>(err));
    const int w = wait_socket(s, true, timeout);
    if (w == 0) return sys::failure(NetErrorKind::timed_out, "connect");
    if (w < 0) return wsa_failure("select");
    int so_error = 0;
    int len = sizeof so_error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0)
      return wsa_failure("getsockopt");
    if (so_error != 0) return sys::system_failure("connect", static_cast<DWORD>(so_error));
  }
  set_blocking(s, true);
  return stream;
}

bool TcpStream::set_recv_timeout(std::chrono::milliseconds t) { return set_timeout(fd_, SO_RCVTIMEO, t); }
bool TcpStream::set_send_timeout(std::chrono::milliseconds t) { return set_timeout(fd_, SO_SNDTIMEO, t); }

std::expected<std::size_t, NetError> TcpStream::send_some(std::string_view data) {
  const int want = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 30));
  const int n = ::send(int_to_socket(fd_), data.data(), want, 0);
  if (n == SOCKET_ERROR) return wsa_failure("send");
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, NetError> TcpStream::recv_some(char* buf, std::size_t len) {
  const int want = static_cast<int>(std::min<std::size_t>(len, 1u << 30));
  const int n = ::recv(int_to_socket(fd_), buf, want, 0);
  if (n == SOCKET_ERROR) return wsa_failure("recv");
  return static_cast<std::size_t>(n);
}

std::expected<TcpListener, NetError> TcpListener::bind(Endpoint at, bool reuse_addr) {
  // Windows lets a listener take a port that only closing connections
  // (TIME_WAIT) still hold without any option, which is what address reuse
  // asks for elsewhere; its SO_REUSEADDR would instead let this socket take
  // a port that another one listens on. So no option is set either way.
  (void)reuse_addr;
  auto made = win32::new_socket(SOCK_STREAM, IPPROTO_TCP);
  if (!made) return std::unexpected(made.error());
  TcpListener l;
  l.fd_ = socket_to_int(*made);
  auto port = bind_and_listen(*made, at, 128);
  if (!port) return std::unexpected(port.error());
  l.port_ = *port;
  return l;
}

std::expected<TcpStream, NetError> TcpListener::accept(std::chrono::milliseconds timeout) {
  const SOCKET s = int_to_socket(fd_);
  const int w = wait_socket(s, false, timeout);
  if (w == 0) return sys::failure(NetErrorKind::timed_out, "accept");
  if (w < 0) return wsa_failure("select");
  const SOCKET c = ::accept(s, nullptr, nullptr);
  if (c == INVALID_SOCKET) return wsa_failure("accept");
  ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  return TcpStream(socket_to_int(c));
}

// MariaDB on Windows offers no Unix-domain socket, and nothing here uses one.
bool local_socket_accepts(const std::filesystem::path&) { return false; }

std::expected<std::uint16_t, NetError> probe_listen_loopback(std::uint16_t port) {
  // As the services bind on Windows: exclusively, so a port any other socket
  // is bound to counts as taken.
  auto made = win32::new_socket(SOCK_STREAM, IPPROTO_TCP);
  if (!made) return std::unexpected(made.error());
  struct Closer {
    SOCKET s;
    ~Closer() { ::closesocket(s); }
  } closer{*made};
  BOOL on = TRUE;
  ::setsockopt(*made, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  return bind_and_listen(*made, {Ipv4::loopback(), port}, 1);
}

}  // namespace kv::platform
