// The desktop program: the splash window, the startup sequence behind it, the
// main window on the application, and the services stopped when it closes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/install_layout.h"
#include "foundation/server_state.h"
#include "platform/webview.h"
#include "shell/startup_sequence.h"

namespace kv {

// Whether this program was built with the webview (GTK + WebKitGTK here).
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
// page-load handover).
RunEventAction run_event_action(RunEventKind kind, std::string_view window_label, bool main_window_exists);

// Whether the start-up, having ended this way (or not at all: nullopt), has
// left services running that no one has recorded, so that the program's end
// has to stop them.
bool startup_left_unrecorded_services(std::optional<StartupEnd> end);

// What the application offers its pages (built with the webview only): the
// embedded assets' scheme and the script channels kv_app, kv_window and
// kv_open, each of which answers only pages that page_may_use_shell allows.
platform::webview::UriScheme desktop_asset_scheme();
std::vector<platform::webview::ScriptChannel> desktop_script_channels();

struct DesktopOptions {
  StartupTimings timings;
  // From the main page's finished load to showing main and closing the splash.
  std::chrono::milliseconds handover_delay{90};
  // Unset: webview_data_dir().
  std::optional<Path> data_directory;
};

// Builds and runs the desktop application; returns the process exit code.
// A second start hands over to the first one (which comes to the front) and
// returns 0 at once.
int run_desktop(const Path& install_root, const std::string& language, const ServerStateHolder& state,
                const StartupServices& services, const DesktopOptions& options = {});

}  // namespace kv
