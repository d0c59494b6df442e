/*
 * Times start-up phases against one steady clock and prints them on the console when tracing is
 * on. A TracePhase notes its start when built and prints once when it ends, while trace_mark
 * prints a single moment.
 */
#include "foundation/phase_trace.h"

#include "foundation/runtime_env.h"
#include "foundation/server_log.h"

namespace kv {

namespace {
const std::chrono::steady_clock::time_point g_program_start = std::chrono::steady_clock::now();
}  // namespace

bool trace_enabled() {
  static const bool on = env_flag("KESTAVION_TRACE");
  return on;
}

std::chrono::milliseconds since_program_start() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_program_start);
}

std::string trace_line(std::string_view phase, std::chrono::milliseconds took, std::chrono::milliseconds at) {
  std::string s = "trace: ";
  s += phase;
  s += ' ';
  s += std::to_string(took.count());
  s += " ms (at ";
  s += std::to_string(at.count());
  s += " ms)";
  return s;
}

void trace_mark(std::string_view name) {
  if (trace_enabled()) console_out(trace_line(name, std::chrono::milliseconds(0), since_program_start()));
}

TracePhase::TracePhase(std::string_view name) : on_(trace_enabled()) {
  if (!on_) return;
  name_ = name;
  start_ = std::chrono::steady_clock::now();
}

void TracePhase::end() {
  // Clearing the flag makes a second call do nothing, so the destructor stays silent after an
  // explicit end(). A phase begun at 100 ms that took 50 prints "50 ms (at 150 ms)".
  if (!on_) return;
  on_ = false;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  console_out(trace_line(name_, took, since_program_start()));
}

}  // namespace kv
