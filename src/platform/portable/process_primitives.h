// The narrow per-system half of child processes: what each backend provides
// (posix/process_posix.cpp, win32/process_win32.cpp) so that the rules of
// Process, run and exchange_with_child (portable/process.cpp) and of the
// process table (portable/process_table.cpp) are written once above it.
// Not a face of the platform: only the platform's own files include it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/os_error.h"
#include "platform/process.h"

namespace kv::platform {

// The one place that reads and fills a Process's record.
struct ProcessAccess {
  static Process make(long pid, std::intptr_t handle, int in, int out, int err, bool outside_job) {
    Process p;
    p.pid_ = pid;
    p.handle_ = handle;
    p.in_ = in;
    p.out_ = out;
    p.err_ = err;
    p.outside_job_ = outside_job;
    return p;
  }
  static long pid(const Process& p) { return p.pid_; }
  static std::intptr_t handle(const Process& p) { return p.handle_; }
  static int take_in(Process& p) { return std::exchange(p.in_, -1); }
  static int take_out(Process& p) { return std::exchange(p.out_, -1); }
  static int take_err(Process& p) { return std::exchange(p.err_, -1); }
};

namespace sys {

// A child as the system knows it: its id, and its handle where the system
// has one (0 elsewhere).
struct Child {
  long pid = -1;
  std::intptr_t handle = 0;
};

// Ends the child at once. One that has already ended may count as success
// or fail; the caller looks at its exit before reporting a failure.
std::expected<void, OsError> kill_child(Child child);
// Waits for the child's end, at most `limit` (nullopt: without limit), and
// collects its exit status; nullopt when it still runs then.
std::expected<std::optional<ExitCode>, OsError> wait_child(Child child,
                                                           std::optional<std::chrono::milliseconds> limit);
// Gives up the system's handle on the child (the child runs on).
void release_child(Child child);
// Closes one of our pipe ends (-1: none) and marks it closed.
void close_pipe_end(int& end);

// Whether a failed write_some means only that the child closed its input
// (it ended, or reads no more): any other failure leaves the child with part
// of what it was meant to get.
bool child_stopped_reading(const OsError& failure);

enum class Stream { out, err };

// Our ends of one child's pipes while an exchange runs: the child's input
// (when fed) and its captured outputs. Every end is closed with the object.
class ChildPipes {
 public:
  // Takes the ends (-1: none).
  ChildPipes(int in, int out, int err);
  ~ChildPipes();
  ChildPipes(const ChildPipes&) = delete;
  ChildPipes& operator=(const ChildPipes&) = delete;

  struct Ready {
    bool input = false;  // can take more input now
    bool out = false;    // has data, or has ended
    bool err = false;
  };
  // Waits at most `limit` for one of the open ends to be ready.
  std::expected<Ready, OsError> wait(std::chrono::milliseconds limit);
  // Writes `data` without blocking: how much of it the child has been given
  // by now (0: none yet). The caller hands the rest of the same bytes again
  // until all are taken. Fails once the child no longer reads
  // (child_stopped_reading), or when the bytes could not be given.
  std::expected<std::size_t, OsError> write_some(std::string_view data);
  // Reads what an output holds now, into `buf`: the bytes read, or nullopt
  // when the child closed it (the end is then closed).
  std::optional<std::size_t> read_some(Stream stream, char* buf, std::size_t size);
  void close_input();

  bool input_open() const;
  bool output_open(Stream stream) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// --- the process table -----------------------------------------------------

// Ends process `pid` (never 0) at once; a process that is gone counts as
// success.
std::expected<void, OsError> kill_process(std::uint32_t pid);
// Asks process `pid` (never 0) to end; a process that is gone counts as
// success.
std::expected<void, OsError> ask_process_to_end(std::uint32_t pid);
// Whether process `pid` (never 0) has not ended.
bool process_running(std::uint32_t pid);

}  // namespace sys
}  // namespace kv::platform
