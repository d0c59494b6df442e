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
  // Waits for the stop request; the predicate is false until it comes.
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace kv
