#include "foundation/stop_wait.h"

#include <condition_variable>
#include <mutex>

namespace kv {

bool pause_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds d) {
  if (stop.stop_requested()) return false;
  if (d.count() <= 0) return true;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Waits for the stop request; the predicate never holds, so the wait ends
  // (false either way) with the stop or the pause's end, told apart by the
  // token.
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace kv
