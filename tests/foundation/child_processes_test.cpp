#include <gtest/gtest.h>

#include "foundation/child_processes.h"
#include "platform/net.h"
#include "platform/os.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

struct ToolCase {
  // Names in a case are bare; program() adds the system's suffix both when the files are made and
  // when the result is compared.
  ToolKind kind;
  std::vector<std::string> present;
  // Empty when no file present fits the kind.
  std::optional<std::string> expected;
};
void PrintTo(const ToolCase& c, std::ostream* out) {
  auto& os = *out;
  static constexpr const char* kKinds[] = {"server", "client", "admin", "installer"};
  os << kKinds[static_cast<int>(c.kind)] << ":";
  if (c.present.empty()) os << "none";
  for (std::size_t i = 0; i < c.present.size(); ++i) os << (i ? "+" : "") << c.present[i];
}

class FindTool : public ::testing::TestWithParam<ToolCase> {};

// The file name of a program on this system.
std::string program(const std::string& name) {
  return name + std::string(platform::executable_suffix(platform::this_os()));
}

TEST_P(FindTool, PrefersTheMariaDbName) {
  test::TempDir root;
  std::filesystem::create_directories(root / "mariadb/bin");
  // Empty files are enough, because the look-up goes by name and runs nothing.
  for (const auto& name : GetParam().present) test::write_text(root / "mariadb/bin" / program(name), "");
  auto found = find_mariadb_tool(root.path(), GetParam().kind);
  if (GetParam().expected) {
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, root / "mariadb/bin" / program(*GetParam().expected));
  } else {
    EXPECT_FALSE(found);
  }
}

// With both names present the newer one wins, and the old one is accepted alone. The last case
// shows that a tool of another kind is no substitute: mariadb-admin does not serve as the client.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindTool,
    ::testing::Values(ToolCase{ToolKind::server, {"mariadbd", "mysqld"}, "mariadbd"},
                      ToolCase{ToolKind::server, {"mysqld"}, "mysqld"},
                      ToolCase{ToolKind::server, {}, std::nullopt},
                      ToolCase{ToolKind::client, {"mysql"}, "mysql"},
                      ToolCase{ToolKind::admin, {"mariadb-admin", "mysqladmin"}, "mariadb-admin"},
                      ToolCase{ToolKind::installer, {"mysql_install_db"}, "mysql_install_db"},
                      ToolCase{ToolKind::client, {"mariadb-admin"}, std::nullopt}));

TEST(FindTool, SymbolicLinksCount) {
  if (platform::this_os() == platform::OsFamily::windows) GTEST_SKIP() << "links need a privilege on Windows";
  test::TempDir root;
  std::filesystem::create_directories(root / "mariadb/bin");
  std::filesystem::create_symlink(KV_TEST_CHILD, root / "mariadb/bin/mariadb");
  auto found = find_mariadb_tool(root.path(), ToolKind::client);
  ASSERT_TRUE(found);
  // Running the found link proves that it leads to a working program, not merely that the name
  // exists.
  auto r = run_hidden(*found, {"args", "x"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "x\n");
}

TEST(RunHidden, StdinBytesEnvironmentAndDiscardedStreams) {
  RunOptions o;
  o.stdin_bytes = "SET PASSWORD ...;\n";
  o.env_add = {{"MYSQL_PWD", "secret"}};
  auto r = run_hidden(KV_TEST_CHILD, {"env:MYSQL_PWD", "cat", "err:10"}, o);
  ASSERT_TRUE(r) << r.error();
  // The variable's value and a line break come first, then the copied input, as the steps were
  // given. The ten error bytes stay out of this stream.
  EXPECT_EQ(r->out, "secret\nSET PASSWORD ...;\n");
  EXPECT_EQ(r->err.size(), 10u);

  // Starting from fresh options drops the input and the variable of the first run.
  o = {};
  o.out = Stream::discard;
  o.err = Stream::discard;
  r = run_hidden(KV_TEST_CHILD, {"out:10", "err:10", "exit:1"}, o);
  ASSERT_TRUE(r);
  // An exit code other than 0 is still a completed run: the result holds a value and the code is
  // read from it.
  EXPECT_EQ(r->exit_code, 1u);
  EXPECT_TRUE(r->out.empty() && r->err.empty());
}

TEST(SpawnHidden, ServerRunsUntilKilled) {
  auto c = spawn_hidden(KV_TEST_CHILD, {"sleep:20000"});
  ASSERT_TRUE(c) << c.error();
  auto st = c->try_wait();
  ASSERT_TRUE(st);
  // The outer result says the question could be asked; the empty inner one says the child is still
  // running.
  EXPECT_FALSE(st->has_value());
  EXPECT_TRUE(c->kill());
  EXPECT_TRUE(c->wait());
  // A program that does not exist fails at the spawn itself, not later as a child's exit code.
  EXPECT_FALSE(spawn_hidden("/nonexistent/mariadbd", {}));
}

const ProbeTimings kFast{};  // the real timings: they are short already

TEST(PortProbe, ZeroBudgetTriesNothing) {
  auto l = platform::TcpListener::bind({platform::Ipv4::loopback(), 0});
  ASSERT_TRUE(l);
  // The port is being served, so a single try would have succeeded; false shows that none was
  // made.
  EXPECT_FALSE(wait_for_port(l->port(), 0ms));
  EXPECT_FALSE(wait_for_port_closed(l->port(), 0ms));
}

TEST(PortProbe, ServedPortIsOpenAndNeverCloses) {
  auto l = platform::TcpListener::bind({platform::Ipv4::loopback(), 0});
  ASSERT_TRUE(l);
  const auto t0 = platform::mono_now();
  EXPECT_TRUE(wait_for_port(l->port(), 5s));
  // Far below the five-second budget: the wait ends at the first success.
  EXPECT_LT(platform::mono_now() - t0, 2s);
  EXPECT_FALSE(wait_for_port_closed(l->port(), 1s));
  EXPECT_GE(platform::mono_now() - t0, 1s);
}

TEST(PortProbe, UnservedPortClosesAtOnceAndNeverOpens) {
  auto port = platform::probe_listen_loopback(0);
  ASSERT_TRUE(port);
  const auto t0 = platform::mono_now();
  EXPECT_TRUE(wait_for_port_closed(*port, 5s));
  EXPECT_LT(platform::mono_now() - t0, 2s);
  EXPECT_FALSE(wait_for_port(*port, 1s));
}

TEST(PortProbe, WaitsForAServerThatListensLater) {
  auto port = platform::probe_listen_loopback(0);
  ASSERT_TRUE(port);
  // Nothing listens when the wait begins, so it must outlast refused connections until the child
  // has bound the port.
  auto server = spawn_hidden(KV_TEST_CHILD, {"listen:" + std::to_string(*port) + ":700"});
  ASSERT_TRUE(server);
  EXPECT_TRUE(wait_for_port(*port, 20s));
  server->kill();
  // The listener is surely gone only once the child has ended, so the wait comes before the check
  // for a closed port.
  server->wait();
  EXPECT_TRUE(wait_for_port_closed(*port, 5s));
}

}  // namespace
}  // namespace kv
