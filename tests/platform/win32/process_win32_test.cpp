// Child processes on Windows, with the Windows helper child.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "platform/net.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/win32/child_input.h"
#include "platform/win32/launch_job.h"
#include "support/os_support.h"
#include "support/temp_dir.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kChild = KV_TEST_CHILD;

LaunchOptions captured() {
  LaunchOptions o;
  o.stdout_to = OutputTo::capture;
  o.stderr_to = OutputTo::capture;
  return o;
}

std::string pattern(std::size_t n, char base) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    for (std::size_t i = 0; i < 65536 && s.size() < n; ++i) s += static_cast<char>(base + (i % 7));
  }
  return s;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(WinRun, DrainsBothStreamsAtOnceAndFeedsInput) {
  constexpr std::size_t kMiB = 1 << 20;
  auto r = run(kChild, {"err:70000", "out:1048576", "err:978576", "exit:7"}, captured());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 7u);
  EXPECT_EQ(r->out, pattern(kMiB, 'a'));
  EXPECT_EQ(r->err, pattern(70000, 'A') + pattern(978576, 'A'));

  LaunchOptions o = captured();
  o.stdin_from = StdinFrom::bytes;
  o.stdin_bytes = pattern(3 << 20, '0');
  r = run(kChild, {"cat"}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, o.stdin_bytes);

  test::TempDir dir("kv in \xC3\xA9");
  test::write_text(dir / "in.sql", "SELECT 1;\r\n");
  o.stdin_from = StdinFrom::file;
  o.stdin_file = dir / "in.sql";
  r = run(kChild, {"cat"}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "SELECT 1;\r\n");

  // A child that ends without reading its input.
  o.stdin_from = StdinFrom::bytes;
  o.stdin_bytes = pattern(4 << 20, '0');
  r = run(kChild, {"exit:0"}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0u);
}

TEST(WinRun, EnvironmentWorkingFolderAndStandardHandles) {
  test::TempDir dir("kv dir with blanks \xC3\xA9");
  LaunchOptions o = captured();
  o.working_dir = dir.path();
  // Windows names are the same variable whatever their case.
  o.env_add = {{"KV_ADDED", "value with = and blanks"}, {"path", "C:\\replaced"}, {"KV_UTF8", "caf\xC3\xA9"}};
  auto r = run(kChild, {"cwd", "env:KV_ADDED", "env:PATH", "env:KV_UTF8", "stdhandles"}, o);
  ASSERT_TRUE(r) << r.error();
  auto l = lines(r->out);
  ASSERT_EQ(l.size(), 7u) << r->out;
  EXPECT_EQ(std::filesystem::path(std::u8string(l[0].begin(), l[0].end())), dir.path());
  EXPECT_EQ(l[1], "value with = and blanks");
  EXPECT_EQ(l[2], "C:\\replaced");
  EXPECT_EQ(l[3], "caf\xC3\xA9");
  // The null device for input, pipes for the captured streams.
  EXPECT_EQ(l[4], "char");
  EXPECT_EQ(l[5], "pipe");
  EXPECT_EQ(l[6], "pipe");
}

TEST(WinSpawn, ChildInheritsNoHandleButItsOwnStandardOnes) {
  // An inheritable handle, as a careless library might leave one.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE leaky = ::CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(leaky, nullptr);
  const auto value = std::to_string(reinterpret_cast<std::intptr_t>(leaky));
  auto r = run(kChild, {"handle:" + value}, captured());
  ::CloseHandle(leaky);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "closed\n");
}

TEST(WinSpawn, KillWaitTryWaitAndExitCodes) {
  auto p = spawn(kChild, {"sleep:30000"}, LaunchOptions{});
  ASSERT_TRUE(p) << p.error();
  auto st = p->try_wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  auto early = p->wait_for(50ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(p->kill());
  auto code = p->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1u);  // TerminateProcess's code, as taskkill /F gives
  EXPECT_TRUE(p->kill());  // already ended: still a success

  // The exit status is the system's 32-bit value (an access violation here).
  auto q = spawn(kChild, {"exit:-1073741819"}, LaunchOptions{});
  ASSERT_TRUE(q);
  auto done = q->wait_for(10s);
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ(**done, 0xC0000005u);
}

// A parent job that refuses the child (here a handle that is no job at all)
// does not cost the child its life: it runs outside the job, says so, and
// kill and wait work as ever. Without the refusal nothing is outside.
TEST(WinSpawn, ARefusedJobAssignmentStillRunsTheChild) {
  const HANDLE not_a_job = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(not_a_job, nullptr);
  win32::replace_launch_job_for_tests(not_a_job);
  auto p = spawn(kChild, {"sleep:30000"}, LaunchOptions{});
  auto quick = spawn(kChild, {"exit:7"}, LaunchOptions{});
  win32::replace_launch_job_for_tests(nullptr);
  ::CloseHandle(not_a_job);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_TRUE(p->outside_job());
  auto quick_code = quick->wait_for(10s);
  ASSERT_TRUE(quick_code && quick_code->has_value());
  EXPECT_EQ(**quick_code, 7u);  // it ran its course: resumed, not terminated
  auto st = p->try_wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  ASSERT_TRUE(p->kill());
  auto code = p->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1u);

  auto inside = spawn(kChild, {"exit:0"}, LaunchOptions{});
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_FALSE(inside->outside_job());
  (void)inside->wait();
}

TEST(WinSpawn, MissingProgramIsALaunchErrorNamingIt) {
  auto r = run("C:\\nonexistent\\mariadbd.exe", {}, captured());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("C:\\nonexistent\\mariadbd.exe"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
}

TEST(WinSpawn, BareNamesComeFromTheSystemFolderNeverFromTheCurrentOne) {
  // A system tool by its bare name.
  auto reg = run("reg", {"query", "HKCU\\Software"}, captured());
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(reg->exit_code, 0u);

  // A program planted in the current folder is not found by its bare name.
  test::TempDir dir;
  std::filesystem::copy_file(kChild, dir / "kvplanted.exe");
  wchar_t old[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, old);
  ASSERT_TRUE(::SetCurrentDirectoryW(dir.path().c_str()));
  auto planted = run("kvplanted", {"exit:0"}, captured());
  ::SetCurrentDirectoryW(old);
  EXPECT_FALSE(planted);
}

TEST(WinProcesses, ListedWithImagePathAndArgumentsThenKilledByPid) {
  test::TempDir dir("kv list \xC3\xA9");
  const auto child = dir.path() / "mariadbd.exe";
  std::filesystem::copy_file(kChild, child);
  std::uint32_t pid = 0;
  {
    auto p = spawn(child, {"sleep:30000", "--datadir=C:\\Program Files\\x y"}, LaunchOptions{});
    ASSERT_TRUE(p) << p.error();
    pid = p->pid();
  }  // released: it runs on
  EXPECT_TRUE(pid_alive(pid));
  std::optional<ProcessInfo> found;
  for (const auto& info : list_processes())
    if (info.pid == pid) found = info;
  ASSERT_TRUE(found);
  EXPECT_TRUE(std::filesystem::equivalent(found->exe, child)) << found->exe;
  EXPECT_EQ(found->exe.filename(), "mariadbd.exe");
  ASSERT_EQ(found->args.size(), 3u);
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(std::u8string(found->args[0].begin(),
                                                                              found->args[0].end())),
                                          child));
  EXPECT_EQ(found->args[1], "sleep:30000");
  EXPECT_EQ(found->args[2], "--datadir=C:\\Program Files\\x y");
  // This process is listed too.
  const auto all = list_processes();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const ProcessInfo& i) { return i.pid == current_pid(); }));

  ASSERT_TRUE(kill_pid(pid));
  for (int i = 0; i < 200 && pid_alive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(pid_alive(pid));
  EXPECT_TRUE(kill_pid(pid));  // gone: still a success
  EXPECT_TRUE(request_termination(pid));
  // Pid 0 names no process.
  EXPECT_FALSE(kill_pid(0));
  EXPECT_FALSE(request_termination(0));
  EXPECT_FALSE(pid_alive(0));
}

TEST(WinRun, ConcurrentLaunchesKeepTheirOwnStreams) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(6);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &results] {
      LaunchOptions o = captured();
      o.stdin_from = StdinFrom::bytes;
      o.stdin_bytes = std::string(100000 + static_cast<std::size_t>(t), static_cast<char>('a' + t));
      for (int k = 0; k < 3; ++k) {
        auto r = run(kChild, {"cat"}, o);
        if (!r || r->out != o.stdin_bytes) {
          results[static_cast<std::size_t>(t)] = "mismatch";
          return;
        }
      }
      results[static_cast<std::size_t>(t)] = "ok";
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, "ok");
}

TEST(WinRun, DefaultCreationStillCapturesOutput) {
  LaunchOptions o = captured();
  o.no_window = false;
  auto r = run(kChild, {"args", "x"}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "x\n");
}

// A child fed and drained at the same time: input larger than any pipe
// reaches it whole while it writes it back; a child that reads nothing
// ends the feeding; a refused piece and a stop end the exchange at once.
TEST(WinExchange, FeedsWhileDrainingAndEndsAsAsked) {
  LaunchOptions o = captured();
  o.stdin_from = StdinFrom::pipe;
  const std::string input = pattern(3 << 20, '0');
  auto feed_from = [](const std::string& text, std::size_t& at) {
    return [&text, &at](std::string_view& piece) {
      const std::size_t n = std::min<std::size_t>(65536, text.size() - at);
      piece = std::string_view(text).substr(at, n);
      at += n;
      return true;
    };
  };

  auto cat = spawn(kChild, {"cat"}, o);
  ASSERT_TRUE(cat) << cat.error();
  std::size_t at = 0;
  std::string out;
  PipeExchange x;
  x.next_input = feed_from(input, at);
  x.on_stdout = [&](std::string_view piece) {
    out.append(piece);
    return true;
  };
  EXPECT_EQ(exchange_with_child(*cat, x), ExchangeEnd::outputs_ended);
  EXPECT_EQ(out, input);
  EXPECT_EQ(cat->wait().value_or(99), 0u);

  // A child that ends without reading: its input is given up, not waited for.
  auto quits = spawn(kChild, {"exit:3"}, o);
  ASSERT_TRUE(quits) << quits.error();
  at = 0;
  EXPECT_EQ(exchange_with_child(*quits, x), ExchangeEnd::outputs_ended);
  EXPECT_EQ(quits->wait().value_or(99), 3u);

  // The input cannot be had.
  auto waiting = spawn(kChild, {"cat"}, o);
  ASSERT_TRUE(waiting) << waiting.error();
  PipeExchange failing;
  failing.next_input = [](std::string_view&) { return false; };
  EXPECT_EQ(exchange_with_child(*waiting, failing), ExchangeEnd::input_failed);
  EXPECT_EQ(waiting->wait().value_or(99), 0u);  // its input was closed

  // Output refused by its sink.
  auto talker = spawn(kChild, {"out:1048576"}, captured());
  ASSERT_TRUE(talker) << talker.error();
  PipeExchange refusing;
  refusing.on_stdout = [](std::string_view) { return false; };
  EXPECT_EQ(exchange_with_child(*talker, refusing), ExchangeEnd::sink_refused);
  (void)talker->kill();
  (void)talker->wait();

  // A stop while a write is stuck (the child reads nothing and lives on).
  auto sleeper = spawn(kChild, {"sleep:60000"}, o);
  ASSERT_TRUE(sleeper) << sleeper.error();
  at = 0;
  const auto started = std::chrono::steady_clock::now();
  PipeExchange stopping = x;
  stopping.next_input = feed_from(input, at);
  stopping.stop_requested = [&] { return std::chrono::steady_clock::now() - started > 300ms; };
  stopping.poll = 50ms;
  EXPECT_EQ(exchange_with_child(*sleeper, stopping), ExchangeEnd::stop_requested);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_GT(at, 0u);
  EXPECT_LT(at, input.size());  // the pipe filled up on the way
  EXPECT_TRUE(pid_alive(sleeper->pid()));  // neither killed nor waited for
  (void)sleeper->kill();
  (void)sleeper->wait();
}

// A feeding thread that ends inside its write, as Wine ends one whose
// request to it fails: the exchange neither waits for it forever nor takes
// the input as given, and the child's input is closed all the same.
HANDLE write_reached = nullptr;
BOOL write_that_ends_its_thread(HANDLE, const void*, DWORD, DWORD*) {
  ::SetEvent(write_reached);
  ::ExitThread(0);
}

struct LostFeederCase {
  const char* name;
  bool stop_once_lost;  // asked to stop once the thread is lost, instead of going on
  ExchangeEnd end;
};
void PrintTo(const LostFeederCase& c, std::ostream* os) { *os << c.name; }

class WinLostFeeder : public ::testing::Test {
 protected:
  void SetUp() override {
    write_reached = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(write_reached, nullptr);
    win32::replace_child_input_write_for_tests(&write_that_ends_its_thread);
  }
  void TearDown() override {
    win32::replace_child_input_write_for_tests(nullptr);
    ::CloseHandle(write_reached);
  }
};
class WinExchangeLostFeeder : public WinLostFeeder, public ::testing::WithParamInterface<LostFeederCase> {};

TEST_P(WinExchangeLostFeeder, EndsTheExchangeAndClosesTheInput) {
  LaunchOptions o = captured();
  o.stdin_from = StdinFrom::pipe;
  const std::string input = pattern(1 << 20, 'a');
  auto cat = spawn(kChild, {"cat"}, o);
  ASSERT_TRUE(cat) << cat.error();
  PipeExchange x;
  bool given = false;
  x.next_input = [&](std::string_view& piece) {
    piece = input;
    given = true;
    return true;
  };
  std::string out;
  x.on_stdout = [&](std::string_view piece) {
    out.append(piece);
    return true;
  };
  // The stop comes once the thread is inside its write, before the exchange
  // looks at the input again: the closing of the input meets the lost thread.
  if (GetParam().stop_once_lost)
    x.stop_requested = [&] { return given && ::WaitForSingleObject(write_reached, 60000) == WAIT_OBJECT_0; };
  x.poll = 20ms;
  EXPECT_EQ(exchange_with_child(*cat, x), GetParam().end);
  EXPECT_EQ(::WaitForSingleObject(write_reached, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(cat->wait().value_or(99), 0u);  // its input was closed: it ended
  EXPECT_TRUE(out.empty());
}

TEST_F(WinLostFeeder, ARunFailsInsteadOfPassingForWhole) {
  LaunchOptions o = captured();
  o.stdin_from = StdinFrom::bytes;
  o.stdin_bytes = pattern(1 << 20, 'a');
  const auto r = run(kChild, {"cat"}, o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(kChild.filename().string()), std::string::npos) << r.error();
}

INSTANTIATE_TEST_SUITE_P(Cases, WinExchangeLostFeeder,
                         ::testing::Values(LostFeederCase{"GoingOn", false, ExchangeEnd::failed},
                                           LostFeederCase{"StoppedAfter", true, ExchangeEnd::stop_requested}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(WinProcesses, TheListenerOfAPortIsFoundByItsTable) {
  const auto port = probe_listen_loopback(0);
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(tcp_listener_pid(*port), std::nullopt);
  auto server = spawn(kChild, {"listen:" + std::to_string(*port)}, captured());
  ASSERT_TRUE(server) << server.error();
  // Listening once it accepts a connection.
  bool accepting = false;
  for (int i = 0; i < 200 && !accepting; ++i) {
    accepting = TcpStream::connect({Ipv4::loopback(), *port}, 1s).has_value();
    if (!accepting) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(accepting);
  const std::optional<std::uint32_t> found = tcp_listener_pid(*port);
  if (test::running_under_wine()) {
    EXPECT_EQ(found, std::nullopt) << "Wine shows no owner: nothing else may be named";
  } else {
    EXPECT_EQ(found, server->pid());
  }
  (void)server->kill();
  (void)server->wait();
}

}  // namespace
}  // namespace kv::platform
