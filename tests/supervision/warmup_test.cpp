/*
 * Runs the warmup against a scripted HTTP server and then against a port without one, and checks
 * the requests sent and the closing log line. Both tests create tmp/ first, as the log is read
 * from there, and both use the shortened waits from fast().
 */
#include <gtest/gtest.h>

#include "foundation/runtime_env.h"
#include "platform/system.h"
#include "scripted_http.h"
#include "support/temp_dir.h"
#include "supervision/warmup.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Cuts the pauses to 10 ms and the network limits to 300 ms, so seven routes finish quickly even
// when none answers.
WarmupTimings fast() {
  WarmupTimings t;
  t.initial_delay = 10ms;
  t.after_route = 10ms;
  t.connect = 300ms;
  t.recv_timeout = 300ms;
  return t;
}

TEST(Warmup, RequestsEveryRouteOnceInOrderThenLogs) {
  test::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  // Error statuses and redirects are read and left like any other answer.
  test::ScriptedHttpServer server({test::http_reply(302), test::http_reply(500), test::http_reply(200)});
  run_opcache_warmup(root.path(), server.port(), fast());
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/home", "/sales4", "/receivings4", "/products2", "/sales/manage",
                                                      "/receivings4/manage", "/config"}));
  // The whole request text is compared, so any change to a header, its order or the line endings
  // fails here.
  EXPECT_EQ(server.requests()[0], "GET /home HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                      "\r\nUser-Agent: Kestavion-Warmup\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(test::read_text(root / "tmp/kestavion_server.log").ends_with("] Rocket OPcache warmup completed\n"));
}

TEST(Warmup, NothingListeningStillEndsWithTheClosingLine) {
  test::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  // The probe yields just a port number, and this test starts no server on it.
  auto port = platform::probe_listen_loopback(0);
  ASSERT_TRUE(port);
  run_opcache_warmup(root.path(), *port, fast());
  EXPECT_TRUE(test::read_text(root / "tmp/kestavion_server.log").ends_with("] Rocket OPcache warmup completed\n"));
}

}  // namespace
}  // namespace kv
