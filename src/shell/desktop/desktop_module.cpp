// The desktop module's entry, looked up by name when the program opens its
// windows.
#include "shell/desktop/desktop_windows.h"

extern "C" __attribute__((visibility("default"))) int kv_desktop_main(const kv::DesktopLaunch* launch) {
  return kv::run_desktop_windows(*launch->install_root, *launch->language, {}, launch->startup);
}

extern "C" __attribute__((visibility("default"))) int kv_desktop_failure(const kv::DesktopFailureLaunch* launch) {
  return kv::show_failure_window(*launch->failure, *launch->language);
}
