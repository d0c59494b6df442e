// Termination requests on POSIX.
//
// The thread that asks to hold them blocks SIGINT, SIGTERM and SIGHUP (and
// every thread it starts later inherits that), so they stay pending for the
// process and show on a signalfd. Threads that were already running and do
// not block them (a library's, the process launcher's) would otherwise take
// the signal's default action and end the process: for them a handler writes
// the signal's number into a pipe. The waiter watches both.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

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

// Set once, before any handler can run; never closed.
int g_handler_pipe[2] = {-1, -1};
int g_signal_fd = -1;

extern "C" void forward_termination_signal(int sig) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(sig);
  // Non-blocking: when the pipe is full, requests are already waiting.
  ssize_t ignored = ::write(g_handler_pipe[1], &number, 1);
  (void)ignored;
  errno = saved;
}

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t s = termination_set();
    g_signal_fd = ::signalfd(-1, &s, SFD_CLOEXEC | SFD_NONBLOCK);
    if (::pipe2(g_handler_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = forward_termination_signal;
    sa.sa_mask = s;  // one handler at a time
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) (void)::sigaction(sig, &sa, nullptr);
  });
}

}  // namespace

void hold_termination_requests() {
  const sigset_t s = termination_set();
  ::pthread_sigmask(SIG_BLOCK, &s, nullptr);
  install_once();
}

void defer_termination_requests() {
  const sigset_t s = termination_set();
  ::pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void release_deferred_termination_requests() {
  const sigset_t s = termination_set();
  ::pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

bool wait_termination_request(std::chrono::milliseconds timeout) {
  return wait_termination_signal(timeout).has_value();
}

std::optional<int> wait_termination_signal(std::chrono::milliseconds timeout) {
  install_once();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd fds[2] = {{g_signal_fd, POLLIN, 0}, {g_handler_pipe[0], POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int r = ::poll(fds, 2, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r > 0 && (fds[0].revents & POLLIN)) {
      signalfd_siginfo info{};
      if (::read(g_signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return static_cast<int>(info.ssi_signo);
      }
    }
    if (r > 0 && (fds[1].revents & POLLIN)) {
      unsigned char number = 0;
      if (::read(g_handler_pipe[0], &number, 1) == 1) return static_cast<int>(number);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

void accept_named_stop_requests(const std::string&) {}
bool send_named_stop_request(const std::string&) { return false; }

}  // namespace kv::platform
