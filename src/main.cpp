// Entry: resolve the Install root once, prepare the folder, pick a shell, run.
#include "foundation/install_layout.h"
#include "foundation/server_log.h"
#include "foundation/server_state.h"
#include "shell/backend_services.h"
#include "shell/desktop_shell.h"
#include "shell/headless_shell.h"
#include "shell/install_tree.h"

int main() {
  const kv::Path root = kv::resolve_install_root();
  kv::prepare_install_tree(root);
  const std::string language = kv::read_splash_language(root);
  const kv::ServerStateHolder state = kv::make_server_state(root);
  if (kv::headless_requested()) return kv::run_headless(root, state, kv::default_startup_services());
  if (kv::window_backend() == kv::WindowBackend::browser) return kv::run_browser_desktop(root, language, state);
  if (!kv::desktop_available()) return kv::run_headless(root, state, kv::default_startup_services());
  return kv::run_desktop(root, language, state);
}
