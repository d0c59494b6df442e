/*
 * Checks the HTTP readiness probe in two steps. The judging of a reply's first bytes and the
 * request text are tested as plain functions. Then http_ready runs against scripted servers, where
 * the recorded paths and the elapsed time show which path was tried and where a pause fell. The
 * paths go from /health/ready to /login to /, moving on when a reply is judged a failure.
 */
#include <gtest/gtest.h>

#include "foundation/child_processes.h"
#include "platform/system.h"
#include "scripted_http.h"
#include "supervision/http_ready.h"
#include "support/case_names.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::http_reply;
using test::ScriptedHttpServer;

// Status and readiness are kept apart because they can differ: a 12-byte reply yields status 200
// and still does not count as ready.
struct StatusCase {
  std::string first_read;
  std::optional<std::uint16_t> status;
  bool ready;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << test::shown_text(c.first_read); }
class ResponseJudging : public ::testing::TestWithParam<StatusCase> {};
TEST_P(ResponseJudging, OnlyTheSecondFieldOfTheFirstThirtyBytesCounts) {
  EXPECT_EQ(response_status(GetParam().first_read), GetParam().status);
  EXPECT_EQ(is_ready_response(GetParam().first_read), GetParam().ready);
}
// The cases mark the edges of the ready range: 199 and 404 fail, 200 and 399 pass. 70000 does not
// fit a std::uint16_t, so there is no status. In the last case a three-byte UTF-8 space separates
// the fields; its literal is split because the hex escape would otherwise swallow the digits of
// 204.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseJudging,
    ::testing::Values(StatusCase{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", 200, true},
                      StatusCase{"HTTP/1.1 302 Found\r\nLocation: /login\r\n", 302, true},
                      StatusCase{"HTTP/1.1 399 X\r\n", 399, true}, StatusCase{"HTTP/1.1 404 Not Found\r\n", 404, false},
                      StatusCase{"HTTP/1.1 500 Internal Server Error\r\n", 500, false},
                      StatusCase{"HTTP/1.1 199 X\r\n\r\n", 199, false},
                      StatusCase{"HTTP/1.1 200", 200, false},  // 12 bytes: never judged
                      StatusCase{"  HTTP/1.0\t\t200\r\nX: y\r\n", 200, true},
                      StatusCase{"HTTP/1.1 70000 X\r\n\r\n", std::nullopt, false},
                      StatusCase{"HTTP/1.1 2O0 OK\r\n\r\n", std::nullopt, false},
                      StatusCase{"garbage-without-blank\r\n", std::nullopt, false},
                      // The code lies beyond the first 30 bytes.
                      StatusCase{"HTTP/1.1                      200 OK\r\n", std::nullopt, false},
                      StatusCase{"HTTP/1.1\xE2\x80\x83" "204 X\r\n\r\n", 204, true}));

TEST(ReadinessRequest, IsExact) {
  EXPECT_EQ(readiness_request("/health/ready", 49731),
            "GET /health/ready HTTP/1.1\r\nHost: 127.0.0.1:49731\r\nConnection: close\r\n\r\n");
}

// A long pause makes every pause visible in the elapsed time.
HttpProbeTimings slow_pause() {
  HttpProbeTimings t;
  t.pause = 1500ms;
  return t;
}

TEST(HttpReady, NextPathFollowsAtOnceWithoutPause) {
  // The 404 sends the probe on to the second path. A single pause of 1500 ms in between would
  // break the 1400 ms limit below.
  ScriptedHttpServer server({http_reply(404), http_reply(200)});
  const auto t0 = platform::mono_now();
  EXPECT_TRUE(http_ready(server.port(), 20s, slow_pause()));
  EXPECT_LT(platform::mono_now() - t0, 1400ms);
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/health/ready", "/login"}));
  EXPECT_EQ(server.requests()[1],
            "GET /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
}

TEST(HttpReady, RedirectCountsAsReady) {
  ScriptedHttpServer server({http_reply(302)});
  EXPECT_TRUE(http_ready(server.port(), 20s));
  // One request means that the redirect was taken as the answer and its target not fetched.
  EXPECT_EQ(server.paths().size(), 1u);
}

TEST(HttpReady, ShortFirstReadIsRetriedOnTheSamePath) {
  // The first reply is too short to be judged, so it says nothing against the path, which is asked
  // again after the pause.
  ScriptedHttpServer server({"HTTP/1.1 200", http_reply(200)});
  HttpProbeTimings t;
  t.pause = 10ms;
  EXPECT_TRUE(http_ready(server.port(), 20s, t));
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/health/ready", "/health/ready"}));
}

TEST(HttpReady, EveryPathFailingKeepsTryingTheLastOne) {
  ScriptedHttpServer server({http_reply(500)});
  HttpProbeTimings t;
  t.pause = 50ms;
  EXPECT_FALSE(http_ready(server.port(), 1s, t));
  auto paths = server.paths();
  ASSERT_GE(paths.size(), 4u);
  EXPECT_EQ(paths[0], "/health/ready");
  EXPECT_EQ(paths[1], "/login");
  for (std::size_t i = 2; i < paths.size(); ++i) EXPECT_EQ(paths[i], "/");
}

TEST(HttpReady, ServerThatNeverAnswersCostsOneFullReadAndAPause) {
  ScriptedHttpServer server({"<silent>"});
  HttpProbeTimings t;
  t.recv_timeout = 600ms;
  t.pause = 200ms;
  const auto t0 = platform::mono_now();
  // The budget of 100 ms is spent during the first read, yet the read's 600 ms and the pause of
  // 200 ms both run out, 800 ms in all; the check at 750 ms leaves some room for the timers.
  EXPECT_FALSE(http_ready(server.port(), 100ms, t));
  const auto elapsed = platform::mono_now() - t0;
  EXPECT_GE(elapsed, 750ms);  // the attempt that began runs to its end
  EXPECT_EQ(server.paths().size(), 1u);
}

// The pause after a refused connection ends as soon as the port accepts: a
// probe whose pause outlasts its budget still gets its answer.
TEST(HttpReady, ProbesAsSoonAsThePortAccepts) {
  const auto port = platform::probe_listen_loopback(0);
  ASSERT_TRUE(port);
  auto server = spawn_hidden(KV_TEST_CHILD, {"sleep:300", "http:" + std::to_string(*port) + ":200"});
  ASSERT_TRUE(server);
  HttpProbeTimings t;
  // The child sleeps 300 ms before it listens, so the first connection is refused. With a pause
  // far longer than the 20 s budget, success is possible only if the opening port cuts the pause
  // short.
  t.pause = 120s;
  EXPECT_TRUE(http_ready(*port, 20s, t));
  (void)server->kill();
  (void)server->wait();
}

// A server that accepts connections but answers errors gives no sign: the
// last path is tried again only after each whole pause.
TEST(HttpReady, AcceptingButFailingServerIsProbedAtThePaceOfThePause) {
  ScriptedHttpServer server({http_reply(500)});
  HttpProbeTimings t;
  t.pause = 100ms;
  EXPECT_FALSE(http_ready(server.port(), 1s, t));
  // "/health/ready" and "/login" without a pause, then "/" at most once per
  // pause within the budget (plus the attempt that starts it).
  const auto n = server.paths().size();
  EXPECT_GE(n, 3u);
  // This comes to 2 + 1 + 10 = 13 requests at most.
  EXPECT_LE(n, 2u + 1u + 1000u / 100u);
}

TEST(HttpReady, NothingListeningOrZeroBudgetIsFalse) {
  auto port = platform::probe_listen_loopback(0);
  ASSERT_TRUE(port);
  HttpProbeTimings t;
  t.pause = 20ms;
  EXPECT_FALSE(http_ready(*port, 300ms, t));

  ScriptedHttpServer server({http_reply(200)});
  EXPECT_FALSE(http_ready(server.port(), 0ms));
  // Gives a request sent in spite of the zero budget time to arrive and be recorded.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace kv
