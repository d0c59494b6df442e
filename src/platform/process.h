// Child processes: launch, run to completion, kill, wait.
//
// Guarantees (every backend):
// - The program is an absolute path, or a bare name looked up on PATH.
// - Each argument reaches the child as one argument; no shell is involved.
// - The child gets only its own standard streams (and the pipe ends named in
//   pass_handles): every other descriptor of this process is closed for it,
//   whatever opened it.
// - Launches are serialised by one process-wide lock while the child's
//   standard-stream ends exist (see process_creation_lock()).
// - Releasing a Process never stops the child; with end_with_parent (the
//   default) the end of this process does.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process_table.h"  // the other processes of this machine

namespace kv::platform {

// `pipe`: a pipe whose writing end the caller gets (Process::stdin_pipe) and
// feeds, for example through exchange_with_child.
enum class StdinFrom { null_device, inherit, file, bytes, pipe };
enum class OutputTo { null_device, capture, inherit };

struct LaunchOptions {
  std::optional<std::filesystem::path> working_dir;
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env_add;
  StdinFrom stdin_from = StdinFrom::null_device;
  std::filesystem::path stdin_file;  // for StdinFrom::file
  std::string stdin_bytes;           // for StdinFrom::bytes
  OutputTo stdout_to = OutputTo::null_device;
  OutputTo stderr_to = OutputTo::null_device;
  // Put the child in a process group of its own, so that a terminal's
  // Ctrl-C reaches only this process, which then stops the child itself.
  // (On Windows a child without a console window of its own is out of reach
  // of this process's console already.)
  bool own_process_group = true;
  // Start the child without a console window (Windows: CREATE_NO_WINDOW).
  // Off only where the system's default way of creating it is wanted.
  bool no_window = true;
  // Run the child below normal priority, so that long background work (a
  // database dump) never slows the foreground. POSIX: nice 10; Windows:
  // BELOW_NORMAL_PRIORITY_CLASS.
  bool low_priority = false;
  // Pipe ends handed on to the child beside its standard streams, in this
  // order. POSIX: descriptors, which become the child's 3, 4, ... Windows:
  // handles, inherited with their own values through the launch's handle
  // list (the child learns them from its command line). The caller keeps
  // its own copies and closes them once the child runs.
  std::vector<std::intptr_t> pass_handles;
  // End the child when this process ends, however it ends (killed
  // included). POSIX: the system sends the child SIGTERM, so a server can
  // still shut down cleanly; the launch happens on a thread that lives as long
  // as the process, because the signal follows the launching thread.
  // Windows: the child joins a job object that ends it with this process.
  bool end_with_parent = true;
};

// Exit status as a single number: the exit code of a process that exited,
// 128 + the signal number of one that a signal ended.
using ExitCode = std::uint32_t;

class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool valid() const { return pid_ > 0; }
  // Windows: the child could not join the job that ends it with this process
  // (end_with_parent); it runs all the same, and only an ordered stop ends
  // it. Always false elsewhere.
  bool outside_job() const { return outside_job_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // Ends the process at once. A process that has already exited counts as
  // success.
  std::expected<void, std::string> kill();
  // Closes our end of the child's stdin (if any), then waits without limit.
  std::expected<ExitCode, std::string> wait();
  // Exited? Without waiting.
  std::expected<std::optional<ExitCode>, std::string> try_wait();
  // Waits at most `limit`; nullopt when the child is still running then.
  std::expected<std::optional<ExitCode>, std::string> wait_for(std::chrono::milliseconds limit);

  // Pipe ends (descriptor numbers, or handles on Windows; -1 when none) for
  // captured streams.
  int stdin_pipe() const { return in_; }
  int stdout_pipe() const { return out_; }
  int stderr_pipe() const { return err_; }
  void close_stdin();

 private:
  friend struct ProcessAccess;
  long pid_ = -1;
  std::intptr_t handle_ = 0;  // the system's process handle, where it has one
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  bool outside_job_ = false;
  ExitCode status_ = 0;
  void release();
};

std::expected<Process, std::string> spawn(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const LaunchOptions& options);

// Runs `program` with an administrator's rights and waits for it to end.
// Windows: ShellExecuteEx with the "runas" verb, so that the system asks the
// user for them (the consent prompt); the program's window is hidden and
// its output goes nowhere, only its exit code comes back. Not available
// elsewhere.
enum class ElevatedRunError { declined, failed, unsupported };
struct ElevatedRunFailure {
  ElevatedRunError error;
  std::string detail;
};
std::expected<ExitCode, ElevatedRunFailure> run_elevated(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args);

struct RunResult {
  ExitCode exit_code = 0;
  std::string out;
  std::string err;
};

// Runs to completion: feeds stdin bytes, drains stdout and stderr
// concurrently (a child filling one pipe never stalls), then waits. When the
// exchange fails the child is killed and the run fails.
std::expected<RunResult, std::string> run(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const LaunchOptions& options);

// Feeding and draining a running child's pipes at the same time, so that a
// child writing while it is being written to never stalls either side.
struct PipeExchange {
  // The next piece of the child's standard input (StdinFrom::pipe only): false
  // when the input cannot be had; an empty piece ends the input.
  std::function<bool(std::string_view& piece)> next_input;
  // Each piece of standard output / standard error (captured streams only);
  // false stops the exchange.
  std::function<bool(std::string_view)> on_stdout;
  std::function<bool(std::string_view)> on_stderr;
  // Asked at least every `poll`; true stops the exchange.
  std::function<bool()> stop_requested;
  std::chrono::milliseconds poll{100};
};
enum class ExchangeEnd {
  outputs_ended,   // both captured outputs reached their end (the child closed them)
  stop_requested,  // stop_requested() said so
  sink_refused,    // on_stdout or on_stderr returned false
  input_failed,    // next_input returned false
  failed,          // the system failed (a child fed by it may have had only part of its input)
};
// Runs until one of the ends above. The pipes the exchange used are closed
// when it returns; the child is neither killed nor waited for.
ExchangeEnd exchange_with_child(Process& child, const PipeExchange& exchange);

// Lowers the calling thread's scheduling priority as low_priority does for
// a child (best effort).
void lower_current_thread_priority();

// The process-wide lock every launch holds while its stream ends exist.
std::mutex& process_creation_lock();

}  // namespace kv::platform
