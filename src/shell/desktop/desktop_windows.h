// The desktop application on the webview (the desktop module's content).
#pragma once

#include <string>
#include <vector>

#include "platform/webview.h"
#include "shell/desktop_shell.h"

namespace kv {

// What the application offers its pages (built with the webview only): the
// embedded assets' scheme and the script channels kv_app, kv_window and
// kv_open, each of which answers only pages that page_may_use_shell allows.
platform::webview::UriScheme desktop_asset_scheme();
std::vector<platform::webview::ScriptChannel> desktop_script_channels();

// Builds and runs the desktop application; returns the process exit code.
// A second start hands over to the first one (which comes to the front) and
// returns 0 at once.
// `started`: the start-up the program has begun already (it then owns it;
// the windows take its view over); none: the first instance begins it.
int run_desktop_windows(const Path& install_root, const std::string& language, const DesktopOptions& options = {},
                        DesktopStartup* started = nullptr);

// A start that failed before there was an Install root to run: the splash
// window shows `failure` as the start-up's own failures are shown (no log,
// no Retry); closing it ends the program with status 1.
int show_failure_window(const StartupFailure& failure, const std::string& language, const DesktopOptions& options = {});

}  // namespace kv
