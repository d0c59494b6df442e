// Entry: resolve the Install root once, prepare the folder, pick a shell, run.
#include "foundation/install_layout.h"
#include "shell/desktop_shell.h"
#include "shell/headless_shell.h"
#include "shell/install_tree.h"

int main() {
  const kv::Path root = kv::resolve_install_root();
  kv::prepare_install_tree(root);
  // Windows wanted (a display, no KESTAVION_HEADLESS) but not loadable is a
  // failed build of the window, never a silent run without one.
  if (kv::headless_requested()) return kv::run_headless(root);
  return kv::run_desktop(root, kv::read_splash_language(root));
}
