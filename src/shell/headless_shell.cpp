/*
 * Runs the program on a console instead of in windows. run_headless opens the installation, starts
 * the supervisor with a ConsoleView and then polls until a termination request or a failed
 * start-up ends the run. The view turns the start-up's reports into console lines, and sends most
 * of them to the service manager as well. Both outputs are built from the same line functions, so
 * a changed wording reaches both.
 */
#include "shell/headless_shell.h"

#include "foundation/runtime_env.h"
#include "foundation/server_log.h"
#include "platform/os.h"
#include "platform/service_notify.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "shell/exit_status.h"

namespace kv {

std::string headless_stage_line(std::string_view stage_name) { return "Stage: " + std::string(stage_name); }
std::string headless_error_line(std::string_view message) { return "ERROR: " + std::string(message); }
std::string headless_ready_line(std::string_view address) { return "Ready at " + std::string(address); }

// Each break byte becomes its own blank: "a\r\nb" gives "STATUS=a  b".
std::string service_status_message(std::string_view line) {
  std::string s = "STATUS=";
  // One assignment per line: a line break would end it early.
  for (char c : line) s += (c == '\n' || c == '\r') ? ' ' : c;
  return s;
}

std::expected<void, std::string> ConsoleView::create_main_window(const std::string& address) {
  console_out(headless_ready_line(address) + " (open it in a browser; Ctrl-C stops the server)");
  platform::notify_service_manager("READY=1\n" + service_status_message(headless_ready_line(address)));
  return {};
}
void ConsoleView::report_stage(std::string_view name) {
  console_out(headless_stage_line(name));
  platform::notify_service_manager(service_status_message(headless_stage_line(name)));
}
void ConsoleView::report_failure(const StartupFailure& failure) {
  console_err(headless_error_line(failure.message));
  platform::notify_service_manager(service_status_message(headless_error_line(failure.message)));
}
void ConsoleView::report_ready(std::string_view address) { console_out(headless_ready_line(address)); }
void ConsoleView::main_moved(const std::string& address) {
  console_out("The main till moved: " + headless_ready_line(address));
  platform::notify_service_manager(service_status_message(headless_ready_line(address)));
}
void ConsoleView::report_notice(std::string_view text) { console_err(text); }

bool headless_requested() {
  if (env_flag("KESTAVION_HEADLESS")) return true;
  // Every Windows session has a desktop to show windows on.
  if (platform::this_os() == platform::OsFamily::windows) return false;
  auto nonempty = [](const char* name) {
    auto v = platform::env_raw(name);
    return v && !v->empty();
  };
  // A variable set to an empty text counts as no display.
  return !nonempty("DISPLAY") && !nonempty("WAYLAND_DISPLAY");
}

int run_headless(const Path& root, std::unique_ptr<Services> services, SupervisorOptions options) {
  platform::hold_termination_requests();
  auto owner = Supervisor::open(root, std::move(services), std::move(options));
  if (!owner) {
    report_already_running(root, owner.error());
    return kExitAlreadyRunning;
  }
  Supervisor& supervisor = **owner;
  ConsoleView view;
  // A failed start is still followed by stop(), which ends whatever had already come up.
  if (!supervisor.start(view)) {
    supervisor.stop();
    return kExitFailed;
  }
  for (;;) {
    // This wait of up to 200 ms also paces the loop, so the start-up's end is looked at about five
    // times a second. The request is checked first: when both are there, the run ends with
    // kExitOk.
    if (platform::wait_termination_request(std::chrono::milliseconds(200))) {
      console_out("Stopping...");
      platform::notify_service_manager("STOPPING=1\nSTATUS=Stopping...");
      supervisor.stop();
      return kExitOk;
    }
    if (auto end = supervisor.startup_end(); end && startup_failed(*end)) {
      supervisor.stop();
      return kExitFailed;
    }
  }
}

}  // namespace kv
