// Entry: read the command line, resolve the Install root once, prepare the
// folder, pick a shell, run.
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/install_layout.h"
#include "foundation/packaged_install.h"
#include "shell/command_line.h"
#include "shell/commands.h"
#include "shell/desktop_shell.h"
#include "shell/exit_status.h"
#include "shell/headless_shell.h"
#include "shell/install_tree.h"
#include "platform/private_dir.h"
#include "platform/service_notify.h"
#include "platform/signals.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  // Before anything else (and before any thread): a termination request
  // from here on is the ordered stop of the headless program; the desktop
  // takes them over in its event loop.
  if (kv::headless_requested()) kv::platform::hold_termination_requests();
  kv::platform::claim_service_manager_socket();
  // Everything made from here on (the log, ports files, session files, the
  // databases' files, backups) is for the owner only.
  kv::platform::create_owner_only_from_now_on();
  const auto invocation = kv::parse_invocation(kv::platform::program_arguments(argc, argv));
  if (!invocation) {
    std::fputs(invocation.error().message.c_str(), stderr);
    return kv::kExitUsage;
  }
  auto root = kv::chosen_install_root(invocation->root);
  if (!root) {
    std::fputs(root.error().message.c_str(), stderr);
    return kv::kExitUsage;
  }
  // A packaged program runs this user's own Install root, made (or brought
  // up to the package's version) by a start; the other commands only name it.
  const bool run = std::holds_alternative<kv::command::Run>(invocation->command);
  if (!invocation->root) {
    auto packaged = kv::packaged_install_root(run);
    if (!packaged) {
      const std::string message = "Kestavion cannot prepare this user's installation: " + packaged.error();
      std::fprintf(stderr, "%s\n", message.c_str());
      // A start with windows shows it too, as a failed start is shown.
      if (!run || kv::headless_requested()) return kv::kExitFailed;
      const kv::StartupFailure failure{kv::FailureKind::install_not_prepared, message};
      const std::string language = kv::splash_language_from({});
      if (kv::window_backend() == kv::WindowBackend::browser) return kv::show_browser_desktop_failure(failure, language);
      return kv::show_desktop_failure(failure, language);
    }
    if (*packaged) root = **packaged;
  }
  if (!run) return kv::run_command(invocation->command, *root);
  kv::prepare_install_tree(*root);
  // Windows wanted (a display, no KESTAVION_HEADLESS) but not loadable is a
  // failed build of the window, never a silent run without one.
  if (kv::headless_requested()) return kv::run_headless(*root);
  kv::platform::release_private_console();
  if (kv::window_backend() == kv::WindowBackend::browser) {
    return kv::run_browser_desktop(*root, kv::read_splash_language(*root));
  }
  return kv::run_desktop(*root, kv::read_splash_language(*root));
}
