// Running without windows: stages and errors become console lines, the
// ready address is printed, and termination requests stop the services.
#pragma once

#include <string>
#include <memory>
#include <string_view>

#include "supervision/startup_view.h"
#include "supervision/supervisor.h"

namespace kv {

// Console texts of the headless program.
std::string headless_stage_line(std::string_view stage_name);
std::string headless_error_line(std::string_view message);
std::string headless_ready_line(std::string_view address);
// A console line as a service manager's one-line status ("STATUS=...").
std::string service_status_message(std::string_view line);

// The start-up shown on the console: a line per stage, failure and notice,
// the ready address instead of a main window.
class ConsoleView final : public StartupView {
 public:
  std::expected<void, std::string> create_main_window(const std::string& address) override;
  void report_attempt(bool) override {}
  void report_stage(std::string_view name) override;
  void report_failure(const StartupFailure& failure) override;
  void report_notice(std::string_view text) override;
  void report_ready(std::string_view address) override;
  void main_moved(const std::string& address) override;
};

// Whether the program should run without windows: KESTAVION_HEADLESS, or
// (POSIX) no display at all.
bool headless_requested();

// Under a service manager that asked for it (NOTIFY_SOCKET), the stages go
// to it as its status, "READY=1" when the application answers and
// "STOPPING=1" when the ordered stop begins.
//
// Owns the installation (status 3 when another instance does), runs the
// start-up and waits for a termination request (then stops everything and
// returns 0) or a failed start (then stops everything and returns 1). "Not
// ready" keeps running, as the desktop keeps its error page open. Call on the
// main thread before any other thread exists.
int run_headless(const Path& install_root, std::unique_ptr<Services> services = real_services(),
                 SupervisorOptions options = {});

}  // namespace kv
