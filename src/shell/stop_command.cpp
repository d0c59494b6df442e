#include "shell/stop_command.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "foundation/ports_file.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "shell/exit_status.h"
#include "supervision/supervisor.h"

namespace kv {

namespace {

// Whether `pid` runs this program: the same file, or a file of the same name
// (a copy in another Install root, or the program file replaced by an
// upgrade while it ran, which the system shows as "... (deleted)").
bool runs_this_program(std::uint32_t pid) {
  const auto own = platform::executable_path();
  if (!own) return false;
  for (const auto& p : platform::list_processes()) {
    if (p.pid != pid) continue;
    if (p.exe.empty()) return false;
    std::error_code ec;
    if (std::filesystem::equivalent(p.exe, *own, ec)) return true;
    std::string name = p.exe.filename().string();
    if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    return name == own->filename().string();
  }
  return false;
}

// Sends the request; a text saying why not when it could not be sent.
std::optional<std::string> ask_to_stop(const Path& root, const InstanceProbe& probe) {
  if (platform::send_named_stop_request(stop_request_name(root))) return std::nullopt;
  const auto target = stop_target(probe.ports ? std::optional(probe.ports->pid) : std::nullopt,
                                   platform::instance_lock_holder(installation_lock_file(root)),
                                   platform::current_pid());
  if (!target) return "its process could not be found";
  if (!runs_this_program(*target))
    return "process " + std::to_string(*target) + " does not run this program";
  if (auto sent = platform::request_termination(*target); !sent) return sent.error();
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> stop_target(std::optional<std::uint32_t> ports_pid,
                                         std::optional<std::uint32_t> lock_holder_pid, std::uint32_t own_pid) {
  for (auto pid : {ports_pid, lock_holder_pid})
    if (pid && *pid != 0 && *pid != own_pid) return pid;
  return std::nullopt;
}

int stop_running_instance(const Path& root, const StopOptions& options) {
  InstanceProbe probe = probe_instance(root, false);
  if (!probe.running) {
    say("Kestavion is not running for " + root.string() + ".");
    return kExitAlreadyRunning;
  }
  if (auto why = ask_to_stop(root, probe)) {
    complain("Cannot ask Kestavion to stop for " + root.string() + ": " + *why + ".");
    return kExitFailed;
  }
  say("Asked Kestavion to stop; waiting for its services to end...");
  const auto end = platform::mono_now() + options.limit;
  while (platform::mono_now() < end) {
    platform::sleep_for(options.poll);
    if (!probe_instance(root, false).running) {
      say("Kestavion has stopped.");
      return kExitOk;
    }
  }
  complain("Kestavion did not stop within " + std::to_string(options.limit.count() / 1000) + " s.");
  return kExitFailed;
}

}  // namespace kv
