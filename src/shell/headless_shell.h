// Running without windows: stages and errors become console lines, the
// ready address is printed, and termination requests stop the services.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/server_state.h"
#include "shell/shell.h"
#include "shell/startup_sequence.h"

namespace kv {

// Console texts of the headless shell.
std::string headless_stage_line(std::string_view stage_name);
std::string headless_error_line(std::string_view message);
std::string headless_ready_line(std::string_view address);

class HeadlessShell final : public Shell {
 public:
  void eval_in_splash(std::string) override {}
  std::expected<void, std::string> create_main_window(const std::string& address) override;
  void report_stage(std::string_view name) override;
  void report_error(std::string_view message) override;
  void report_ready(std::string_view address) override;
  void report_readiness_failed() override;
};

// Whether the program should run without windows: KESTAVION_HEADLESS, or no
// display at all.
bool headless_requested();

// Runs the startup sequence on its own thread and waits for a termination
// request (then stops the services and returns 0) or a failed start (then
// stops what it started and returns 1). "Not ready" keeps running, as the
// desktop keeps its error page open.
int run_headless(const Path& install_root, const ServerStateHolder& state, const StartupServices& services,
                 const StartupTimings& timings = {});

// Stops the services under the lock (skipped when the lock is broken).
void stop_services(const ServerStateHolder& state);

}  // namespace kv
