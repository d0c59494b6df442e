/*
 * Ends a wait early by repeating one pass over cheap signs, with short pauses between, until a
 * sign holds, the time is up or a stop is requested. any_sign() makes the pass and wait_for_sign()
 * keeps the time. PortWatch remembers whether its port was already open and hands it over as a
 * sign only while it was not.
 */
#include "foundation/wake_wait.h"

#include <algorithm>

#include "foundation/stop_wait.h"
#include "platform/net.h"
#include "platform/system.h"

namespace kv {

bool port_accepts_now(std::uint16_t port, std::chrono::milliseconds limit) {
  return platform::TcpStream::connect({platform::Ipv4::loopback(), port}, limit).has_value();
}

bool any_sign(const WakeSigns& s, const WakeTimings& t) {
  for (platform::Process* child : s.child_exits) {
    // An error from try_wait() is no sign; only an exit status that is there counts.
    auto st = child->try_wait();
    if (st && st->has_value()) return true;
  }
  if (s.path_appears && platform::path_present(*s.path_appears)) return true;
  if (s.socket_accepts && platform::local_socket_accepts(*s.socket_accepts)) return true;
  if (s.port_accepts && port_accepts_now(*s.port_accepts, t.connect)) return true;
  if (s.port_refuses && !port_accepts_now(*s.port_refuses, t.connect)) return true;
  return false;
}

Wake wait_for_sign(const WakeSigns& signs, std::chrono::milliseconds longest, const std::stop_token& stop,
                   const WakeTimings& t) {
  const bool none = !signs.port_accepts && !signs.port_refuses && !signs.path_appears && !signs.socket_accepts &&
                    signs.child_exits.empty();
  if (none) return pause_unless_stopped(stop, longest) ? Wake::deadline : Wake::stopped;
  const auto end = platform::mono_now() + longest;
  // A look_every of zero would otherwise loop without a pause.
  const auto step = std::max(t.look_every, std::chrono::milliseconds(1));
  for (;;) {
    if (stop.stop_requested()) return Wake::stopped;
    // Looked at before the clock, so even a `longest` of zero gets one look.
    if (any_sign(signs, t)) return Wake::sign;
    const auto now = platform::mono_now();
    if (now >= end) return Wake::deadline;
    // Rounded up: 0.4 ms left becomes a pause of 1 ms, where rounding down would give zero and
    // spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    if (!pause_unless_stopped(stop, std::min(step, left))) return Wake::stopped;
  }
}

Wake PortWatch::pause(std::chrono::milliseconds longest, const std::stop_token& stop) {
  if (stop.stop_requested()) return Wake::stopped;
  // Known to accept: nothing new to wait for, and no look that the service
  // would see as a connection.
  if (seen_open_) return wait_for_sign({}, longest, stop, t_);
  if (port_accepts_now(port_, t_.connect)) {
    // It began to accept since the check.
    seen_open_ = true;
    return Wake::sign;
  }
  WakeSigns signs;
  signs.port_accepts = port_;
  const Wake w = wait_for_sign(signs, longest, stop, t_);
  if (w == Wake::sign) seen_open_ = true;
  return w;
}

}  // namespace kv
