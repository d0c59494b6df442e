#include "shell/headless_shell.h"

#include <atomic>
#include <memory>
#include <thread>

#include "database/process_cleanup.h"
#include "foundation/runtime_env.h"
#include "foundation/server_log.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace kv {

std::string headless_stage_line(std::string_view stage_name) { return "Stage: " + std::string(stage_name); }
std::string headless_error_line(std::string_view message) { return "ERROR: " + std::string(message); }
std::string headless_ready_line(std::string_view address) { return "Ready at " + std::string(address); }

std::expected<void, std::string> HeadlessShell::create_main_window(const std::string& address) {
  console_out(headless_ready_line(address) + " (open it in a browser; Ctrl-C stops the server)");
  return {};
}
void HeadlessShell::report_stage(std::string_view name) { console_out(headless_stage_line(name)); }
void HeadlessShell::report_error(std::string_view message) { console_err(headless_error_line(message)); }
void HeadlessShell::report_ready(std::string_view address) { console_out(headless_ready_line(address)); }
void HeadlessShell::report_readiness_failed() {
  console_err(headless_error_line("The server could not be started - see tmp/php_errors.log"));
}

bool headless_requested() {
  if (env_flag("KESTAVION_HEADLESS")) return true;
  auto nonempty = [](const char* name) {
    auto v = platform::env_raw(name);
    return v && !v->empty();
  };
  return !nonempty("DISPLAY") && !nonempty("WAYLAND_DISPLAY");
}

void stop_services(const ServerStateHolder& state) {
  auto g = state->lock();
  if (!g.broken()) shutdown_services(g.record());
}

int run_headless(const Path& root, const ServerStateHolder& state, const StartupServices& services,
                 const StartupTimings& timings) {
  platform::hold_termination_requests();
  struct Shared {
    std::atomic<int> end{-1};
    HeadlessShell shell;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, root, state, services, timings] {
    shared->end = static_cast<int>(run_startup_sequence(shared->shell, root, state, services, timings));
  }).detach();
  for (;;) {
    if (platform::wait_termination_request(std::chrono::milliseconds(200))) {
      console_out("Stopping...");
      stop_services(state);
      return 0;
    }
    const int end = shared->end.load();
    if (end == static_cast<int>(StartupEnd::preflight_failed) ||
        end == static_cast<int>(StartupEnd::database_failed) || end == static_cast<int>(StartupEnd::php_failed)) {
      // Nothing was recorded; a MariaDB that the failed start left running
      // belongs to this installation and is ended here.
      stop_services(state);
      if (end == static_cast<int>(StartupEnd::php_failed)) kill_stale_mariadb(root);
      return 1;
    }
  }
}

}  // namespace kv
