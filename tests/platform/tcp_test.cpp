#include <gtest/gtest.h>

#include <thread>

#include "platform/net.h"

namespace kv::platform {
namespace {

TEST(Tcp, ConnectSendReceiveOnLoopback) {
  auto l = TcpListener::bind({Ipv4::loopback(), 0});
  ASSERT_TRUE(l) << l.error();
  ASSERT_NE(l->port(), 0);
  std::thread server([&] {
    auto c = l->accept(std::chrono::seconds(5));
    ASSERT_TRUE(c);
    char buf[16] = {};
    auto n = c->recv_some(buf, sizeof buf);
    ASSERT_TRUE(n);
    ASSERT_TRUE(c->send_all(std::string("echo:") + std::string(buf, *n)));
  });
  auto s = TcpStream::connect({Ipv4::loopback(), l->port()}, std::chrono::milliseconds(500));
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->set_recv_timeout(std::chrono::seconds(5)));
  EXPECT_TRUE(s->set_send_timeout(std::chrono::seconds(2)));
  ASSERT_TRUE(s->send_all("hi"));
  char buf[32] = {};
  auto n = s->recv_some(buf, sizeof buf);
  server.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "echo:hi");
}

TEST(Tcp, RefusedConnectionAndReceiveTimeout) {
  auto l = TcpListener::bind({Ipv4::loopback(), 0});
  ASSERT_TRUE(l);
  const std::uint16_t port = l->port();
  {
    // Accepted by the kernel but never answered: the read times out.
    auto s = TcpStream::connect({Ipv4::loopback(), port}, std::chrono::milliseconds(500));
    ASSERT_TRUE(s);
    s->set_recv_timeout(std::chrono::milliseconds(100));
    char c;
    EXPECT_FALSE(s->recv_some(&c, 1));
  }
  l->close();
  EXPECT_FALSE(TcpStream::connect({Ipv4::loopback(), port}, std::chrono::milliseconds(500)));
}

TEST(Tcp, ListenProbeReportsTakenPortsAndAssignsForZero) {
  auto assigned = probe_listen_loopback(0);
  ASSERT_TRUE(assigned);
  EXPECT_NE(*assigned, 0);
  auto l = TcpListener::bind({Ipv4::loopback(), 0});
  ASSERT_TRUE(l);
  EXPECT_FALSE(probe_listen_loopback(l->port()));
}

// A service that closed its connections first leaves them in TIME_WAIT on
// its own port; the services rebind such a port at once, so the probe must
// judge it free too (a restart keeps its remembered ports).
TEST(Tcp, PortHeldOnlyByTimeWaitConnectionsIsFree) {
  std::uint16_t port = 0;
  {
    auto l = TcpListener::bind({Ipv4::loopback(), 0}, true);
    ASSERT_TRUE(l);
    port = l->port();
    auto client = TcpStream::connect({Ipv4::loopback(), port}, std::chrono::milliseconds(500));
    ASSERT_TRUE(client);
    auto served = l->accept(std::chrono::seconds(5));
    ASSERT_TRUE(served);
    served->close();  // the service's side closes first: TIME_WAIT is on its port
    char c;
    client->set_recv_timeout(std::chrono::seconds(2));
    (void)client->recv_some(&c, 1);
    client->close();
  }
  EXPECT_TRUE(probe_listen_loopback(port)) << "port " << port;
}

}  // namespace
}  // namespace kv::platform
