// Sockets' ownership, the rules above single calls and the texts of their
// errors, on every system.
#include <ostream>
#include <utility>

#include "platform/net.h"
#include "platform/portable/socket_primitives.h"

namespace kv::platform {

namespace {

// The -1 is stored before the socket is closed, so a second close, or the destructor after an
// explicit close, finds nothing to do.
void close_fd(int& fd) {
  if (fd != -1) sys::close_socket(std::exchange(fd, -1));
}

// A move: `fd` gives up its own socket and takes over `from`'s.
void take_over(int& fd, int& from) {
  // Without this test, assigning a stream to itself would close the very socket it should keep.
  if (&fd == &from) return;
  close_fd(fd);
  fd = std::exchange(from, -1);
}

}  // namespace

std::string net_error_text(const NetError& error) {
  const std::string& op = error.os.operation;
  switch (error.kind) {
    case NetErrorKind::system: break;
    case NetErrorKind::timed_out: return op + ": timed out";
    case NetErrorKind::wrote_nothing: return op + ": wrote nothing";
    case NetErrorKind::closed: return "socket is closed";
    case NetErrorKind::not_ipv4: return op + ": not an IPv4 address";
    case NetErrorKind::no_winsock: return "Winsock could not be started";
  }
  std::string text = os_error_text(error.os);
  const std::string number = " (os error " + std::to_string(error.os.code) + ")";
  // The number is cut only when the error does not want it and the text really ends with it: for
  // code 5 the ending " (os error 5)" goes, and a text without that ending stays whole.
  if (!error.code_in_text && text.ends_with(number)) text.resize(text.size() - number.size());
  return text;
}

std::ostream& operator<<(std::ostream& out, const NetError& error) { return out << net_error_text(error); }

TcpStream::~TcpStream() { close(); }
TcpStream::TcpStream(TcpStream&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  take_over(fd_, o.fd_);
  return *this;
}
void TcpStream::close() { close_fd(fd_); }

// Sends piece by piece, as one call may take only part of the data. Empty data succeeds without a
// call; after an error some of the data may already have gone out.
std::expected<void, NetError> TcpStream::send_all(std::string_view data) {
  while (!data.empty()) {
    auto n = send_some(data);
    if (!n) return std::unexpected(n.error());
    // Nothing would shrink after a write of 0 bytes, so the loop could run for ever.
    if (*n == 0) return sys::failure(NetErrorKind::wrote_nothing, "send");
    data.remove_prefix(*n);
  }
  return {};
}

TcpListener::~TcpListener() { close(); }
TcpListener::TcpListener(TcpListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  // The port is copied, not cleared: the moved-from listener keeps its number but has no socket.
  if (this != &o) port_ = o.port_;
  take_over(fd_, o.fd_);
  return *this;
}
void TcpListener::close() { close_fd(fd_); }

UdpSocket::~UdpSocket() { close(); }
UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  take_over(fd_, o.fd_);
  return *this;
}
void UdpSocket::close() { close_fd(fd_); }

}  // namespace kv::platform
