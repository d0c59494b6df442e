// A stop request that crosses the end of a wait: every pause, and every stop
// callback a waiting thread drops, must come back however the two threads'
// steps interleave. A lost wake-up here leaves a start-up, a retry or the
// ordered stop waiting for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "foundation/stop_wait.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Far longer than any round may take: a thread still waiting then has missed
// its wake-up and would wait for ever.
constexpr auto kForever = 60s;

// Spins (yielding) until `done` holds or `limit` has passed; whether it holds.
template <typename Done>
bool spin_until(Done done, std::chrono::steady_clock::duration limit = kForever) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Busy work of about `units` short steps, with no call into the system.
void busy(int units) {
  volatile int sink = 0;
  for (int i = 0; i < units * 16; ++i) sink = sink + 1;
}

// The stopping thread runs a waiting thread's callback; the waiting thread
// sees it start and drops the callback at once, so it must wait until the
// callback has returned and be woken by that return. The callback's length
// sweeps over the time the dropping thread spins before it sleeps, so that
// the wake-up lands before, inside and after the moment it goes to sleep.
TEST(StopWait, ACallbackDroppedWhileTheStopRunsItIsAlwaysWaitedOutAndWokenFrom) {
  constexpr int kRounds = 4000;
  constexpr int kLongest = 400;  // callback lengths 0..kLongest units, round by round
  struct Round {
    std::stop_source source;
    std::atomic<bool> registered{false};
    std::atomic<bool> running{false};
    std::atomic<bool> dropped{false};
    int length = 0;
  };
  struct Shared {
    std::vector<Round> rounds = std::vector<Round>(kRounds);
    std::atomic<int> next{-1};
    std::atomic<bool> quit{false};
  };
  // On the heap: a thread that missed its wake-up is left behind with it.
  auto* shared = new Shared;
  std::thread dropper([shared] {
    int seen = -1;
    while (!shared->quit.load()) {
      const int i = shared->next.load();
      if (i == seen) {
        std::this_thread::yield();
        continue;
      }
      seen = i;
      Round& r = shared->rounds[static_cast<std::size_t>(i)];
      {
        auto run = [&r] {
          r.running.store(true);
          busy(r.length);
        };
        auto cb = std::make_unique<std::stop_callback<decltype(run)>>(r.source.get_token(), run);
        r.registered.store(true);
        if (!spin_until([&] { return r.running.load(); })) return;
        cb.reset();  // waits until the stopping thread's run of it returned
      }
      r.dropped.store(true);
    }
  });

  for (int i = 0; i < kRounds; ++i) {
    Round& r = shared->rounds[static_cast<std::size_t>(i)];
    r.length = (i * 7) % (kLongest + 1);
    shared->next.store(i);
    const bool registered = spin_until([&] { return r.registered.load(); });
    if (registered) r.source.request_stop();
    if (!registered || !spin_until([&] { return r.dropped.load(); })) {
      // The dropping thread sleeps on a wake-up it missed: it stays behind
      // (and its rounds with it) until the program ends.
      dropper.detach();
      FAIL() << "round " << i << " (callback of " << r.length
             << " units): the thread that dropped its stop callback was never woken";
    }
  }
  shared->quit.store(true);
  dropper.join();
  delete shared;
}

// The supervisor's own pauses, stopped from another thread: each one ends at
// the stop request, never at its own (far longer) length.
TEST(StopWait, APauseStoppedFromAnotherThreadAlwaysEnds) {
  constexpr int kRounds = 2000;
  struct Round {
    std::stop_source stop;
    std::atomic<bool> started{false};
    std::atomic<int> result{-1};  // -1: still pausing; 0: ended by the stop; 1: ran its length
  };
  for (int i = 0; i < kRounds; ++i) {
    // On the heap: a pause that missed its wake-up is left behind with it.
    auto* r = new Round;
    std::thread pausing([r] {
      r->started.store(true);
      r->result.store(pause_unless_stopped(r->stop.get_token(), std::chrono::hours(1)) ? 1 : 0);
    });
    const bool started = spin_until([&] { return r->started.load(); });
    // Sometimes at once, sometimes once the pause is surely asleep.
    busy((i * 13) % 200);
    r->stop.request_stop();
    if (!started || !spin_until([&] { return r->result.load() != -1; })) {
      pausing.detach();
      FAIL() << "round " << i << ": the stopped pause never ended";
    }
    pausing.join();
    EXPECT_EQ(r->result.load(), 0) << "round " << i;
    delete r;
  }
}

TEST(StopWait, APauseRunsItsLengthWithoutAStopAndNotAtAllAfterOne) {
  std::stop_source stop;
  EXPECT_TRUE(pause_unless_stopped(stop.get_token(), 1ms));
  EXPECT_TRUE(pause_unless_stopped(stop.get_token(), 0ms));
  stop.request_stop();
  EXPECT_FALSE(pause_unless_stopped(stop.get_token(), std::chrono::hours(1)));
}

}  // namespace
}  // namespace kv
