#include "shell/exit_status.h"

#include <cstdio>

#include "foundation/server_log.h"
#include "platform/system.h"
#include "supervision/supervisor.h"

namespace kv {

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
void complain(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void report_already_running(const Path& install_root, const AlreadyRunning& r) {
  const std::string message = already_running_message(r);
  append_server_log(install_root, message);
  console_err(message);
  // Started from Explorer the program has no console left to read it in.
  platform::show_failure_without_console("Kestavion", message);
}

}  // namespace kv
