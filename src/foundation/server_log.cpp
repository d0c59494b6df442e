#include "foundation/server_log.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "foundation/text_util.h"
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

Path server_log_path(const Path& install_root) { return install_root / "tmp" / "kestavion_server.log"; }
Path previous_server_log_path(const Path& install_root) {
  return install_root / "tmp" / "kestavion_server.log.1";
}

namespace {
bool write_entry(const Path& install_root, std::string_view message, const ServerLogLimits& limits) {
  return platform::append_file_rotating(server_log_path(install_root), format_log_entry(unix_seconds_now(), message),
                                        limits.rotate_at, previous_server_log_path(install_root))
      .has_value();
}
}  // namespace

void append_server_log(const Path& install_root, std::string_view message, const ServerLogLimits& limits) {
  // A log that cannot be written (a read-only installation) must not hide
  // what happened: the entry goes to standard error instead.
  if (!write_entry(install_root, message, limits)) console_err("(Server log not writable) " + std::string(message));
}

void append_server_log(const Path& install_root, std::string_view message) {
  append_server_log(install_root, message, ServerLogLimits{});
}

namespace {

// Which warnings each log has had since the start: hashes of their texts
// (a collision of two 64-bit hashes would only drop a warning).
struct WarningMemory {
  struct PerLog {
    std::unordered_set<std::uint64_t> seen;
    bool suppression_noted = false;
  };
  std::mutex mutex;
  std::unordered_map<std::string, PerLog> logs;  // by log path
};

WarningMemory& warning_memory() {
  static WarningMemory memory;
  return memory;
}

enum class WarningVerdict { write, repeat, suppress_first, suppress };

WarningVerdict remember_warning(const Path& log, std::uint64_t key, std::size_t limit) {
  WarningMemory& memory = warning_memory();
  std::lock_guard lock(memory.mutex);
  WarningMemory::PerLog& per_log = memory.logs[log.string()];
  if (per_log.seen.contains(key)) return WarningVerdict::repeat;
  if (per_log.seen.size() < limit) {
    per_log.seen.insert(key);
    return WarningVerdict::write;
  }
  if (per_log.suppression_noted) return WarningVerdict::suppress;
  per_log.suppression_noted = true;
  return WarningVerdict::suppress_first;
}

// A warning that could not be written (no tmp folder yet) may come again.
void forget_warning(const Path& log, std::uint64_t key) {
  WarningMemory& memory = warning_memory();
  std::lock_guard lock(memory.mutex);
  if (auto it = memory.logs.find(log.string()); it != memory.logs.end()) it->second.seen.erase(key);
}

}  // namespace

std::string warnings_suppressed_message(std::size_t distinct_warnings) {
  return "WARNING: " + std::to_string(distinct_warnings) +
         " different warnings logged since the start; further new warnings are not logged";
}

bool append_server_warning(const Path& install_root, std::string_view message, const ServerLogLimits& limits) {
  const Path log = server_log_path(install_root);
  const std::uint64_t key = fnv1a64(message);
  switch (remember_warning(log, key, limits.distinct_warnings)) {
    case WarningVerdict::write:
      if (write_entry(install_root, message, limits)) return true;
      forget_warning(log, key);
      return false;
    case WarningVerdict::suppress_first:
      append_server_log(install_root, warnings_suppressed_message(limits.distinct_warnings), limits);
      return false;
    case WarningVerdict::repeat:
    case WarningVerdict::suppress:
      return false;
  }
  return false;
}

bool append_server_warning(const Path& install_root, std::string_view message) {
  return append_server_warning(install_root, message, ServerLogLimits{});
}

void forget_server_warnings() {
  WarningMemory& memory = warning_memory();
  std::lock_guard lock(memory.mutex);
  memory.logs.clear();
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
