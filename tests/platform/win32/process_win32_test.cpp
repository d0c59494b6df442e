// Child processes on Windows, with the Windows helper child.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "platform/system.h"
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

}  // namespace
}  // namespace kv::platform
