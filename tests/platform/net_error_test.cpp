// What the socket calls report when they fail, and the texts made of it, on
// loopback only.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>

#include "platform/net.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

// The failures of a real socket call: what it must be and say.
struct FailureCase {
  const char* what;
  // Holds the call instead of its result, so the sockets are opened when the test runs and not
  // while the table is built.
  std::function<std::expected<void, NetError>()> fail;
  NetErrorKind kind;
  const char* operation;
  // A null pointer marks the rows where the wording and the code come from the operating system;
  // for those the test builds the expected text itself.
  const char* text;  // the whole text; nullptr for the system's words
  bool number_left_out_on_posix;  // UDP's system errors there
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.what; }

// Drops the value and keeps only the error, so calls that return streams, listeners, endpoints or
// byte counts fit the one signature of FailureCase::fail. It is also used to pass on a failure of
// the set-up steps.
template <typename T>
std::expected<void, NetError> outcome(std::expected<T, NetError> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// A port nothing listens on: one that was just given and closed again.
std::uint16_t closed_tcp_port() {
  // Port 0 lets the system pick a free one. The listener is gone once the function returns, and 0
  // comes back if the bind failed.
  auto l = TcpListener::bind({Ipv4::loopback(), 0});
  return l ? l->port() : 0;
}

UdpSocket closed_udp_socket() {
  auto s = UdpSocket::bind({Ipv4::loopback(), 0});
  if (!s) return {};
  // Closed by hand while the object lives on, because the rows below call methods on a socket that
  // is closed but still there. If the bind fails, they get a default-constructed socket instead.
  s->close();
  return std::move(*s);
}

const FailureCase kFailures[] = {
    {"refused connection",
     [] { return outcome(TcpStream::connect({Ipv4::loopback(), closed_tcp_port()}, 5s)); },
     NetErrorKind::system, "connect", nullptr, false},
    {"tcp port taken",
     [] {
       auto l = TcpListener::bind({Ipv4::loopback(), 0});
       if (!l) return outcome(std::move(l));
       // The first listener is still alive while this second bind runs, which is what makes the
       // port taken.
       return outcome(TcpListener::bind({Ipv4::loopback(), l->port()}));
     },
     NetErrorKind::system, "bind", nullptr, false},
    {"nobody connects",
     [] {
       auto l = TcpListener::bind({Ipv4::loopback(), 0});
       if (!l) return outcome(std::move(l));
       // Nobody is told the port, so the wait runs its full 20 ms and ends as a timeout.
       return outcome(l->accept(20ms));
     },
     NetErrorKind::timed_out, "accept", "accept: timed out", false},
    {"udp port taken",
     [] {
       auto a = UdpSocket::bind({Ipv4::loopback(), 0});
       if (!a) return outcome(std::move(a));
       auto at = a->local_endpoint();
       if (!at) return outcome(std::move(at));
       // Binds to the very endpoint the first socket reports, with that socket still open.
       return outcome(UdpSocket::bind(*at));
     },
     NetErrorKind::system, "bind", nullptr, true},
    {"no datagram comes",
     [] {
       auto a = UdpSocket::bind({Ipv4::loopback(), 0});
       if (!a) return outcome(std::move(a));
       (void)a->set_recv_timeout(20ms);
       std::array<char, 8> buf{};
       // No one sends to this port, so the receive ends through the 20 ms limit set above and the
       // buffer stays unused.
       return outcome(a->recv_from(buf.data(), buf.size()));
     },
     NetErrorKind::timed_out, "recvfrom", "recvfrom: timed out", false},
    {"send on a closed socket", [] { return outcome(closed_udp_socket().send_to({Ipv4::loopback(), 9}, "x")); },
     NetErrorKind::closed, "", "socket is closed", false},
    {"receive on a closed socket",
     [] {
       std::array<char, 8> buf{};
       return outcome(closed_udp_socket().recv_from(buf.data(), buf.size()));
     },
     NetErrorKind::closed, "", "socket is closed", false},
    {"connect a closed socket", [] { return closed_udp_socket().connect({Ipv4::loopback(), 9}); },
     NetErrorKind::closed, "", "socket is closed", false},
    {"address of a closed socket", [] { return outcome(closed_udp_socket().local_endpoint()); },
     NetErrorKind::closed, "", "socket is closed", false},
};

class SocketFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SocketFailure, ReportsItsKindOperationAndText) {
  const FailureCase& c = GetParam();
  auto r = c.fail();
  ASSERT_FALSE(r) << c.what << " succeeded";
  // Refers into r, which therefore has to live until the end of the test.
  const NetError& e = r.error();
  EXPECT_EQ(e.kind, c.kind) << e;
  EXPECT_EQ(e.os.operation, c.operation) << e;
  std::ostringstream printed;
  printed << e;
  // Printing an error and asking for its text must give the same words.
  EXPECT_EQ(printed.str(), net_error_text(e));
  if (c.text != nullptr) {
    EXPECT_EQ(net_error_text(e), c.text);
    // Rows with a fixed text stop here; what follows needs a system error code, which they are not
    // expected to have.
    return;
  }
  // The system's own words for its code.
  EXPECT_NE(e.os.code, 0u);
  // Starts from the full system text, which ends with the number, and cuts it below where the row
  // asks for that.
  std::string expected = os_error_text(e.os);
#ifndef _WIN32
  if (c.number_left_out_on_posix) {
    const std::string number = " (os error " + std::to_string(e.os.code) + ")";
    // Also guards the subtraction that follows: the text is now known to be at least as long as
    // the suffix. With code 98 the suffix is " (os error 98)", so 14 characters are cut off.
    ASSERT_TRUE(expected.ends_with(number)) << expected;
    expected.resize(expected.size() - number.size());
  }
#endif
  EXPECT_EQ(net_error_text(e), expected);
  EXPECT_TRUE(net_error_text(e).starts_with(std::string(c.operation) + ": ")) << e;
}

INSTANTIATE_TEST_SUITE_P(Net, SocketFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& failure) {
                           std::string name = failure.param.what;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "refused connection" becomes "refused_connection".
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

// The failures no loopback socket can be made to show on demand.
struct TextCase {
  // Built by hand from a kind, an operation and the code 0, so no socket is involved. The Winsock
  // row has an empty operation, and its text has no "operation: " in front.
  NetError error;
  const char* text;
};
void PrintTo(const TextCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class NetErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(NetErrorText, IsTheFixedText) { EXPECT_EQ(net_error_text(GetParam().error), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Net, NetErrorText,
    ::testing::Values(TextCase{{NetErrorKind::timed_out, {"connect", 0}}, "connect: timed out"},
                      TextCase{{NetErrorKind::wrote_nothing, {"send", 0}}, "send: wrote nothing"},
                      TextCase{{NetErrorKind::not_ipv4, {"getsockname", 0}}, "getsockname: not an IPv4 address"},
                      TextCase{{NetErrorKind::no_winsock, {"", 0}}, "Winsock could not be started"}));

}  // namespace
}  // namespace kv::platform
