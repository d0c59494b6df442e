// The record of one launched child process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/process.h"

namespace kv {

using ExitCode = platform::ExitCode;

// Owns the handles of one child. Destroying it never stops the process.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(platform::Process p) : proc_(std::move(p)) {}

  std::uint32_t pid() const { return proc_.pid(); }
  // Ends the process; success when it had already exited.
  std::expected<void, std::string> kill() { return proc_.kill(); }
  // Closes our end of its stdin, then waits without limit.
  std::expected<ExitCode, std::string> wait() { return proc_.wait(); }
  std::expected<std::optional<ExitCode>, std::string> try_wait() { return proc_.try_wait(); }
  std::expected<std::optional<ExitCode>, std::string> wait_for(std::chrono::milliseconds limit) {
    return proc_.wait_for(limit);
  }
  // Runs outside the job that ends it with this program (Windows).
  bool outside_job() const { return proc_.outside_job(); }
  platform::Process& process() { return proc_; }

 private:
  platform::Process proc_;
};

}  // namespace kv
