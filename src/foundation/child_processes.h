// Every child process and every loopback port probe of the supervisor.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "foundation/child_process.h"
#include "foundation/install_layout.h"
#include "platform/os.h"
#include "foundation/wake_wait.h"

namespace kv {

struct RunOutput {
  ExitCode exit_code = 0;
  std::string out;  // empty when discarded
  std::string err;  // empty when discarded
};

enum class Stream { capture, discard };

struct RunOptions {
  // Standard input: the null device unless a file or bytes are given.
  std::optional<Path> stdin_file;
  std::optional<std::string> stdin_bytes;
  Stream out = Stream::capture;
  Stream err = Stream::capture;
  std::optional<Path> working_dir;
  std::vector<std::pair<std::string, std::string>> env_add;
};

// Runs a tool to completion, draining both pipes concurrently.
std::expected<RunOutput, std::string> run_hidden(const Path& program, const std::vector<std::string>& args,
                                                 const RunOptions& options = {});

struct SpawnOptions {
  std::vector<std::pair<std::string, std::string>> env_add;
  std::optional<Path> working_dir;
  // The Install root whose Server log notes a server that could not join
  // the job that ends it with this program (one warning line per program).
  std::optional<Path> log_root;
};
// The note: "WARNING: {program} runs outside the job that ends it with
// Kestavion (...); only an ordered stop ends it".
std::string outside_job_warning(std::string_view program_name);

// Starts a server: output to the null device, returns at once.
std::expected<platform::Process, std::string> spawn_hidden(const Path& program, const std::vector<std::string>& args,
                                                      const SpawnOptions& options = {});

enum class ToolKind { server, client, admin, installer };
// First-choice and fallback file names of a tool kind, platform suffix included.
std::pair<std::string, std::string> mariadb_tool_names(ToolKind kind, platform::OsFamily os = platform::this_os());
std::optional<Path> find_mariadb_tool(const Path& install_root, ToolKind kind);

// Probe timings; the defaults are the fixed ones. The pauses are the longest gaps
// between two attempts: an attempt runs as soon as a cheap look (`wake`) says
// the port may have changed.
struct ProbeTimings {
  std::chrono::milliseconds open_connect{200};
  std::chrono::milliseconds open_pause{300};
  std::chrono::milliseconds closed_connect{150};
  std::chrono::milliseconds closed_still_open_pause{200};
  std::chrono::milliseconds closed_done_pause{150};
  WakeTimings wake;
};

// True when 127.0.0.1:port accepted a connection within the budget (tested
// before each attempt). A stop request ends the wait early (false); so does
// the end of the server's child when it is given, as an ended process will
// never listen.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds budget, const ProbeTimings& t = {},
                   const std::stop_token& stop = {}, platform::Process* server = nullptr);
inline bool wait_for_port(std::uint16_t port, unsigned budget_seconds) {
  return wait_for_port(port, std::chrono::seconds(budget_seconds));
}
// True when a connection attempt failed within the budget; a short settling
// pause follows. When the server's child is given, its end is a sign too: an
// ended process serves no port, so the attempt runs at once and the settling
// pause ends with the process. A stop request ends the wait early (false
// while the port still accepted connections).
bool wait_for_port_closed(std::uint16_t port, std::chrono::milliseconds budget, const ProbeTimings& t = {},
                          const std::stop_token& stop = {}, platform::Process* server = nullptr);
inline bool wait_for_port_closed(std::uint16_t port, unsigned budget_seconds) {
  return wait_for_port_closed(port, std::chrono::seconds(budget_seconds));
}

}  // namespace kv
