/*
 * Visits the application's main pages one after another over loopback connections, on a thread
 * that start_opcache_warmup hands to its caller. A route that fails is passed over, and a stop
 * request takes effect in the pauses between routes.
 */
#include "supervision/warmup.h"

#include "foundation/stop_wait.h"

#include <array>
#include <thread>

#include "foundation/server_log.h"
#include "platform/net.h"
#include "platform/system.h"
#include "supervision/http_ready.h"

namespace kv {

std::string warmup_request(std::string_view path, std::uint16_t port) {
  return loopback_get_request(path, port, "User-Agent: Kestavion-Warmup\r\n");
}

void run_opcache_warmup(const Path& install_root, std::uint16_t php_port, const WarmupTimings& t,
                        const std::stop_token& stop) {
  if (!pause_unless_stopped(stop, t.initial_delay)) return;
  const platform::Endpoint to{platform::Ipv4::loopback(), php_port};
  for (std::string_view route : kWarmupRoutes) {
    if (auto conn = platform::TcpStream::connect(to, t.connect)) {
      (void)conn->set_recv_timeout(t.recv_timeout);
      (void)conn->set_send_timeout(t.send_timeout);
      if (conn->send_all(warmup_request(route, php_port))) {
        // One read is enough to wait for the reply to begin; its content is dropped.
        std::array<char, 4096> buf{};
        (void)conn->recv_some(buf.data(), buf.size());
      }
      conn->close();
    }
    if (!pause_unless_stopped(stop, t.after_route)) return;
  }
  // With the default timings and instant replies this is reached after 9000 + 7 * 900 = 15300 ms.
  append_server_log(install_root, "Rocket OPcache warmup completed");
}

std::jthread start_opcache_warmup(const Path& install_root, std::uint16_t php_port, const WarmupTimings& t) {
  // The root and the timings are copied, since the thread can outlive the caller's arguments.
  return std::jthread(
      [root = install_root, php_port, t](std::stop_token stop) { run_opcache_warmup(root, php_port, t, stop); });
}

}  // namespace kv
