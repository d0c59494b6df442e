// The desktop application on the browser backend, linked into the program.
#include "shell/desktop/desktop_windows.h"
#include "supervision/supervisor.h"

namespace kv {

int run_browser_desktop(const Path& install_root, const std::string& language) {
  return run_desktop_windows(install_root, language);
}

int show_browser_desktop_failure(const StartupFailure& failure, const std::string& language) {
  return show_failure_window(failure, language);
}

}  // namespace kv
