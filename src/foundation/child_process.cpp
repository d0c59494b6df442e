/*
 * Gives a child time to exit, kills it and collects its status, preferring a status already read
 * during the grace.
 */
#include "foundation/child_process.h"

namespace kv {

ChildEnd end_child(platform::Process& child, std::chrono::milliseconds grace) {
  ChildEnd out;
  if (grace.count() > 0)
    if (auto w = child.wait_for(grace); w && *w) {
      out.ended_on_its_own = true;
      out.exit_code = **w;
    }
  (void)child.kill();
  if (auto code = child.wait(); code && !out.exit_code) out.exit_code = *code;
  return out;
}

}  // namespace kv
