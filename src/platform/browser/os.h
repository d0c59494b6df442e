// What the browser backend needs from the operating system, apart from the
// platform faces it shares with the rest of the program (process.h,
// system.h, signals.h). Everything else of the backend is portable.
//
//   os_posix.cpp   POSIX: pipe descriptors, an abstract Unix socket per
//                  user and display for the single-instance guard.
//   os_win32.cpp   Windows: a named pipe per direction whose child ends go
//                  through the Win32 process face's handle list, a named
//                  pipe per user and session for the guard, the App Paths
//                  registry look-up.
//   os_rules.cpp   the pure rules both share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform::webview::browser {

// Our ends of the two one-way pipes to a child: one we write, one we read.
class PipeChannel {
 public:
  virtual ~PipeChannel() = default;
  // Reads what is there (at most `size` bytes), waiting at most `timeout`:
  // the count (0 at the end of the stream), nullopt when nothing came in
  // time, or the system's error.
  virtual std::expected<std::optional<std::size_t>, std::string> read_some(char* buffer, std::size_t size,
                                                                          std::chrono::milliseconds timeout) = 0;
  // Writes everything (any thread; callers serialise).
  virtual std::expected<void, std::string> write_all(std::string_view bytes) = 0;
  // Closes the end we write: the child reads the end of its stream.
  virtual void close_write() = 0;
};

// Process-wide preparations, once before the first pipe: POSIX ignores
// SIGPIPE, so that a write to a browser that has died fails instead of
// ending the program.
void prepare_process_for_pipes();

// Two pipes for a child about to be started: our ends, and the child's ends
// as handles for LaunchOptions::pass_handles (child_read first).
struct ChildPipes {
  std::unique_ptr<PipeChannel> ours;
  std::intptr_t child_read = -1;   // the child reads what we write
  std::intptr_t child_write = -1;  // we read what the child writes
  ChildPipes() = default;
  ChildPipes(ChildPipes&&) noexcept;
  ChildPipes& operator=(ChildPipes&&) noexcept;
  ~ChildPipes();
  // Closes our copies of the child's ends (once the child runs, so that its
  // death ends our reads).
  void close_child_ends();
};
std::expected<ChildPipes, std::string> make_child_pipes();

// How the browser learns its pipes. POSIX: it finds them as descriptors 3
// (it reads) and 4 (it writes). Windows: their handle values, read end
// first, in decimal. Pure.
enum class PipeConvention { descriptors_3_4, handle_values };
std::vector<std::string> pipe_switches(PipeConvention convention, std::intptr_t child_read,
                                       std::intptr_t child_write);
PipeConvention native_pipe_convention();

// Whether `uri` starts with a scheme ("letter *(letter / digit / + / - / .)"
// then ":"), as an address handed to the system's default handler must.
bool is_absolute_uri(std::string_view uri);

// The single-instance guard: one listener per key (the application id and
// the desktop session) and user. A second start connects and hands over a
// message; the first one's listener receives it.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  // Waits at most `timeout` for one message from another start; nullopt
  // when none came (or a peer was refused).
  virtual std::optional<std::string> receive(std::chrono::milliseconds timeout) = 0;
};
enum class ClaimError { taken, failed };
// Becomes the first instance for `key`, or says that another one is.
std::expected<std::unique_ptr<InstanceListener>, ClaimError> claim_instance(const std::string& key);
// Hands `message` to the first instance for `key`: true when it took it.
bool hand_to_first_instance(const std::string& key, std::string_view message, std::chrono::milliseconds timeout);
// The hash in the guard's name (of the key, and of the user where the
// system's names are shared by all users). Pure.
std::uint64_t guard_hash(std::string_view text);
// What names the desktop session the windows appear on ("" when unknown).
std::string session_name();

// Windows: the browser's windows that wait off the screen (hidden, at about
// `off_screen`, not minimised) stay out of the taskbar and the task switcher
// (a tool window) until they are placed on the screen, which gives them
// back their own style. Elsewhere nothing: X pagers have no such switch.
void settle_task_switching(std::uint32_t browser_pid, int off_screen);
// The extended window style of a window while it waits off the screen.
// Pure.
std::uint32_t waiting_window_ex_style(std::uint32_t ex_style);
// Whether a window whose top-left corner is at (left, top) waits off the
// screen. Pure.
bool waits_off_screen(int left, int top, int off_screen);

// Windows: the program registered under App Paths for `exe_name`
// ("msedge.exe"); nullopt elsewhere.
std::optional<std::filesystem::path> registered_app_path(const std::string& exe_name);

}  // namespace kv::platform::webview::browser
