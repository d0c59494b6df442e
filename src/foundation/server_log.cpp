/*
 * Turns messages into timestamped entries and appends them to one file per installation, with
 * standard error as the fallback. Plain entries and warnings alike end in write_entry, and when
 * that fails fall_back decides what standard error still has to be told. Warnings first pass a
 * process-wide memory, kept per log path, that drops repeats and caps the number of different
 * texts. That memory and the console have a mutex each; where both are needed the memory's is
 * taken first, so code holding the console mutex must not log.
 */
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
  // 24 covers the frame around the message: a bracket, up to 19 digits, "] " and the newline make
  // 23.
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

LogFallbackAction log_fallback(const LogFallbackState& state) {
  // For example, the first failed write of an entry that log_and_echo_err has already shown gives
  // explain = true and echo_entry = false: only the reason is printed.
  return {.explain = !state.explained, .echo_entry = !state.entry_on_stderr};
}

std::string log_unwritable_message(const Path& log, std::string_view why) {
  // The system's text often starts with the path again ("open <path>: ...").
  const std::string path = log.string();
  // Cuts everything up to and including the path and its ": ". With path "/x/log", "open /x/log:
  // denied" has at = 5, so 5 + 6 + 2 = 13 characters go and "denied" is left.
  if (const auto at = why.find(path + ": "); at != std::string_view::npos) why.remove_prefix(at + path.size() + 2);
  std::string s = "Server log cannot be written: " + path;
  if (!why.empty()) {
    s += " (";
    s += why;
    s += ')';
  }
  s += "; its entries follow on standard error";
  return s;
}

namespace {

// A local static is built on first use, so even logging during static initialization finds a ready
// mutex.
std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

// Takes no lock itself; the caller must hold console_mutex.
void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The prefix keeps the line from ever being empty, so back() is valid even for empty text. Text
// that already ends in a newline gets no second one.
std::string console_line(std::string_view text) {
  std::string line = "[Kestavion] ";
  line += text;
  if (line.back() != '\n') line += '\n';
  return line;
}

// What this start has done per log (by its path): the warnings written to
// it, the ones that went to standard error instead, and whether standard
// error was told why the file is not written.
struct LogMemory {
  struct PerLog {
    // Hashes of the texts, not the texts, so a long warning takes no more memory than a short one.
    std::unordered_set<std::uint64_t> seen;
    // Outlives the removal of a key from `seen`, which is how a warning that is retried again and
    // again still shows only once on standard error.
    std::unordered_set<std::uint64_t> echoed;
    bool suppression_noted = false;
    bool explained = false;
  };
  // Guards the map and every PerLog in it. A reference to a PerLog may be used only while this is
  // held, since forget_server_warnings destroys them all.
  std::mutex mutex;
  std::unordered_map<std::string, PerLog> logs;
};

LogMemory& log_memory() {
  static LogMemory memory;
  return memory;
}

std::expected<void, std::string> write_entry(const Path& install_root, std::string_view entry,
                                             const ServerLogLimits& limits) {
  return platform::append_file_rotating(server_log_path(install_root), entry, limits.rotate_at,
                                        previous_server_log_path(install_root));
}

// An entry the file did not take goes to standard error.
void fall_back(const Path& install_root, std::string_view entry, std::string_view why, bool entry_on_stderr) {
  const Path log = server_log_path(install_root);
  LogMemory& memory = log_memory();
  // Held until the text is out: another thread whose entry also failed waits here, so its entry
  // cannot appear ahead of the line that explains it.
  std::lock_guard lock(memory.mutex);
  LogMemory::PerLog& per_log = memory.logs[log.string()];
  const LogFallbackAction action =
      log_fallback({.explained = per_log.explained, .entry_on_stderr = entry_on_stderr});
  per_log.explained = true;
  std::string out;
  if (action.explain) out += console_line(log_unwritable_message(log, why));
  // Added without the "[Kestavion]" prefix, exactly as the file would have held it.
  if (action.echo_entry) out += entry;
  if (out.empty()) return;
  std::lock_guard console(console_mutex());
  write_stderr(out);
}

void append_entry(const Path& install_root, std::string_view message, const ServerLogLimits& limits,
                  bool entry_on_stderr) {
  // Formatted once, so the file and the fallback would show the same time.
  const std::string entry = format_log_entry(unix_seconds_now(), message);
  if (auto written = write_entry(install_root, entry, limits); !written)
    fall_back(install_root, entry, written.error(), entry_on_stderr);
}

}  // namespace

void append_server_log(const Path& install_root, std::string_view message, const ServerLogLimits& limits) {
  append_entry(install_root, message, limits, false);
}

void append_server_log(const Path& install_root, std::string_view message) {
  append_server_log(install_root, message, ServerLogLimits{});
}

namespace {

enum class WarningVerdict { write, repeat, suppress_first, suppress };

// Marks the text as seen before it is written, so two threads with the same warning cannot both
// write it; forget_warning takes the mark back if the write fails. With a limit of 2, the texts A,
// B, A, C, D give write, write, repeat, suppress_first, suppress.
WarningVerdict remember_warning(const Path& log, std::uint64_t key, std::size_t limit) {
  LogMemory& memory = log_memory();
  std::lock_guard lock(memory.mutex);
  LogMemory::PerLog& per_log = memory.logs[log.string()];
  if (per_log.seen.contains(key)) return WarningVerdict::repeat;
  if (per_log.seen.size() < limit) {
    per_log.seen.insert(key);
    return WarningVerdict::write;
  }
  if (per_log.suppression_noted) return WarningVerdict::suppress;
  per_log.suppression_noted = true;
  return WarningVerdict::suppress_first;
}

// A warning that could not be written (no tmp folder yet) may come again
// and reach the file later; standard error has it once. Returns whether it
// is already there.
bool forget_warning(const Path& log, std::uint64_t key) {
  LogMemory& memory = log_memory();
  std::lock_guard lock(memory.mutex);
  LogMemory::PerLog& per_log = memory.logs[log.string()];
  per_log.seen.erase(key);
  // insert reports true the first time a key fails, so the first failure returns false and the
  // entry is echoed; later ones return true.
  return !per_log.echoed.insert(key).second;
}

}  // namespace

std::string warnings_suppressed_message(std::size_t distinct_warnings) {
  return "WARNING: " + std::to_string(distinct_warnings) +
         " different warnings logged since the start; further new warnings are not logged";
}

// No lock is held across the file write. forget_warning releases the memory mutex before fall_back
// takes it again, which matters because std::mutex cannot be locked twice by one thread.
bool append_server_warning(const Path& install_root, std::string_view message, const ServerLogLimits& limits) {
  const Path log = server_log_path(install_root);
  const std::uint64_t key = fnv1a64(message);
  switch (remember_warning(log, key, limits.distinct_warnings)) {
    case WarningVerdict::write: {
      const std::string entry = format_log_entry(unix_seconds_now(), message);
      auto written = write_entry(install_root, entry, limits);
      if (written) return true;
      // On standard error at most once, though it may come again.
      fall_back(install_root, entry, written.error(), forget_warning(log, key));
      return false;
    }
    case WarningVerdict::suppress_first:
      // Goes out as a plain entry: as a warning it would be a new text past the limit and be
      // suppressed itself.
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

// Also clears which warnings standard error has had and whether the suppression line was written,
// so all of these can appear again.
void forget_server_warnings() {
  LogMemory& memory = log_memory();
  std::lock_guard lock(memory.mutex);
  memory.logs.clear();
}

namespace {
// Both streams share one mutex, as they often end in the same terminal, and each line is written
// whole under it so that lines of different threads do not mix.
void echo(std::FILE* f, std::string_view text) {
  const std::string line = console_line(text);
  std::lock_guard lock(console_mutex());
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}
}  // namespace

void console_out(std::string_view text) { echo(stdout, text); }
void console_err(std::string_view text) { echo(stderr, text); }

// The echo comes first and `true` tells the fallback so; if the file fails, the message is not
// printed a second time.
void log_and_echo_err(const Path& install_root, std::string_view message) {
  console_err(message);
  append_entry(install_root, message, ServerLogLimits{}, true);
}

}  // namespace kv
