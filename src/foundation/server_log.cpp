#include "foundation/server_log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/system.h"

namespace kv {

std::string format_log_entry(std::int64_t unix_seconds, std::string_view message) {
  std::string s;
  s.reserve(message.size() + 24);
  s += '[';
  s += std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
  s += "] ";
  s += message;
  s += '\n';
  return s;
}

std::int64_t unix_seconds_now() {
  auto since = platform::wall_now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

void append_server_log(const Path& install_root, std::string_view message) {
  const Path path = install_root / "tmp" / "kestavion_server.log";
  (void)platform::append_file(path, format_log_entry(unix_seconds_now(), message));
}

namespace {
std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}
void echo(std::FILE* f, std::string_view text) {
  std::string line = "[Kestavion] ";
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(console_mutex());
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}
}  // namespace

void console_out(std::string_view text) { echo(stdout, text); }
void console_err(std::string_view text) { echo(stderr, text); }

void log_and_echo_err(const Path& install_root, std::string_view message) {
  console_err(message);
  append_server_log(install_root, message);
}

}  // namespace kv
