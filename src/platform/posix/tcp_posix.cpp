/*
 * Opens, accepts and uses IPv4 TCP connections over POSIX sockets, handing failures back as
 * NetError values. A stream comes from a connect with a time limit or from a listener's accept;
 * both wait in one poll helper that keeps to a deadline. Either way the stream's descriptor is
 * blocking, so its sends and receives are limited only by the socket timeouts set on it. Two
 * probes, one for a local socket path and one for a loopback port, get their answer by really
 * trying the connect or the bind.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/net.h"
#include "platform/portable/socket_primitives.h"
#include "platform/posix/posix_util.h"

namespace kv::platform {

namespace {

using posix::to_sockaddr;

// 1500 ms becomes 1 s and 500000 us. Zero stays zero, which the socket timeout options take as no
// limit at all.
timeval to_timeval(std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return tv;
}

// Gives back poll's own result: positive when ready, 0 when time ran out, negative with errno set.
// The deadline is fixed before the loop so that signals cannot stretch the wait: if 500 ms are
// interrupted after 200, the next poll gets 300.
int poll_one(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever; zero still takes one last look.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

namespace sys {
void close_socket(int fd) { ::close(fd); }
}  // namespace sys

std::expected<TcpStream, NetError> TcpStream::connect(Endpoint to, std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the wait can be bounded by
  // `timeout`.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sys::system_failure("socket", errno);
  TcpStream s(fd);
  sockaddr_in sa = to_sockaddr(to);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r != 0) {
    if (errno != EINPROGRESS) return sys::system_failure("connect", errno);
    int pr = poll_one(fd, POLLOUT, timeout);
    if (pr == 0) return sys::failure(NetErrorKind::timed_out, "connect");
    if (pr < 0) return sys::system_failure("poll", errno);
    // Being writable only says that the attempt has ended. SO_ERROR says how, and a refusal
    // arrives in `err`, not in errno.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return sys::system_failure("getsockopt", errno);
    if (err != 0) return sys::system_failure("connect", err);
  }
  // Back to blocking: the send and receive timeouts have no effect on a non-blocking socket.
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return s;
}

bool TcpStream::set_recv_timeout(std::chrono::milliseconds t) {
  timeval tv = to_timeval(t);
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool TcpStream::set_send_timeout(std::chrono::milliseconds t) {
  timeval tv = to_timeval(t);
  return ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

std::expected<std::size_t, NetError> TcpStream::send_some(std::string_view data) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a connection the peer has closed raises SIGPIPE, which by
    // default ends the process. The count may be less than data.size(); the caller sends the rest.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return sys::system_failure("send", errno);
  }
}

std::expected<std::size_t, NetError> TcpStream::recv_some(char* buf, std::size_t len) {
  for (;;) {
    // With a non-zero `len`, a result of 0 means the peer has finished sending; it is returned as
    // a success.
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return sys::system_failure("recv", errno);
  }
}

std::expected<TcpListener, NetError> TcpListener::bind(Endpoint at, bool reuse_addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys::system_failure("socket", errno);
  TcpListener l;
  l.fd_ = fd;
  if (reuse_addr) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in sa = to_sockaddr(at);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return sys::system_failure("bind", errno);
  if (::listen(fd, 128) != 0) return sys::system_failure("listen", errno);
  // For port 0 the system picks the port, so the real number is read back from the socket.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return sys::system_failure("getsockname", errno);
  l.port_ = ntohs(local.sin_port);
  return l;
}

std::expected<TcpStream, NetError> TcpListener::accept(std::chrono::milliseconds timeout) {
  int pr = poll_one(fd_, POLLIN, timeout);
  if (pr == 0) return sys::failure(NetErrorKind::timed_out, "accept");
  if (pr < 0) return sys::system_failure("poll", errno);
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return sys::system_failure("accept", errno);
  return TcpStream(c);
}

bool local_socket_accepts(const std::filesystem::path& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The path must fit together with its terminating zero, which the copy below includes.
  if (p.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file left behind by a process that has ended refuses the connect, so the file's
  // existence alone does not count.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

std::expected<std::uint16_t, NetError> probe_listen_loopback(std::uint16_t port) {
  // The services bind with SO_REUSEADDR, so a port held only by TIME_WAIT
  // connections of their last run is free for them: judge it the same way.
  auto l = TcpListener::bind({Ipv4::loopback(), port}, true);
  if (!l) return std::unexpected(l.error());
  return l->port();
}

}  // namespace kv::platform
