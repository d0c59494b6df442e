/*
 * Launches real processes and checks how they are fed, drained, waited for and killed. run() takes
 * a child from launch to exit in one call, spawn() hands back a record that the test waits on or
 * kills itself, and exchange_with_child() moves data through the pipes of a spawned child. The
 * test child is steered by its arguments, such as "out:100" or "sleep:30000", and pattern()
 * rebuilds the bytes it is expected to write. Several tests read /proc or start /bin/sh, so they
 * need Linux.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace kv::platform {
namespace {

const std::filesystem::path kChild = KV_TEST_CHILD;

// Both outputs are collected and the rest stays at its default. Each caller gets its own copy to
// change.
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
    // Repeats seven characters from base on and starts over after each 65536 bytes. The seven do
    // not divide that evenly, so a block ends in "ab" and the next begins with "abc". The child's
    // output is compared with this, so both must restart at the same places.
    for (std::size_t i = 0; i < 65536 && s.size() < n; ++i) s += static_cast<char>(base + (i % 7));
  }
  return s;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // An empty line in the middle is kept, but a final newline adds no extra entry.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Run, DrainsOneMebibyteOnBothStreamsAtOnce) {
  constexpr std::size_t kMiB = 1 << 20;
  // The child alternates between the streams, so a reader blocked on one pipe
  // would leave the child stuck on the other.
  auto r = run(kChild, {"err:70000", "out:1048576", "err:978576", "exit:7"}, captured());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 7u);
  ASSERT_EQ(r->out.size(), kMiB);
  ASSERT_EQ(r->err.size(), kMiB);
  EXPECT_EQ(r->out, pattern(kMiB, 'a'));
  // The child's two err steps each begin the pattern anew, so it is built in two parts: 70000 +
  // 978576 = 1048576 bytes.
  EXPECT_EQ(r->err, pattern(70000, 'A') + pattern(978576, 'A'));
}

TEST(Run, FeedsStdinFromBytesAndFromFile) {
  // 3 MiB is far more than a pipe holds by default, so input and output have to move at the same
  // time.
  const std::string big = pattern(3 << 20, '0');
  LaunchOptions o = captured();
  o.stdin_from = StdinFrom::bytes;
  o.stdin_bytes = big;
  auto r = run(kChild, {"cat"}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, big);

  test::TempDir dir;
  test::write_text(dir / "in.sql", "SELECT 1;\n");
  // The options are reused with stdin_bytes still filled: stdin_from alone decides which source is
  // read.
  o.stdin_from = StdinFrom::file;
  o.stdin_file = dir / "in.sql";
  r = run(kChild, {"cat"}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "SELECT 1;\n");

  o.stdin_from = StdinFrom::null_device;
  r = run(kChild, {"cat"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
}

TEST(Run, ChildThatIgnoresItsInputDoesNotHurtTheParent) {
  LaunchOptions o = captured();
  o.stdin_from = StdinFrom::bytes;
  // The child exits without reading these 4 MiB. Writing to a pipe whose reader is gone raises
  // SIGPIPE or fails with EPIPE, and neither may end the test program or turn the run into an
  // error.
  o.stdin_bytes = pattern(4 << 20, '0');
  auto r = run(kChild, {"exit:0"}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0u);
}

TEST(Run, ArgumentsEnvironmentAndWorkingDirectory) {
  test::TempDir dir("kv dir with blanks é");
  LaunchOptions o = captured();
  o.working_dir = dir.path();
  o.env_add = {{"KV_ADDED", "value with = and blanks"}, {"PATH", "/replaced"}};
  // The strings after "args" are printed back one per line. They hold blanks, a non-ASCII letter,
  // nothing at all and a quote, which splitting or requoting on the way would damage.
  auto r = run(kChild, {"cwd", "env:KV_ADDED", "env:PATH", "args", "--datadir=" + dir.path().string(), "", "a\"b"}, o);
  ASSERT_TRUE(r) << r.error();
  auto l = lines(r->out);
  // One line for the directory, two for the variables and three for the arguments.
  ASSERT_EQ(l.size(), 6u);
  // The child reports its directory with links resolved, so the expected path is resolved too.
  EXPECT_EQ(std::filesystem::path(l[0]), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(l[1], "value with = and blanks");
  EXPECT_EQ(l[2], "/replaced");
  EXPECT_EQ(l[3], "--datadir=" + dir.path().string());
  EXPECT_EQ(l[4], "");
  EXPECT_EQ(l[5], "a\"b");
}

TEST(Run, DiscardedStreamsAreEmptyAndMissingProgramIsALaunchError) {
  auto r = run(kChild, {"out:100", "err:100"}, LaunchOptions{});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->out.empty());
  EXPECT_TRUE(r->err.empty());

  auto missing = run("/nonexistent/program", {}, captured());
  ASSERT_FALSE(missing);
  // A program that cannot be started gives an error naming it, not an exit code.
  EXPECT_NE(missing.error().find("/nonexistent/program"), std::string::npos);
}

TEST(Spawn, ChildGetsOnlyItsOwnStandardStreams) {
  // Descriptors opened without close-on-exec, as a library might.
  std::FILE* leaky = std::fopen("/proc/self/status", "r");
  ASSERT_NE(leaky, nullptr);
  // The extra descriptor must stay open during the run, or there would be nothing to leak.
  auto r = run(kChild, {"fds"}, captured());
  std::fclose(leaky);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lines(r->out), (std::vector<std::string>{"0", "1", "2"}));
}

TEST(Spawn, KillWaitAndTryWait) {
  auto p = spawn(kChild, {"sleep:30000"}, LaunchOptions{});
  ASSERT_TRUE(p) << p.error();
  // The outer result tells whether the question could be asked; the empty inner one means the
  // child is still running.
  auto st = p->try_wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  auto early = p->wait_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(p->kill());
  auto code = p->wait();
  ASSERT_TRUE(code);
  // Death by a signal is reported as 128 plus its number, so SIGKILL gives 137.
  EXPECT_EQ(*code, 128u + 9u);
  // Killing a process that has already ended succeeds.
  EXPECT_TRUE(p->kill());

  auto q = spawn(kChild, {"exit:3"}, LaunchOptions{});
  ASSERT_TRUE(q);
  auto done = q->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ(**done, 3u);
  // The exit code is kept in the record, so asking again after the child was collected still
  // answers 3.
  auto again = q->try_wait();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, 3u);
}

// What a child started (PHP's workers, a browser's helpers) ends with it.
TEST(Spawn, KillingAChildEndsTheProcessesItStarted) {
  kv::test::TempDir dir("kv_group_kill");
  const auto pid_file = dir / "grandchild";
  // The shell takes the first argument after the script as $0, so the path needs no quoting inside
  // it. $! is the pid of the background sleep, and wait keeps the shell alive as its parent.
  auto p = spawn("/bin/sh", {"-c", "sleep 300 & echo $! > \"$0\"; wait", pid_file.string()}, LaunchOptions{});
  ASSERT_TRUE(p) << p.error();
  std::string text;
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The closing newline shows that the whole pid has been written; without that check a partly
    // written number could be taken.
    if (auto t = read_file(pid_file); t && !t->empty() && t->back() == '\n') text = *t;
  }
  ASSERT_FALSE(text.empty());
  const std::string proc = "/proc/" + text.substr(0, text.size() - 1) + "/stat";
  ASSERT_TRUE(std::filesystem::exists(proc));
  ASSERT_TRUE(p->kill());
  ASSERT_TRUE(p->wait());
  // Gone, or a zombie left for the system to collect.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    auto stat = read_file(proc);
    // The name in parentheses may itself contain a parenthesis, so the last one is searched for.
    // The state letter stands two places after it: in "4242 (sleep) Z 1" that is index 11 + 2 =
    // 13.
    const auto close = stat ? stat->rfind(')') : std::string::npos;
    gone = !stat || (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z');
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << proc;
}

TEST(Spawn, ReleasingTheRecordLeavesTheProcessRunning) {
  std::uint32_t pid = 0;
  {
    auto p = spawn(kChild, {"sleep:30000"}, LaunchOptions{});
    ASSERT_TRUE(p);
    pid = p->pid();
  }
  EXPECT_TRUE(pid_alive(pid));
  // Listed with its arguments (polled: the listing reads /proc while the
  // child may still be finishing its start).
  bool listed = false;
  // Allows about two seconds, in steps of 20 ms.
  for (int i = 0; i < 100 && !listed; ++i) {
    for (const auto& info : list_processes())
      if (info.pid == pid && info.args.size() == 2 && info.args[1] == "sleep:30000") listed = true;
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(listed);
  ASSERT_TRUE(kill_pid(pid));
  for (int i = 0; i < 200 && pid_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(pid_alive(pid));
}

// Pid 0 names no process: every call says so and touches nothing. A process
// that is gone (collected) is no error to end or to ask to end.
TEST(ProcessTable, PidZeroIsNoProcessAndAGoneProcessIsNoError) {
  // To the POSIX kill call, 0 means the caller's whole process group, so passing it on would hit
  // the test program itself.
  const auto killed = kill_pid(0);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "no process");
  const auto asked = request_termination(0);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), "no process");
  EXPECT_FALSE(pid_alive(0));

  auto p = spawn(kChild, {"exit:0"}, LaunchOptions{});
  ASSERT_TRUE(p) << p.error();
  const std::uint32_t pid = p->pid();
  // Collects the child, so that its pid no longer names even a zombie.
  ASSERT_TRUE(p->wait());
  EXPECT_FALSE(pid_alive(pid));
  EXPECT_TRUE(kill_pid(pid));
  EXPECT_TRUE(request_termination(pid));
  // The record of an ended child still answers: killing it is a success.
  EXPECT_TRUE(p->kill());
  // A default-made record never had a process, so unlike an ended child it has nothing to report
  // as killed.
  EXPECT_FALSE(Process().kill());
}

TEST(Run, ConcurrentLaunchesKeepTheirOwnStreams) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &results] {
      LaunchOptions o = captured();
      o.stdin_from = StdinFrom::bytes;
      // Each thread has its own letter and length, so bytes that strayed into another child's
      // stream show up as a mismatch.
      o.stdin_bytes = std::string(100000 + static_cast<std::size_t>(t), static_cast<char>('a' + t));
      for (int k = 0; k < 5; ++k) {
        auto r = run(kChild, {"cat"}, o);
        if (!r || r->out != o.stdin_bytes) {
          // Each thread writes only its own slot, so no lock is needed; the main thread reads them
          // after the joins.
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

}  // namespace
}  // namespace kv::platform

namespace kv::platform {
namespace {

TEST(Exchange, StreamsInputInPiecesWhileDrainingOutput) {
  // 4 MiB through `cat` in 100 KB pieces: the child's output pipe fills long
  // before its input is all written, so feeding and draining must overlap.
  const std::string big = pattern(4 << 20, '0');
  LaunchOptions o = captured();
  o.stdin_from = StdinFrom::pipe;
  auto child = spawn(kChild, {"cat", "err:1000"}, o);
  ASSERT_TRUE(child) << child.error();
  std::size_t given = 0;
  std::string out, err;
  PipeExchange x;
  x.next_input = [&](std::string_view& piece) {
    // 4194304 bytes make 41 full pieces and one of 94304. The next call starts exactly at the end
    // and yields an empty piece, which ends the input.
    piece = std::string_view(big).substr(given, 100000);
    given += piece.size();
    return true;
  };
  x.on_stdout = [&](std::string_view p) {
    out.append(p);
    return true;
  };
  x.on_stderr = [&](std::string_view p) {
    err.append(p);
    return true;
  };
  EXPECT_EQ(exchange_with_child(*child, x), ExchangeEnd::outputs_ended);
  // A failed wait turns into 99 and so cannot pass for exit code 0.
  EXPECT_EQ(child->wait().value_or(99), 0u);
  EXPECT_EQ(out.size(), big.size());
  // Compared as a plain truth value, so a mismatch does not print megabytes of text.
  EXPECT_TRUE(out == big);
  EXPECT_EQ(err.size(), 1000u);
}

TEST(Exchange, EndsOnAStopRequestARefusingSinkOrFailedInput) {
  LaunchOptions o = captured();
  auto quiet = spawn(kChild, {"sleep:30000"}, o);
  ASSERT_TRUE(quiet);
  int asked = 0;
  PipeExchange stop;
  stop.poll = std::chrono::milliseconds(20);
  // Says no three times and yes the fourth. The child is silent, so only the 20 ms poll brings the
  // exchange back to ask.
  stop.stop_requested = [&] { return ++asked > 3; };
  EXPECT_EQ(exchange_with_child(*quiet, stop), ExchangeEnd::stop_requested);
  (void)quiet->kill();
  (void)quiet->wait();

  auto talker = spawn(kChild, {"out:100000", "sleep:30000"}, o);
  ASSERT_TRUE(talker);
  PipeExchange refuse;
  // The child sleeps on after its output, so the exchange can only end here because the sink
  // refused.
  refuse.on_stdout = [](std::string_view) { return false; };
  EXPECT_EQ(exchange_with_child(*talker, refuse), ExchangeEnd::sink_refused);
  (void)talker->kill();
  (void)talker->wait();

  o.stdin_from = StdinFrom::pipe;
  auto reader = spawn(kChild, {"cat"}, o);
  ASSERT_TRUE(reader);
  PipeExchange broken;
  // False means the input could not be supplied, unlike true with an empty piece, which is its
  // regular end.
  broken.next_input = [](std::string_view&) { return false; };
  EXPECT_EQ(exchange_with_child(*reader, broken), ExchangeEnd::input_failed);
  // Its input was closed with the exchange: cat ends by itself.
  EXPECT_EQ(reader->wait().value_or(99), 0u);
}

TEST(LowPriority, ChildRunsNiced) {
  LaunchOptions o = captured();
  o.low_priority = true;
  auto child = spawn(kChild, {"sleep:2000"}, o);
  ASSERT_TRUE(child);
  platform::sleep_for(std::chrono::milliseconds(100));
  auto stat = read_file("/proc/" + std::to_string(child->pid()) + "/stat");
  ASSERT_TRUE(stat);
  // Field 19 (nice), counted after the command name's closing parenthesis.
  std::istringstream rest(stat->substr(stat->rfind(')') + 2));
  std::string field;
  // The text now begins at field 3, the state, so counting from 3 leaves field 19 in the variable
  // after 17 reads.
  for (int i = 3; i <= 19; ++i) rest >> field;
  // Niceness runs up to 19, and a higher value means less processor time.
  EXPECT_GE(std::stoi(field), 10);
  (void)child->kill();
  (void)child->wait();
}

}  // namespace
}  // namespace kv::platform
