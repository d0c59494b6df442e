// The desktop application on the browser backend, linked into the program.
#include "shell/backend_services.h"
#include "shell/desktop/desktop_windows.h"

namespace kv {

int run_browser_desktop(const Path& install_root, const std::string& language, const ServerStateHolder& state) {
  return run_desktop_windows(install_root, language, state, default_startup_services());
}

}  // namespace kv
