/*
 * Checks how the program decides whether a database server is up and accepts its password, and
 * whether the server on a port is its own. The two classifiers turn a tool's exit code and error
 * output into a verdict. ping_database is then run with scripted tools that replay such outputs,
 * which shows how verdicts, pauses and the time budget combine into one answer. The last tests
 * compare the data directory a server names with the expected one, first with a made-up
 * comparison, then with a real server.
 */
#include "database/client_check.h"
#include "support/installation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/net.h"
#include "support/mariadb_fixture.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;

// The client's messages differ in what they prove: an access error means a server answered and
// said no, a connection error means only that nobody answered yet.
constexpr const char* kDenied = "ERROR 1045 (28000): Access denied for user 'root'@'127.0.0.1' (using password: YES)";
constexpr const char* kNoServer = "ERROR 2002 (HY000): Can't connect to server on '127.0.0.1' (115)";
constexpr const char* kAdminDenied =
    "mariadb-admin: connect to server at '127.0.0.1' failed\nerror: 'Access denied for user 'root'@'127.0.0.1'";
constexpr const char* kAdminNoServer =
    "mariadb-admin: connect to server at '127.0.0.1' failed\nerror: 'Can't connect to server on '127.0.0.1' (115)'";

struct ClientCase {
  ExitCode code;
  const char* err;
  ClientVerdict expected;
};
void PrintTo(const ClientCase& c, std::ostream* os) { *os << "exit " << c.code; }
class ClientClassification : public ::testing::TestWithParam<ClientCase> {};
TEST_P(ClientClassification, TellsARefusalFromAServerThatIsNotUp) {
  // Only exit code 1 together with an access error is a refusal. The same text with exit code 2 is
  // a retry, and so is an empty error output, since neither proves that the password was judged.
  EXPECT_EQ(classify_client_run(GetParam().code, GetParam().err), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientClassification,
    ::testing::Values(ClientCase{0, "", ClientVerdict::accepted},
                      ClientCase{1, kDenied, ClientVerdict::refused},
                      ClientCase{1, "ERROR 1698 (28000): Access denied for user 'root'@'localhost'",
                                 ClientVerdict::refused},
                      ClientCase{1, kNoServer, ClientVerdict::retry},
                      ClientCase{1, "ERROR 2003 (HY000): Can't connect to MySQL server", ClientVerdict::retry},
                      ClientCase{1, "", ClientVerdict::retry},
                      ClientCase{2, kDenied, ClientVerdict::retry},
                      ClientCase{137, "", ClientVerdict::retry}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

struct AdminCase {
  ExitCode code;
  const char* err;
  AdminVerdict expected;
};
void PrintTo(const AdminCase& c, std::ostream* os) { *os << "exit " << c.code; }
class AdminClassification : public ::testing::TestWithParam<AdminCase> {};
TEST_P(AdminClassification, FollowsTheAdminRules) {
  // The admin tool's ping can exit with 0 although the login was denied, so the text is read
  // before the code is believed. A denial is a refusal with either code, and "failed" with code 0
  // is a retry. The match is case-sensitive: "access denied" in small letters counts as alive.
  EXPECT_EQ(classify_admin_ping(GetParam().code, GetParam().err), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, AdminClassification,
                         ::testing::Values(AdminCase{0, "", AdminVerdict::alive},
                                           AdminCase{0, kAdminDenied, AdminVerdict::refused},
                                           AdminCase{1, kAdminDenied, AdminVerdict::refused},
                                           AdminCase{0, "something failed", AdminVerdict::retry},
                                           AdminCase{1, kAdminNoServer, AdminVerdict::retry},
                                           AdminCase{1, "", AdminVerdict::retry},
                                           AdminCase{0, "access denied", AdminVerdict::alive}),
                         [](const auto& p) { return "case" + std::to_string(p.index); });

// A scripted client or admin tool answering in turn.
struct PingCase {
  const char* name;
  const char* tool;  // "mariadb" or "mariadb-admin"
  // The answers are given one per run. refused_twice lists a single answer but expects two runs,
  // so the last one is counted on to repeat.
  std::vector<FakeAnswer> answers;
  std::chrono::milliseconds budget;
  bool expected;
  std::size_t expected_calls;  // 0: at least one, number not fixed
};
void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }

class PingWithScriptedTool : public ::testing::TestWithParam<PingCase> {};

TEST_P(PingWithScriptedTool, AnswersFromExitCodesAndErrorOutput) {
  const auto& c = GetParam();
  test::TempDir root("kvping");
  // The quote, the backslash and the space would be damaged by any shell or unescaping step
  // between the settings file and the tool.
  test::write_text(root / "kestavion.conf", "db_root_password = Pw'with\\odd chars\n");
  test::write_fake_tool(root.path(), c.tool, c.answers);
  // The second value is the pause between passes; it is short here so that several passes fit into
  // the budget.
  const PingTimings fast{40ms, 20ms, {}};
  EXPECT_EQ(ping_database(test::installation_of(root.path()), 50999, c.budget, fast), c.expected);
  const auto calls = test::fake_tool_calls(root.path(), c.tool);
  if (c.expected_calls)
    EXPECT_EQ(calls.size(), c.expected_calls);
  else
    EXPECT_GE(calls.size(), 2u);
  for (const auto& call : calls) {
    // The password must reach the tool without showing in its arguments, which other users can
    // read in the process list.
    EXPECT_EQ(call.find("Pw'with"), std::string::npos) << "password on the command line: " << call;
    EXPECT_NE(call.find("--port=50999"), std::string::npos) << call;
  }
  // Every run got the password in its environment.
  const std::string pwd = test::read_text(root / ("mariadb/bin/" + std::string(c.tool) + ".pwd"));
  // One line per run is expected, so a repeated pass that lost the password would make the count
  // too small.
  EXPECT_EQ(test::count_of(pwd, "Pw'with\\odd chars\n"), static_cast<int>(calls.size()));
}

// With the client a single refusal is not final: a second pass may still be accepted, and two in a
// row end the wait long before the 30 seconds are over. With the admin tool the first denial ends
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PingWithScriptedTool,
    ::testing::Values(
        PingCase{"refused_twice", "mariadb", {{1, kDenied}}, 30s, false, 2},
        PingCase{"refused_then_accepted", "mariadb", {{1, kDenied}, {0, ""}}, 30s, true, 2},
        PingCase{"refused_then_unreachable_then_accepted", "mariadb", {{1, kDenied}, {1, kNoServer}, {0, ""}}, 30s,
                 true, 3},
        PingCase{"not_up_yet_is_no_refusal", "mariadb", {{1, kNoServer}, {1, kNoServer}, {1, kNoServer}, {0, ""}},
                 30s, true, 4},
        PingCase{"never_up_runs_out_of_budget", "mariadb", {{1, kNoServer}}, 2s, false, 0},
        PingCase{"accepted_at_once", "mariadb", {{0, ""}}, 30s, true, 1},
        PingCase{"admin_denied_at_once", "mariadb-admin", {{0, kAdminDenied}}, 30s, false, 1},
        PingCase{"admin_failed_with_exit_0_is_repeated", "mariadb-admin", {{0, "failed"}, {0, ""}}, 30s, true, 2},
        PingCase{"admin_not_up_yet", "mariadb-admin", {{1, kAdminNoServer}, {0, "mysqld is alive"}}, 30s, true, 2}),
    [](const auto& p) { return std::string(p.param.name); });

// The pause before the next pass ends as soon as the server's port begins to
// accept connections: a pass runs then, though the pause outlasts the budget.
TEST(PingDatabase, NextPassRunsAsSoonAsThePortAccepts) {
  test::TempDir root("kvping");
  test::write_text(root / "kestavion.conf", "db_root_password = x\n");
  test::write_fake_tool(root.path(), "mariadb", {{1, kNoServer}, {0, ""}});
  // Gives a port that was free a moment ago and that nobody listens on yet, so the first pass
  // meets a closed port.
  const auto port = platform::probe_listen_loopback(0);
  ASSERT_TRUE(port);
  std::atomic<bool> done{false};
  std::jthread server_starts([&] {
    // After the first pass has begun.
    while (test::fake_tool_calls(root.path(), "mariadb").empty()) std::this_thread::sleep_for(5ms);
    auto l = platform::TcpListener::bind({platform::Ipv4::loopback(), *port});
    ASSERT_TRUE(l);
    while (!done) std::this_thread::sleep_for(5ms);
  });
  // The pause of 120s is longer than the budget of 20s, so a second pass can only come from
  // noticing that the port has opened.
  const PingTimings slow{40ms, 120s, {}};
  EXPECT_TRUE(ping_database(test::installation_of(root.path()), *port, 20s, slow));
  // Must be reached on each path once the thread has its listener, because the thread is joined at
  // the end of the scope and loops until this is set. That is why the check above is an EXPECT and
  // not an ASSERT.
  done = true;
  EXPECT_EQ(test::fake_tool_calls(root.path(), "mariadb").size(), 2u);
}

// A port that already accepts is no news: a client that keeps failing runs
// once more at once, and then once per pause.
TEST(PingDatabase, AcceptingPortDoesNotHurryTheNextPasses) {
  test::TempDir root("kvping");
  test::write_text(root / "kestavion.conf", "db_root_password = x\n");
  test::write_fake_tool(root.path(), "mariadb", {{1, kNoServer}});
  auto listener = platform::TcpListener::bind({platform::Ipv4::loopback(), 0});
  ASSERT_TRUE(listener);
  const PingTimings t{40ms, 100ms, {}};
  EXPECT_FALSE(ping_database(test::installation_of(root.path()), listener->port(), 1s, t));
  const auto calls = test::fake_tool_calls(root.path(), "mariadb").size();
  EXPECT_GE(calls, 2u);
  // The budget of 1000 ms holds ten pauses of 100 ms; with the first pass and the one that follows
  // at once that makes 12 runs at most.
  EXPECT_LE(calls, 2u + 1000u / 100u);
}

TEST(PingDatabase, ZeroBudgetRunsNothing) {
  test::TempDir root("kvping");
  test::write_text(root / "kestavion.conf", "db_root_password = x\n");
  test::write_fake_tool(root.path(), "mariadb", {{0, ""}});
  // No time means no attempt, even though this tool would accept at once.
  EXPECT_FALSE(ping_database(test::installation_of(root.path()), 50999, 0ms));
  EXPECT_TRUE(test::fake_tool_calls(root.path(), "mariadb").empty());
}

TEST(PingDatabase, WithoutAnyToolIsThePortProbe) {
  test::TempDir root("kvping");
  auto listener = platform::TcpListener::bind({platform::Ipv4::loopback(), 0});
  ASSERT_TRUE(listener);
  const std::uint16_t open_port = listener->port();
  EXPECT_TRUE(ping_database(test::installation_of(root.path()), open_port, 2s));

  // Binding to port 0 and closing again yields a port without a listener. The first listener is
  // still open meanwhile, so the two ports differ.
  auto spare = platform::TcpListener::bind({platform::Ipv4::loopback(), 0});
  ASSERT_TRUE(spare);
  const std::uint16_t closed_port = spare->port();
  spare->close();
  EXPECT_FALSE(ping_database(test::installation_of(root.path()), closed_port, 300ms));
}

// The data directory a server names against ours: the file system decides
// (here a stand-in that knows two spellings of one folder and, like
// Windows' C++ library, takes a folder named with a separator at the end
// for another one); an empty answer is no evidence of another server.
TEST(OtherServer, OnlyAnAnswerNamingAnotherFolderIsAnotherServer) {
  // The second clause works in one direction only, so the answered folder has to be passed first.
  // lexically_normal keeps a separator at the end, so the caller must strip it before comparing.
  const auto same = [](const Path& a, const Path& b) {
    const std::string x = a.lexically_normal().string(), y = b.lexically_normal().string();
    return x == y || (x == "/srv/link/data" && y == "/srv/kv/mariadb/data");
  };
  const Path ours = "/srv/kv/mariadb/data";
  struct Case {
    const char* answered;
    bool other;
  };
  // The newline, the carriage return and the final separator belong to the answer's format, not to
  // the folder. "data2" shows that a common beginning is not enough to be the same folder.
  for (const Case& c : {Case{"/srv/kv/mariadb/data/\n", false}, Case{"/srv/kv/mariadb/data", false},
                        Case{"/srv/link/data/\r\n", false}, Case{"", false}, Case{"\n", false},
                        Case{"/srv/other/mariadb/data/\n", true}, Case{"/srv/kv/mariadb/data2/\n", true}})
    EXPECT_EQ(names_another_data_dir(c.answered, ours, same), c.other) << c.answered;
}

// Against real servers: ours is ours; another installation's server that
// accepts the same password is named; a client that answers nothing (a
// stand-in tool) tells nothing.
TEST(OtherServer, TheServerOnThePortNamesItsDataDirectory) {
  if (!test::debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
  test::DbRoot theirs, ours;
  theirs.use_template();
  const std::uint16_t port = test::free_port();
  auto server = test::spawn_plain_server(theirs.data_dir().string(), port, theirs.path() / "s.sock");
  ASSERT_TRUE(server);
  // Ends the server on each way out, including a failed ASSERT. It is declared after the server
  // and the two roots, so it runs before they are destroyed.
  struct Reap {
    platform::Process& p;
    ~Reap() {
      (void)p.kill();
      (void)p.wait();
    }
  } reap{*server};
  ASSERT_TRUE(ping_database(test::installation_of(theirs.path()), port, 60s, {}, {}, &*server));
  EXPECT_FALSE(other_server_data_dir(test::installation_of(theirs.path()), port, theirs.data_dir()));
  const auto other = other_server_data_dir(test::installation_of(ours.path()), port, ours.data_dir());
  ASSERT_TRUE(other);
  std::error_code ec;
  // Compares the folders themselves and not their spelling, as the server may name its directory
  // differently. An error yields false and fails the check instead of throwing.
  EXPECT_TRUE(std::filesystem::equivalent(*other, theirs.data_dir(), ec)) << *other;
  // From here on the client for ours succeeds but prints nothing, which must not be read as
  // another server.
  test::write_fake_tool(ours.path(), "mariadb", {FakeAnswer{0, ""}});
  EXPECT_FALSE(other_server_data_dir(test::installation_of(ours.path()), port, ours.data_dir()));
}

}  // namespace
}  // namespace kv
