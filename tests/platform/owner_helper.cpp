// A helper program that uses the platform layer the way the supervisor does,
// so that tests can kill it and watch what is left:
//   spawn:KEEP PROGRAM ARGS...  launches PROGRAM from a thread that ends at
//                               once (end_with_parent = KEEP != "1"), prints
//                               the child's pid, then waits until killed
//   lock:FILE                   takes the instance lock on FILE, prints
//                               "locked" (or "held"), then waits until killed
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/process.h"

namespace {
[[noreturn]] void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
}  // namespace

int main(int argc, char** argv) {
  using namespace kv::platform;
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode.starts_with("spawn:") && argc >= 3) {
    LaunchOptions o;
    o.end_with_parent = mode != "spawn:1";
    std::vector<std::string> args(argv + 3, argv + argc);
    std::uint32_t pid = 0;
    std::thread([&] {
      auto p = spawn(argv[2], args, o);
      if (p) pid = p->pid();
    }).join();
    if (pid == 0) return 1;
    std::printf("%u\n", pid);
    std::fflush(stdout);
    wait_forever();
  }
  if (mode.starts_with("lock:")) {
    auto lock = try_acquire_instance_lock(mode.substr(5));
    std::printf("%s\n", lock ? "locked" : "held");
    std::fflush(stdout);
    wait_forever();
  }
  return 2;
}
