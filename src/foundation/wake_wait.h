// Waits that end as soon as a cheap sign says that what a caller waits for
// may have happened: a loopback port that accepts (or no longer accepts) TCP
// connections, a file or local socket that appears, a child that ends, or a
// stop request. The caller's pause is the longest such a wait lasts, so a
// readiness check runs at the latest after its pause and at the earliest as
// soon as a sign holds.
//
// The signs are looked at right away and then every `look_every` (a refused
// loopback connection costs microseconds). Nothing here writes to the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "foundation/child_process.h"
#include "foundation/install_layout.h"

namespace kv {

struct WakeTimings {
  std::chrono::milliseconds look_every{15};  // between two looks at the signs
  std::chrono::milliseconds connect{20};     // limit of one look's connection attempt
};

// Any that is set may end the wait.
struct WakeSigns {
  std::optional<std::uint16_t> port_accepts;  // 127.0.0.1:port accepts a TCP connection
  std::optional<std::uint16_t> port_refuses;  // 127.0.0.1:port no longer accepts one
  std::optional<Path> path_appears;           // a file, folder or socket exists at the path
  std::optional<Path> socket_accepts;         // the local socket at the path accepts a connection
  std::vector<platform::Process*> child_exits;     // one of these children has ended (it is reaped)
};

enum class Wake { sign, deadline, stopped };

// One look at the signs: true when one of them holds now.
bool any_sign(const WakeSigns& signs, const WakeTimings& t = {});

// Waits until a sign holds, `longest` has passed, or a stop is requested.
// Without any sign it is a plain stop-aware pause.
Wake wait_for_sign(const WakeSigns& signs, std::chrono::milliseconds longest, const std::stop_token& stop = {},
                   const WakeTimings& t = {});

// One attempt to connect to 127.0.0.1:port (closed at once, nothing sent).
bool port_accepts_now(std::uint16_t port, std::chrono::milliseconds limit);

// The pause after a failed readiness check of a service on a loopback port.
// A port that begins to accept connections is news: the next check may run
// at once. Once the port was seen accepting (by a look or by the check
// itself) it is not: the whole pause is waited, without looks, so a service
// that accepts connections but fails its check is checked no more often than
// its pause allows, and sees no connection but the checks' own. A check that
// finds the port refusing again (a restarted service) has it watched anew.
// Only the one look that finds the port newly accepting reaches the service,
// as a connection closed at once.
class PortWatch {
 public:
  explicit PortWatch(std::uint16_t port, WakeTimings t = {}) : port_(port), t_(t) {}

  // The check itself found the port accepting connections.
  void saw_accepting() { seen_open_ = true; }
  // The check itself found the port refusing connections.
  void saw_refusing() { seen_open_ = false; }
  // Waits after a failed check: `sign` when the port began to accept
  // connections, `deadline` after the whole pause, `stopped` on a stop request.
  Wake pause(std::chrono::milliseconds longest, const std::stop_token& stop);

 private:
  std::uint16_t port_;
  WakeTimings t_;
  bool seen_open_ = false;
};

}  // namespace kv
