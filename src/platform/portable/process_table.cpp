// The process table's rules on every system, over the primitives of
// portable/process_primitives.h.
#include "platform/process_table.h"

#include "platform/portable/process_primitives.h"

namespace kv::platform {

// Zero is turned away here because the primitives exclude it; POSIX kill(), for one, takes pid 0
// as the caller's whole process group.
std::expected<void, std::string> kill_pid(std::uint32_t pid) {
  if (pid == 0) return std::unexpected("no process");
  auto r = sys::kill_process(pid);
  if (!r) return std::unexpected(os_error_text(r.error()));
  return {};
}

std::expected<void, std::string> request_termination(std::uint32_t pid) {
  if (pid == 0) return std::unexpected("no process");
  auto r = sys::ask_process_to_end(pid);
  if (!r) return std::unexpected(os_error_text(r.error()));
  return {};
}

// The short circuit keeps 0 from the primitive, so 0 reads as not alive.
bool pid_alive(std::uint32_t pid) { return pid != 0 && sys::process_running(pid); }

}  // namespace kv::platform
