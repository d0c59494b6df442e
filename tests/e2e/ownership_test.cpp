// One owner per installation: a second start never touches the first one's
// servers; a stop at any moment leaves nothing running and the data intact;
// a killed supervisor's servers end by themselves; settings are never lost.
#include <gtest/gtest.h>

#include <thread>

#include "demo_root.h"
#include "foundation/ports.h"
#include "platform/process.h"
#include "platform/system.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

std::uint32_t server_pid(const DemoRoot& root, const std::string& name) {
  for (const auto& p : root.own_processes())
    if (!p.args.empty() && std::filesystem::path(p.args[0]).filename() == name) return p.pid;
  return 0;
}

bool nothing_left(const DemoRoot& root, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (root.own_processes().empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return root.own_processes().empty();
}

std::string describe_left(const DemoRoot& root) {
  std::string s;
  for (const auto& p : root.own_processes()) s += p.exe.string() + " (pid " + std::to_string(p.pid) + ")\n";
  return s;
}

TEST(Ownership, SecondStartSaysSoAndLeavesTheFirstOnesServersAlone) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = false, .warm_database = true});
  auto first = root.start();
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 120s)) << root.log();
  const std::uint32_t db = server_pid(root, "mariadbd");
  ASSERT_NE(db, 0u);

  const auto second = root.run_to_end();
  EXPECT_EQ(second.exit_code, 3u);
  const std::string address = "http://127.0.0.1:" + read_text(root.path() / ".kestavion_port_php");
  EXPECT_NE(second.err.find("Kestavion already runs for this installation (at " + address + ")."), std::string::npos)
      << second.err;

  // The first instance's monitor sees nothing to recover, and its server is
  // the same process a while later.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(server_pid(root, "mariadbd"), db);
  EXPECT_EQ(root.log().find("attempting restart"), std::string::npos) << root.log();
  ASSERT_TRUE(platform::request_termination(first.pid()));
  auto code = first.wait_for(60s);
  ASSERT_TRUE(code && code->has_value());
  EXPECT_EQ(**code, 0u);
  EXPECT_TRUE(nothing_left(root, 10s)) << describe_left(root);
}

// SIGTERM at several moments of a first and of a warm start, and right after
// "Ready at": a clean exit, nothing left, no recovery begun after the stop,
// and the next start is healthy with the data kept.
TEST(Ownership, StopAtAnyMomentOfTheStartLeavesNothingRunning) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = false, .warm_database = false});
  // Counted from the moment the program takes stop requests: before its own
  // code runs, a request has the system's default effect and nothing has
  // been started yet.
  const std::vector<std::chrono::milliseconds> offsets{0ms, 300ms, 700ms, 1300ms, 2300ms, 3800ms};
  for (const auto offset : offsets) {
    SCOPED_TRACE("stop " + std::to_string(offset.count()) + " ms after it takes stop requests");
    auto program = root.start();
    ASSERT_TRUE(wait_until_it_takes_stop_requests(program.pid(), 30s));
    std::this_thread::sleep_for(offset);
    const std::size_t mark = root.log().size();
    ASSERT_TRUE(platform::request_termination(program.pid()));
    auto code = program.wait_for(60s);
    ASSERT_TRUE(code && code->has_value()) << "the program did not stop";
    EXPECT_EQ(**code, 0u);
    EXPECT_TRUE(nothing_left(root, 5s)) << describe_left(root);
    EXPECT_EQ(root.log().substr(mark).find("attempting restart"), std::string::npos) << root.log().substr(mark);
    EXPECT_FALSE(std::filesystem::exists(root.path() / ".kestavion_ports"));
  }
  // In the moment "Ready at" is written. The log holds the earlier runs'
  // lines too: only this run's line counts.
  const std::size_t this_run = root.log().size();
  auto program = root.start();
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 180s, this_run)) << root.log().substr(this_run);
  const std::size_t mark = root.log().size();
  ASSERT_TRUE(platform::request_termination(program.pid()));
  auto code = program.wait_for(60s);
  ASSERT_TRUE(code && code->has_value());
  EXPECT_EQ(**code, 0u);
  EXPECT_TRUE(nothing_left(root, 5s)) << describe_left(root);
  EXPECT_EQ(root.log().substr(mark).find("attempting restart"), std::string::npos);

  // The next start is healthy.
  const std::size_t before = root.log().size();
  auto again = root.start();
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 180s, before)) << root.log().substr(before);
  ASSERT_TRUE(platform::request_termination(again.pid()));
  ASSERT_TRUE(again.wait_for(60s));
}

// The supervisor killed outright: its servers end by themselves, and the
// next start is healthy on the same remembered ports.
TEST(Ownership, KilledSupervisorsServersEndByThemselvesAndPortsAreKept) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = false, .warm_database = true});
  auto program = root.start();
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 120s)) << root.log();
  const std::string db_port = read_text(root.path() / ".kestavion_port_db");
  const std::string php_port = read_text(root.path() / ".kestavion_port_php");
  ASSERT_TRUE(program.kill());
  ASSERT_TRUE(program.wait());
  EXPECT_TRUE(nothing_left(root, 10s)) << describe_left(root);

  const std::size_t before = root.log().size();
  auto again = root.start();
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:" + php_port + "\n", 120s, before))
      << root.log().substr(before);
  EXPECT_EQ(read_text(root.path() / ".kestavion_port_db"), db_port);

  // A clean stop, and a start within seconds keeps both ports too (the
  // services' own closed connections do not make them look taken).
  ASSERT_TRUE(platform::request_termination(again.pid()));
  ASSERT_TRUE(again.wait_for(60s));
  const std::size_t third = root.log().size();
  auto last = root.start();
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:" + php_port + "\n", 120s, third))
      << root.log().substr(third);
  EXPECT_EQ(read_text(root.path() / ".kestavion_port_db"), db_port);
  ASSERT_TRUE(platform::request_termination(last.pid()));
  ASSERT_TRUE(last.wait_for(60s));
}

// `--stop` from another process: while the first start is still under way
// and once it is ready, the running program makes its ordered stop (status 0,
// nothing left) and `--stop` returns only when it has; with nothing running it
// says so with status 3. `--root` names the installation from anywhere.
TEST(Ownership, StopCommandEndsTheRunningInstanceAndWaitsForIt) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = false, .warm_database = false});
  for (const bool ready : {false, true}) {
    SCOPED_TRACE(ready ? "once ready" : "while starting");
    const std::size_t mark = root.log().size();
    auto program = root.start();
    ASSERT_TRUE(wait_until_it_takes_stop_requests(program.pid(), 30s));
    if (ready) ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 180s, mark)) << root.log().substr(mark);
    else ASSERT_TRUE(root.wait_for_log("Preflight OK", 60s, mark)) << root.log().substr(mark);
    const auto stop = root.run_to_end({"--stop"});
    EXPECT_EQ(stop.exit_code, 0u) << stop.out << stop.err;
    EXPECT_NE(stop.out.find("Kestavion has stopped."), std::string::npos) << stop.out;
    // It returned only once the program had ended.
    auto code = program.wait_for(ready ? 1s : 5s);
    ASSERT_TRUE(code && code->has_value()) << "the program still runs after --stop returned";
    EXPECT_EQ(**code, 0u);
    EXPECT_TRUE(nothing_left(root, 2s)) << describe_left(root);
    EXPECT_FALSE(std::filesystem::exists(root.path() / ".kestavion_ports"));
  }
  const auto none = root.run_to_end({"--stop"});
  EXPECT_EQ(none.exit_code, 3u) << none.out << none.err;
  EXPECT_NE(none.out.find("Kestavion is not running for"), std::string::npos) << none.out;

  // The program of another folder, pointed at this installation.
  const std::size_t mark = root.log().size();
  auto program = root.start();
  ASSERT_TRUE(root.wait_for_log("] Ready at http://127.0.0.1:", 180s, mark)) << root.log().substr(mark);
  const auto status = root.run_to_end(KV_SERVER_BINARY, {"--root", root.path().string(), "--status"});
  EXPECT_EQ(status.exit_code, 0u) << status.out << status.err;
  EXPECT_NE(status.out.find("Kestavion is running at http://127.0.0.1:"), std::string::npos) << status.out;
  const auto stop = root.run_to_end(KV_SERVER_BINARY, {"--stop", "--root", root.path().string()});
  EXPECT_EQ(stop.exit_code, 0u) << stop.out << stop.err;
  auto code = program.wait_for(5s);
  ASSERT_TRUE(code && code->has_value());
  EXPECT_EQ(**code, 0u);
}

// Settings that exist but cannot be read: the start fails before any server
// runs, and the file is neither rewritten nor replaced by a new password.
TEST(Ownership, UnreadableSettingsFailTheStartAndStayUntouched) {
  if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
  DemoRoot root({.bundle = false, .warm_database = true});
  std::filesystem::remove(root.path() / "kestavion.conf");
  std::filesystem::create_directory(root.path() / "kestavion.conf");
  const auto r = root.run_to_end();
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_NE(r.err.find("Cannot read the installation settings (" + (root.path() / "kestavion.conf").string()),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "kestavion.conf"));
  EXPECT_EQ(root.log().find("Starting MariaDB"), std::string::npos);
  EXPECT_TRUE(nothing_left(root, 2s));
}

}  // namespace
}  // namespace kv::test
