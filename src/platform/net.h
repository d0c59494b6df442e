// TCP and UDP sockets over IPv4. Every socket is close-on-exec.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"

namespace kv::platform {

// Why a socket call failed. `os.operation` names the call that failed;
// `os.code` is the system's code, and means something only for `system`.
enum class NetErrorKind {
  system,         // the system refused the call
  timed_out,      // nothing came within the time allowed
  wrote_nothing,  // a send took no byte
  closed,         // the socket was closed before the call
  not_ipv4,       // the system answered with an address of another family
  no_winsock,     // Windows' socket library could not be started
};
struct NetError {
  NetErrorKind kind = NetErrorKind::system;
  OsError os;
  // Whether a system error's text ends with "(os error N)": UDP sockets on
  // POSIX leave the number out.
  bool code_in_text = true;
};

// system: "<operation>: <the system's text> (os error N)" (or without the
// number, see `code_in_text`); timed_out: "<operation>: timed out";
// wrote_nothing: "<operation>: wrote nothing"; closed: "socket is closed";
// not_ipv4: "<operation>: not an IPv4 address"; no_winsock: "Winsock could
// not be started".
std::string net_error_text(const NetError& error);
// Writes net_error_text(error).
std::ostream& operator<<(std::ostream& out, const NetError& error);

// An IPv4 address in host byte order.
struct Ipv4 {
  std::uint32_t value = 0;
  static constexpr Ipv4 loopback() { return {0x7f000001u}; }
  static constexpr Ipv4 any() { return {0}; }
  static constexpr Ipv4 broadcast() { return {0xffffffffu}; }
  friend bool operator==(Ipv4, Ipv4) = default;
};
std::optional<Ipv4> parse_ipv4(std::string_view text);  // dotted decimal only
std::string format_ipv4(Ipv4 addr);

struct Endpoint {
  Ipv4 addr;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

class TcpStream {
 public:
  TcpStream() = default;
  ~TcpStream();
  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Connects within `timeout`.
  static std::expected<TcpStream, NetError> connect(Endpoint to, std::chrono::milliseconds timeout);
  bool set_recv_timeout(std::chrono::milliseconds t);
  bool set_send_timeout(std::chrono::milliseconds t);
  // One send call; returns bytes written (0 means nothing was written).
  std::expected<std::size_t, NetError> send_some(std::string_view data);
  // Sends everything; fails on an error or a send that writes nothing.
  std::expected<void, NetError> send_all(std::string_view data);
  // One receive call into `buf`; 0 at end of stream.
  std::expected<std::size_t, NetError> recv_some(char* buf, std::size_t len);
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  explicit TcpStream(int fd) : fd_(fd) {}
  friend class TcpListener;
  int fd_ = -1;
};

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds and listens (backlog 128); no address-reuse option is set.
  static std::expected<TcpListener, NetError> bind(Endpoint at, bool reuse_addr = false);
  std::uint16_t port() const { return port_; }
  // Waits at most `timeout` for a connection.
  std::expected<TcpStream, NetError> accept(std::chrono::milliseconds timeout);
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Binds a listening TCP socket to 127.0.0.1:port and closes it at once, with
// the address-reuse rule the servers themselves use (POSIX: SO_REUSEADDR, so
// TIME_WAIT connections of a stopped service do not make its port look
// taken; Windows: SO_EXCLUSIVEADDRUSE). Returns the port bound (the assigned
// one for port 0), or an error.
std::expected<std::uint16_t, NetError> probe_listen_loopback(std::uint16_t port);

struct Datagram {
  std::size_t size = 0;
  Endpoint from;
};

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  static std::expected<UdpSocket, NetError> bind(Endpoint at);
  bool set_broadcast(bool on);
  bool set_recv_timeout(std::chrono::milliseconds t);
  // Fixes the peer without sending anything (lets the system choose a route).
  std::expected<void, NetError> connect(Endpoint to);
  std::expected<Endpoint, NetError> local_endpoint() const;
  std::expected<std::size_t, NetError> send_to(Endpoint to, std::string_view data);
  // Waits up to the receive timeout; an error on time-out.
  std::expected<Datagram, NetError> recv_from(char* buf, std::size_t len);
  void close();

 private:
  int fd_ = -1;
};

struct Ipv4Interface {
  std::string name;
  Ipv4 addr;
  Ipv4 netmask;
  bool up = false;
  bool loopback = false;
};
// Whether a server accepts connections on the local (Unix-domain) socket at
// `path`; the connection is closed at once.
bool local_socket_accepts(const std::filesystem::path& path);

// IPv4 addresses of this machine's interfaces, in the system's order.
std::vector<Ipv4Interface> list_ipv4_interfaces();

}  // namespace kv::platform
