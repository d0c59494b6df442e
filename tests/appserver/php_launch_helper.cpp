// Starts PHP through start_php and records what the running child got:
//   php_launch_helper ROOT PHP_PORT DB_PORT OUT_DIR
// writes OUT_DIR/cmdline and OUT_DIR/environ (copies of /proc/<pid>/...) and
// OUT_DIR/answer (the HTTP reply to "GET /"), then ends the child. The tests
// run it inside a network namespace of its own when PHP listens on every
// interface.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "appserver/php_launcher.h"
#include "support/installation.h"
#include "foundation/child_processes.h"
#include "platform/net.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string http_get(std::uint16_t port) {
  auto s = kv::platform::TcpStream::connect({kv::platform::Ipv4::loopback(), port}, std::chrono::seconds(5));
  if (!s) return "connect failed: " + kv::platform::net_error_text(s.error());
  s->set_recv_timeout(std::chrono::seconds(20));
  if (!s->send_all("GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) return "send failed";
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s->recv_some(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const kv::Path root = argv[1];
  const auto php_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const auto db_port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  const std::string out = argv[4];

  auto child = kv::start_php(kv::test::installation_of(root), php_port, db_port);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().text.c_str());
    return 1;
  }
  const std::string proc = "/proc/" + std::to_string(child->pid());
  const bool up = kv::wait_for_port(php_port, std::chrono::seconds(20));
  std::ofstream(out + "/cmdline", std::ios::binary) << slurp(proc + "/cmdline");
  std::ofstream(out + "/environ", std::ios::binary) << slurp(proc + "/environ");
  std::ofstream(out + "/answer", std::ios::binary) << (up ? http_get(php_port) : std::string("not listening"));
  (void)child->kill();
  (void)child->wait();
  return up ? 0 : 3;
}
