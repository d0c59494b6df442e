// A build without a window backend for this system: the program runs as the
// headless one does (stages as console lines, the address printed).
#include "shell/desktop_shell.h"
#include "shell/headless_shell.h"

namespace kv {

int run_browser_desktop(const Path& install_root, const std::string&) { return run_headless(install_root); }

}  // namespace kv
