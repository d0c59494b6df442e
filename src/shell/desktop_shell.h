// The desktop program: the splash window, the startup sequence behind it, the
// main window on the application, and the services stopped when it closes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/install_layout.h"
#include "supervision/supervisor.h"

namespace kv {

// Which webview shows the windows: WebKitGTK in the desktop module (the
// Linux default), or the system's Chromium-family browser driven over its
// DevTools pipe (linked into the program; the Windows build's only one).
enum class WindowBackend { webkit_gtk, browser };
// KESTAVION_WINDOW=browser selects the browser; Windows always uses it.
WindowBackend window_backend_for(std::optional<std::string_view> setting, bool windows_build);
WindowBackend window_backend();

// Whether the desktop module (GTK + WebKitGTK here) is there beside the program.
bool desktop_available();

// "Failed to build Kestavion window: {}"
std::string build_failure_message(std::string_view error);

// Where the webview keeps its storage and caches: <local data>/Kestavion/webview.
Path webview_data_dir();

// What a run event of the shell leads to.
enum class RunEventKind { exit_requested, exit, window_close_requested };
enum class RunEventAction { stop_services, nothing };
// Exit requested and exit stop the services; so does a window's close
// request, except the splash window's while a main window exists (the
// page-load handover) and the main window's while a splash window exists
// (a till that stood down: the splash shows why, and its close ends the run).
RunEventAction run_event_action(RunEventKind kind, std::string_view window_label, bool main_window_exists,
                                bool splash_window_exists = false);

struct DesktopOptions {
  SupervisorOptions supervisor;
  // From the main page's finished load to showing main and closing the
  // splash: at most this long, sooner once the page has painted (both
  // window backends learn it from the page).
  std::chrono::milliseconds handover_delay{90};
  // Unset: webview_data_dir().
  std::optional<Path> data_directory;
};

// Where the desktop module lies: beside the executable.
Path desktop_module_path();

class DesktopStartup;

// What the program hands the desktop module.
struct DesktopLaunch {
  const Path* install_root;
  const std::string* language;
  // The start-up the program began before it loaded the module; nullptr:
  // the module's first instance begins it.
  DesktopStartup* startup = nullptr;
};
using DesktopEntry = int (*)(const DesktopLaunch*);
inline constexpr const char* kDesktopEntrySymbol = "kv_desktop_main";
// And for a start that failed before there was an Install root.
struct DesktopFailureLaunch {
  const StartupFailure* failure;
  const std::string* language;
};
using DesktopFailureEntry = int (*)(const DesktopFailureLaunch*);
inline constexpr const char* kDesktopFailureSymbol = "kv_desktop_failure";

// Loads the desktop module and runs the desktop application in it; returns
// the process exit code. Once this process holds the desktop's
// single-instance guard, the start-up begins before the module loads (a
// start that finds the guard held leaves the servers alone); another owner
// of the installation then ends it with status 3 before any window. A module that cannot be loaded is a failed build of
// the window ("Failed to build Kestavion window: {}" in the log and on
// standard error, status 1).
int run_desktop(const Path& install_root, const std::string& language);

// Runs the desktop application on the browser backend, in this process
// (defined beside the desktop windows' code built for that backend).
int run_browser_desktop(const Path& install_root, const std::string& language);

// A start that failed before there was an Install root to run (a packaged
// program that cannot make this user's one), on the backend in use: the
// splash window shows it as the start-up's failures are shown, and the
// program then ends with status 1 (at once when no window can be built).
int show_desktop_failure(const StartupFailure& failure, const std::string& language);
int show_browser_desktop_failure(const StartupFailure& failure, const std::string& language);

// The browser to drive: KESTAVION_BROWSER when set, else nullopt (looked up).
std::optional<Path> browser_override();
// "Browser ended while Kestavion was running: {}" for the Server log.
std::string browser_exit_message(std::string_view what);

}  // namespace kv
