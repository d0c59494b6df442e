/*
 * Starts child programs, locates the MariaDB tools and waits for a local port to open or close. A
 * launch translates the options given here into the platform's own, then either runs the program
 * to its end and returns its output or hands back a live process. The two port waits probe the
 * loopback address in a loop until the budget is spent or a stop is requested, and take the end of
 * the server process, when they are given one, as a further sign.
 */
#include "foundation/child_processes.h"

#include "foundation/server_log.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace kv {

namespace {
platform::OutputTo to_platform(Stream s) {
  return s == Stream::capture ? platform::OutputTo::capture : platform::OutputTo::null_device;
}
}  // namespace

std::expected<RunOutput, std::string> run_hidden(const Path& program, const std::vector<std::string>& args,
                                                 const RunOptions& options) {
  platform::LaunchOptions lo;
  lo.working_dir = options.working_dir;
  lo.env_add = options.env_add;
  // A file wins when both kinds of input are given; with neither, the platform's default stands.
  if (options.stdin_file) {
    lo.stdin_from = platform::StdinFrom::file;
    lo.stdin_file = *options.stdin_file;
  } else if (options.stdin_bytes) {
    lo.stdin_from = platform::StdinFrom::bytes;
    lo.stdin_bytes = *options.stdin_bytes;
  }
  lo.stdout_to = to_platform(options.out);
  lo.stderr_to = to_platform(options.err);
  auto r = platform::run(program, args, lo);
  if (!r) return std::unexpected(r.error());
  return RunOutput{r->exit_code, std::move(r->out), std::move(r->err)};
}

std::expected<platform::Process, std::string> spawn_hidden(const Path& program, const std::vector<std::string>& args,
                                                      const SpawnOptions& options) {
  platform::LaunchOptions lo;
  lo.working_dir = options.working_dir;
  lo.env_add = options.env_add;
  // A windowed program has no input of its own; servers read nothing.
  lo.stdin_from = platform::StdinFrom::null_device;
  lo.stdout_to = platform::OutputTo::null_device;
  lo.stderr_to = platform::OutputTo::null_device;
  auto p = platform::spawn(program, args, lo);
  if (!p) return std::unexpected(p.error());
  // The process is handed back in this case too; the warning is logged only when log_root is set.
  if (p->outside_job() && options.log_root)
    (void)append_server_warning(*options.log_root, outside_job_warning(program.filename().string()));
  return std::move(*p);
}

std::string outside_job_warning(std::string_view program_name) {
  return "WARNING: " + std::string(program_name) +
         " runs outside the job that ends it with Kestavion (the job this program runs in refused it); only an "
         "ordered stop ends it";
}

std::pair<std::string, std::string> mariadb_tool_names(ToolKind kind, platform::OsFamily os) {
  const std::string x(platform::executable_suffix(os));
  switch (kind) {
    case ToolKind::server:
      return {"mariadbd" + x, "mysqld" + x};
    case ToolKind::client:
      return {"mariadb" + x, "mysql" + x};
    case ToolKind::admin:
      return {"mariadb-admin" + x, "mysqladmin" + x};
    case ToolKind::installer:
      return {"mariadb-install-db" + x, "mysql_install_db" + x};
  }
  return {};
}

std::optional<Path> find_mariadb_tool(const Path& install_root, ToolKind kind) {
  const Path bin = install_root / "mariadb" / "bin";
  auto [first, fallback] = mariadb_tool_names(kind);
  // The mariadb name is tried before the mysql one, so it wins where both exist.
  for (const auto& name : {first, fallback}) {
    Path p = bin / name;
    std::error_code ec;
    // The entry's own metadata: a dangling link still names the tool.
    (void)std::filesystem::symlink_status(p, ec);
    if (!ec && std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found) return p;
  }
  return std::nullopt;
}

namespace {
bool has_ended(platform::Process* child) {
  if (!child) return false;
  // A status that cannot be read counts as still running, so the caller goes on waiting within its
  // budget.
  auto st = child->try_wait();
  return st && st->has_value();
}
}  // namespace

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds budget, const ProbeTimings& t,
                   const std::stop_token& stop, platform::Process* server) {
  const auto start = platform::mono_now();
  const platform::Endpoint to{platform::Ipv4::loopback(), port};
  PortWatch watch(port, t.wake);
  // The budget is checked between attempts only, so the last connect or pause can run past it; a
  // budget of zero fails without one attempt.
  while (platform::mono_now() - start < budget && !stop.stop_requested()) {
    if (auto s = platform::TcpStream::connect(to, t.open_connect)) return true;
    // Checked after the connect, so an answering port counts as success even if this server has
    // just ended.
    if (has_ended(server)) return false;
    watch.saw_refusing();
    if (watch.pause(t.open_pause, stop) == Wake::stopped) return false;
  }
  return false;
}

bool wait_for_port_closed(std::uint16_t port, std::chrono::milliseconds budget, const ProbeTimings& t,
                          const std::stop_token& stop, platform::Process* server) {
  const auto start = platform::mono_now();
  const platform::Endpoint to{platform::Ipv4::loopback(), port};
  while (platform::mono_now() - start < budget && !stop.stop_requested()) {
    // A connect that fails for whatever reason, a timeout included, counts as closed.
    if (auto s = platform::TcpStream::connect(to, t.closed_connect)) {
      // Closes the probe at once, or it would stay connected through the wait below.
      s->close();
      // The server's end, when it is known, is the sign (the port is not
      // knocked on meanwhile); else the port's refusal. An ended server is
      // news only once: whoever still serves the port then is waited for at
      // the pace of the pause.
      WakeSigns signs;
      // Three cases: a running server is watched for its exit; without a server the port is
      // watched; an ended server whose port still answers adds no sign, which leaves the pause and
      // a stop request.
      if (server && !has_ended(server))
        signs.child_exits.push_back(server);
      else if (!server)
        signs.port_refuses = port;
      if (wait_for_sign(signs, t.closed_still_open_pause, stop, t.wake) == Wake::stopped) return false;
      continue;
    }
    // Settling: the whole pause, or until the server's process has ended.
    if (has_ended(server)) return true;
    // A stop during this pause no longer changes the result, because the port was already found
    // closed.
    WakeSigns settled;
    if (server) settled.child_exits.push_back(server);
    (void)wait_for_sign(settled, t.closed_done_pause, stop, t.wake);
    return true;
  }
  return false;
}

}  // namespace kv
