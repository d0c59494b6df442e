/*
 * Decides whether a database server answers on a port and takes root's password, by running the
 * MariaDB command-line tools as child processes and sorting their exit code and error output into
 * verdicts. ping_database picks one probe from the tools the installation has; the two tool probes
 * repeat passes until a verdict is final, the budget is used up, a stop is requested or the given
 * server process has ended. Separately, other_server_data_dir asks the answering server for its
 * data directory, so that a caller can tell a foreign server that takes the same password from its
 * own.
 */
#include "database/client_check.h"

#include "database/mariadb_commands.h"

#include <filesystem>
#include <system_error>

#include "foundation/stop_wait.h"
#include "foundation/text_util.h"
#include "platform/system.h"

namespace kv {

namespace {

// Any one match is enough, so a message that carries the number but not the English words still
// counts as a refusal.
bool says_access_denied(std::string_view text) {
  return text.find("Access denied") != std::string_view::npos || text.find("ERROR 1045") != std::string_view::npos ||
         text.find("ERROR 1698") != std::string_view::npos;
}

bool budget_left(platform::MonoClock::time_point start, std::chrono::milliseconds budget) {
  return platform::mono_now() - start < budget;
}

// A failed try_wait is not taken as an end: the query must succeed and also yield a value. Without
// a process to watch, only the budget and the stop request limit the wait.
bool server_gone(platform::Process* server) {
  if (!server) return false;
  auto st = server->try_wait();
  return st && st->has_value();
}

ClientVerdict run_client_once(const Path& client, std::uint16_t port, const std::string& password) {
  RunOptions o;
  o.out = Stream::discard;
  o.err = Stream::capture;  // to tell a refused password from a server that is not up yet
  o.env_add = password_env(password);
  auto r = run_hidden(client, ping_client_command(port), o);
  // A run that could not be made says nothing about the password, so it must not end the wait as a
  // refusal would.
  if (!r) return ClientVerdict::retry;
  return classify_client_run(r->exit_code, r->err);
}

// The pause before the next pass ends early when the server's port begins to
// accept connections.
bool ping_with_client(const Path& client, std::uint16_t port, std::chrono::milliseconds budget,
                      const std::string& password, const PingTimings& t, const std::stop_token& stop,
                      platform::Process* server) {
  const auto start = platform::mono_now();
  PortWatch watch(port, t.probe.wake);
  while (budget_left(start, budget) && !stop.stop_requested() && !server_gone(server)) {
    ClientVerdict v = run_client_once(client, port, password);
    if (v == ClientVerdict::accepted) return true;
    if (v == ClientVerdict::refused) {
      // A refusal counts only when the same query is refused once more.
      if (!pause_unless_stopped(stop, t.refusal_recheck)) return false;
      // The recheck is not held to the budget: with a budget of 10 s and a refusal at 9.9 s, the
      // default pause of 1.5 s and the second run still happen. If this run says retry, the first
      // refusal is forgotten and a later pass needs two in a row again.
      v = run_client_once(client, port, password);
      if (v == ClientVerdict::accepted) return true;
      if (v == ClientVerdict::refused) return false;
    }
    if (watch.pause(t.retry_pause, stop) == Wake::stopped) return false;
  }
  return false;
}

bool ping_with_admin(const Path& admin, std::uint16_t port, std::chrono::milliseconds budget,
                     const std::string& password, const PingTimings& t, const std::stop_token& stop,
                     platform::Process* server) {
  const auto start = platform::mono_now();
  PortWatch watch(port, t.probe.wake);
  while (budget_left(start, budget) && !stop.stop_requested() && !server_gone(server)) {
    RunOptions o;
    o.env_add = password_env(password);
    if (auto r = run_hidden(admin, ping_admin_command(port), o)) {
      AdminVerdict v = classify_admin_ping(r->exit_code, r->err);
      if (v == AdminVerdict::alive) return true;
      // Unlike in ping_with_client, a single refusal is final here.
      if (v == AdminVerdict::refused) return false;
    }
    if (watch.pause(t.retry_pause, stop) == Wake::stopped) return false;
  }
  return false;
}

bool same_folder(const Path& a, const Path& b) {
  std::error_code ec;
  if (const bool same = std::filesystem::equivalent(a, b, ec); !ec) return same;
  // One of them is not there to ask: the spelling decides.
  auto plain = [](const Path& p) {
    Path n = p.lexically_normal();
    // A trailing separator leaves an empty file name: "/var/lib/mysql/" becomes "/var/lib/mysql"
    // and then equals the spelling without it.
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
  };
  return plain(a) == plain(b);
}

}  // namespace

bool names_another_data_dir(std::string_view answered, const Path& ours,
                            const std::function<bool(const Path&, const Path&)>& same) {
  while (!answered.empty() && (answered.back() == '\n' || answered.back() == '\r')) answered.remove_suffix(1);
  if (answered.empty()) return false;
  // The server names it with a separator at the end ("C:\...\data\",
  // "/var/lib/mysql/"); asked of the file system with it, Windows' C++
  // library calls it another folder than itself.
  Path named = path_from_utf8(answered);
  // A bare root such as "/" has no relative path and so keeps its separator.
  if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  return !same(named, ours);
}

std::optional<std::string> other_server_data_dir(const Installation& inst, std::uint16_t port, const Path& data_dir) {
  if (!inst.tools.client) return std::nullopt;
  RunOptions o;
  o.err = Stream::discard;
  o.env_add = password_env(inst.root_password());
  auto r = run_hidden(*inst.tools.client, datadir_client_command(port), o);
  if (!r || r->exit_code != 0 || !names_another_data_dir(r->out, data_dir, same_folder)) return std::nullopt;
  std::string named = r->out;
  while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.pop_back();
  return utf8_lossy(named);
}

ClientVerdict classify_client_run(ExitCode code, std::string_view stderr_text) {
  if (code == 0) return ClientVerdict::accepted;
  // Both the exit code and the text are needed: code 1 with "ERROR 1045" is a refusal, while code
  // 1 because the server cannot be reached yet is a retry.
  if (code == 1 && says_access_denied(utf8_lossy(stderr_text))) return ClientVerdict::refused;
  return ClientVerdict::retry;
}

// The refusal is tested before the exit code because the admin tool's ping exits with 0 even when
// the server denies access, as long as it is running.
AdminVerdict classify_admin_ping(ExitCode code, std::string_view stderr_text) {
  const std::string text = utf8_lossy(stderr_text);
  if (text.find("Access denied") != std::string::npos) return AdminVerdict::refused;
  if (code == 0 && text.find("failed") == std::string::npos) return AdminVerdict::alive;
  return AdminVerdict::retry;
}

bool ping_database(const Installation& inst, std::uint16_t port, std::chrono::milliseconds budget,
                   const PingTimings& timings, const std::stop_token& stop, platform::Process* server) {
  if (inst.tools.client)
    return ping_with_client(*inst.tools.client, port, budget, inst.root_password(), timings, stop, server);
  if (inst.tools.admin)
    return ping_with_admin(*inst.tools.admin, port, budget, inst.root_password(), timings, stop, server);
  // No password is involved here, so true means only that the port answers, not that root was
  // accepted.
  return wait_for_port(port, budget, timings.probe, stop, server);
}

}  // namespace kv
