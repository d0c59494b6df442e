// Termination requests are queued for the waiter, whichever thread of the
// process the system hands them to: also a thread that was running before
// they were held and does not block them (a library's own thread), where the
// signal's default action would end the whole process.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/signals.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

struct RequestCase {
  const char* name;
  int signal_number;
  bool unblocked_thread;  // another thread takes requests as they come
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class TerminationRequests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(TerminationRequests, AreQueuedForTheWaiterWhicheverThreadTheyReach) {
  const RequestCase c = GetParam();
  hold_termination_requests();
  while (wait_termination_signal(0ms)) {
  }
  std::atomic<bool> ready{false};
  std::jthread other;
  if (c.unblocked_thread) {
    other = std::jthread([&](std::stop_token stop) {
      sigset_t s;
      sigemptyset(&s);
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&s, sig);
      ::pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
      ready = true;
      while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    });
    while (!ready) std::this_thread::yield();
  }

  ASSERT_EQ(::kill(::getpid(), c.signal_number), 0);
  EXPECT_EQ(wait_termination_signal(10s), c.signal_number);
  // One request, reported once.
  EXPECT_EQ(wait_termination_signal(50ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminationRequests,
                         ::testing::Values(RequestCase{"sigterm_held_everywhere", SIGTERM, false},
                                           RequestCase{"sighup_held_everywhere", SIGHUP, false},
                                           RequestCase{"sigterm_reaching_an_unblocked_thread", SIGTERM, true},
                                           RequestCase{"sigint_reaching_an_unblocked_thread", SIGINT, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Deferred (a program whose event loop takes requests itself later): a
// request neither ends the process nor reaches a thread started meanwhile;
// it arrives when the deferring thread releases it, here at a handler that
// stands in for the loop's.
TEST(DeferredTerminationRequests, ArriveAtTheReleaseAndNotBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        defer_termination_requests();
        std::jthread started_meanwhile([](std::stop_token stop) {
          while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
        });
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(200ms);
        struct sigaction taken {};
        taken.sa_handler = [](int) { ::_exit(7); };
        ::sigaction(SIGTERM, &taken, nullptr);
        release_deferred_termination_requests();
        std::this_thread::sleep_for(5s);
        ::_exit(1);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace kv::platform
