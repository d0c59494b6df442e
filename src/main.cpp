// Entry: resolve the Install root once, prepare the folder, pick a shell, run.
#include "foundation/install_layout.h"
#include "shell/desktop_shell.h"
#include "shell/headless_shell.h"
#include "shell/install_tree.h"
#include "platform/signals.h"

int main() {
  // Before anything else (and before any thread): a termination request
  // from here on is the ordered stop of the headless program; the desktop
  // takes them over in its event loop.
  if (kv::headless_requested()) kv::platform::hold_termination_requests();
  const kv::Path root = kv::resolve_install_root();
  kv::prepare_install_tree(root);
  // Windows wanted (a display, no KESTAVION_HEADLESS) but not loadable is a
  // failed build of the window, never a silent run without one.
  if (kv::headless_requested()) return kv::run_headless(root);
  if (kv::window_backend() == kv::WindowBackend::browser) {
    return kv::run_browser_desktop(root, kv::read_splash_language(root));
  }
  return kv::run_desktop(root, kv::read_splash_language(root));
}
