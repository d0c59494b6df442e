#include <signal.h>
#include <time.h>

#include <cerrno>

#include "platform/signals.h"

namespace kv::platform {

namespace {
sigset_t termination_set() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGHUP);
  return s;
}
}  // namespace

void hold_termination_requests() {
  sigset_t s = termination_set();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

bool wait_termination_request(std::chrono::milliseconds timeout) {
  return wait_termination_signal(timeout).has_value();
}

std::optional<int> wait_termination_signal(std::chrono::milliseconds timeout) {
  sigset_t s = termination_set();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  ts.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
  for (;;) {
    int r = sigtimedwait(&s, nullptr, &ts);
    if (r > 0) return r;
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

}  // namespace kv::platform
