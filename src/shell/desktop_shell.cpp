#include "shell/desktop_shell.h"

#include <cstdio>

#include "foundation/phase_trace.h"
#include "foundation/runtime_env.h"
#include "foundation/user_folders.h"
#include "foundation/server_log.h"
#include "platform/desktop_instance.h"
#include "platform/module.h"
#include "platform/os.h"
#include "platform/system.h"
#include "platform/signals.h"
#include "shell/app_config.h"
#include "shell/desktop_startup.h"
#include "shell/exit_status.h"
#include "shell/window_attributes.h"

namespace kv {

std::string build_failure_message(std::string_view error) {
  return "Failed to build Kestavion window: " + std::string(error);
}

Path webview_data_dir() {
  // The browser profile holds the application's cookies: made for this
  // user alone and checked like every per-user folder.
  const Path base = local_data_base();
  if (auto made = make_user_folder(base, Path("Kestavion") / "webview")) return *made;
  if (auto temp = private_temp_base())
    if (auto made = make_user_folder(*temp, Path("Kestavion") / "webview", true)) return *made;
  return base / "Kestavion" / "webview";
}

RunEventAction run_event_action(RunEventKind kind, std::string_view window_label, bool main_window_exists,
                                bool splash_window_exists) {
  switch (kind) {
    case RunEventKind::exit_requested:
    case RunEventKind::exit:
      return RunEventAction::stop_services;
    case RunEventKind::window_close_requested:
      if (window_label == kSplashLabel && main_window_exists) return RunEventAction::nothing;
      if (window_label == kMainLabel && splash_window_exists) return RunEventAction::nothing;
      return RunEventAction::stop_services;
  }
  return RunEventAction::nothing;
}

WindowBackend window_backend_for(std::optional<std::string_view> setting, bool windows_build) {
  if (windows_build) return WindowBackend::browser;
  return setting && *setting == "browser" ? WindowBackend::browser : WindowBackend::webkit_gtk;
}

WindowBackend window_backend() {
  constexpr bool windows_build = platform::this_os() == platform::OsFamily::windows;
  const auto setting = platform::env_text("KESTAVION_WINDOW");
  return window_backend_for(setting ? std::optional<std::string_view>(*setting) : std::nullopt, windows_build);
}

std::optional<Path> browser_override() {
  auto value = platform::env_text("KESTAVION_BROWSER");
  if (!value || value->empty()) return std::nullopt;
  return path_from_utf8(*value);
}

std::string browser_exit_message(std::string_view what) {
  return "Browser ended while Kestavion was running: " + std::string(what);
}

bool desktop_available() { return platform::path_present(desktop_module_path()); }

Path desktop_module_path() {
  const auto exe = platform::executable_path();
  const Path dir = exe ? exe->parent_path() : Path(".");
  return dir / platform::module_file_name("kestavion-desktop");
}

int run_desktop(const Path& install_root, const std::string& language) {
  // The servers start while the window libraries load (they take a while),
  // once this process holds the single-instance guard: a start that finds it
  // held hands over to the first one and never touches its servers.
  // Until the windows' event loop takes termination requests, a request
  // waits for it (then the ordered stop) instead of ending the process while
  // the servers start; deferred before any thread (the bus's own) starts.
  platform::defer_termination_requests();
  // Before the first thread: the window libraries' settings in the
  // environment, which the start-up's threads read as they launch children.
  platform::prepare_desktop_environment();
  std::unique_ptr<SupervisedStartup> started;
  if (desktop_available() &&
      platform::claim_desktop_instance(std::string(kApplicationId)) == platform::InstanceClaim::first) {
    std::optional<InstallSettings> settings;
    if (auto read = read_install_settings(install_root)) settings = std::move(*read);
    auto owner = SupervisedStartup::open(install_root, std::move(settings));
    if (!owner) {
      report_already_running(install_root, owner.error());
      return kExitAlreadyRunning;
    }
    started = std::move(*owner);
    trace_mark("window: start-up begins");
    if (!started->start()) {
      std::fprintf(stderr, "cannot start the services\n");
      return kExitFailed;
    }
  }
  // The windows live in a module of their own, so that a headless run never
  // loads the GTK and WebKit libraries.
  auto entry = platform::load_module_function(desktop_module_path(), kDesktopEntrySymbol);
  if (!entry) {
    const std::string message = build_failure_message(entry.error());
    append_server_log(install_root, message);
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
  }
  const DesktopLaunch launch{&install_root, &language, started.get()};
  const int code = reinterpret_cast<DesktopEntry>(*entry)(&launch);
  // Stopped by the windows already, in order (or now, when they never came).
  if (started) (void)started->stop();
  return code;
}

int show_desktop_failure(const StartupFailure& failure, const std::string& language) {
  auto entry = platform::load_module_function(desktop_module_path(), kDesktopFailureSymbol);
  if (!entry) {
    std::fprintf(stderr, "%s\n", build_failure_message(entry.error()).c_str());
    return 1;
  }
  const DesktopFailureLaunch launch{&failure, &language};
  return reinterpret_cast<DesktopFailureEntry>(*entry)(&launch);
}

}  // namespace kv
