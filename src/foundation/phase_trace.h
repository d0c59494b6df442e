// The start-up's timing trace. With KESTAVION_TRACE=1 in the environment each
// phase prints one line on the console when it ends:
//   [Kestavion] trace: {phase} {ms} ms (at {ms since the program began} ms)
// Off by default; a phase then costs one look at a flag. Phases may nest and
// may run on several threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kv {

// Whether KESTAVION_TRACE is set to a true value (read once).
bool trace_enabled();

// The trace line of one phase.
std::string trace_line(std::string_view phase, std::chrono::milliseconds took, std::chrono::milliseconds at);

// Milliseconds since the program began (its first static initialisation).
std::chrono::milliseconds since_program_start();

// One moment (a phase of no length): prints its line at once, e.g.
//   [Kestavion] trace: window: splash first paint 0 ms (at 212 ms)
void trace_mark(std::string_view name);

// One phase: prints its line when it ends (end() or the end of its scope).
class TracePhase {
 public:
  explicit TracePhase(std::string_view name);
  ~TracePhase() { end(); }
  TracePhase(const TracePhase&) = delete;
  TracePhase& operator=(const TracePhase&) = delete;
  void end();

 private:
  std::string name_;
  std::chrono::steady_clock::time_point start_{};
  bool on_ = false;
};

}  // namespace kv
