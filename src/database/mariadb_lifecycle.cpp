#include "database/mariadb_lifecycle.h"

#include <cstdio>
#include <system_error>

#include "database/mariadb_messages.h"
#include "foundation/child_processes.h"
#include "foundation/ports.h"
#include "foundation/server_log.h"
#include "foundation/settings.h"
#include "platform/net.h"
#include "platform/private_dir.h"
#include "platform/system.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kService = "db";

struct Attempt {
  const Path& root;
  const StartOptions& opt;
  Path server;
  Path data;
  std::uint16_t port = 0;
  std::string password;
  ServerPlatform platform;
};

void log(const Path& root, std::string_view message) { append_server_log(root, message); }

// After a shutdown request: lets the server end by itself for a while, then
// kills what is left and waits for it.
void stop_child(ChildProcess& child, std::chrono::milliseconds grace) {
  if (grace.count() > 0) (void)child.wait_for(grace);
  (void)child.kill();
  (void)child.wait();
}

void admin_shutdown(const Path& root, std::uint16_t port, const std::string& password) {
  auto admin = find_mariadb_tool(root, ToolKind::admin);
  if (!admin) return;
  RunOptions o;
  o.env_add = password_env(password);
  (void)run_hidden(*admin, admin_shutdown_command(port), o);
}

// Waits until the server answers on `port`, or on its private socket when it
// runs on that alone; the probe steps are those of the port wait.
bool wait_until_up(const Attempt& a, bool socket_only, std::chrono::milliseconds budget) {
  if (!socket_only) return wait_for_port(a.port, budget);
  const auto start = platform::mono_now();
  while (platform::mono_now() - start < budget) {
    if (platform::local_socket_accepts(*a.platform.socket)) return true;
    platform::sleep_for(std::chrono::milliseconds(300));
  }
  return false;
}

std::expected<void, std::string> first_run(Attempt& a) {
  console_out(dbmsg::kEchoFirstRun);
  log(a.root, dbmsg::kFirstRunLog);

  auto temp = spawn_hidden(a.server, server_command(ServerRole::temporary, a.port, a.data, a.platform));
  if (!temp) return std::unexpected(dbmsg::temp_start_failed(temp.error()));
  bool asked = false;
  const bool socket_only = temporary_server_socket_only(a.platform);
  if (wait_until_up(a, socket_only, a.opt.temp_port_open)) {
    if (auto client = find_mariadb_tool(a.root, ToolKind::client)) {
      RunOptions o;
      o.stdin_bytes = first_run_sql(a.password);
      (void)run_hidden(*client,
                       a.platform.socket ? first_run_client_command(a.port, *a.platform.socket)
                                         : first_run_client_tcp_command(a.port),
                       o);
    }
    // The SQL above ends the no-grant mode, so the stop needs the password.
    if (auto admin = find_mariadb_tool(a.root, ToolKind::admin)) {
      if (socket_only) {
        RunOptions o;
        o.env_add = password_env(a.password);
        (void)run_hidden(*admin, admin_socket_shutdown_command(*a.platform.socket), o);
      } else {
        admin_shutdown(a.root, a.port, a.password);
      }
      asked = true;
    }
    // Socket only: the stop is complete when the process has ended.
    const bool stopped = socket_only ? [&] {
      auto ended = temp->wait_for(a.opt.temp_port_close);
      return ended && ended->has_value();
    }()
                                     : wait_for_port_closed(a.port, a.opt.temp_port_close);
    if (!stopped) log(a.root, dbmsg::kTempPortNotClosed);
  }
  stop_child(*temp, asked ? a.opt.stop_exit_wait : std::chrono::milliseconds(0));
  (void)wait_for_port_closed(a.port, a.opt.killed_port_close);

  log(a.root, dbmsg::kVerifying);
  auto verify = spawn_hidden(a.server, server_command(ServerRole::verification, a.port, a.data, a.platform));
  if (!verify) return std::unexpected(dbmsg::verify_start_failed(verify.error()));
  if (ping_database(a.root, a.port, a.opt.verify_ping, a.opt.ping)) {
    (void)platform::write_file(layout::password_marker(a.root), "ok");
    log(a.root, dbmsg::kPasswordVerified);
  } else {
    log(a.root, dbmsg::kPasswordNotVerified);
  }
  asked = false;
  if (find_mariadb_tool(a.root, ToolKind::admin)) {
    admin_shutdown(a.root, a.port, a.password);
    asked = true;
  }
  stop_child(*verify, asked ? a.opt.stop_exit_wait : std::chrono::milliseconds(0));
  (void)wait_for_port_closed(a.port, a.opt.killed_port_close);
  return {};
}

std::expected<RunningDatabase, std::string> attempt(const Path& root, const StartOptions& opt) {
  auto server = find_mariadb_tool(root, ToolKind::server);
  if (!server) return std::unexpected(std::string(dbmsg::kBinariesNotFound));
  Attempt a{root, opt, *server, full_data_dir(root), 0, {}, {}};
  a.port = allocate_port(root, kService);

  std::error_code ec;
  const std::optional<Path> tmpdir = installation_tmp_dir(a.data);
  if (!fs::is_directory(a.data / "mysql", ec)) {
    console_out(dbmsg::kEchoInitializing);
    fs::create_directories(a.data, ec);
    if (auto installer = find_mariadb_tool(root, ToolKind::installer)) {
      RunOptions o;
      o.working_dir = fs::absolute(layout::mariadb_dir(root), ec);
      (void)run_hidden(*installer, installer_command(a.data, tmpdir), o);
    }
  }
  a.password = root_password(root);
  a.platform = mariadb_server_platform(a.data);
  a.platform.tmpdir = tmpdir;

  if (!platform::path_present(layout::password_marker(root)))
    if (auto r = first_run(a); !r) return std::unexpected(r.error());

  console_out(dbmsg::echo_starting(a.port));
  auto child = spawn_hidden(a.server, server_command(ServerRole::production, a.port, a.data, a.platform));
  if (!child) return std::unexpected(dbmsg::start_failed(child.error()));
  if (ping_database(root, a.port, opt.production_ping, opt.ping)) {
    console_out(dbmsg::echo_ready(a.port));
    log(root, dbmsg::authenticated(a.port));
    save_port_memo(root, kService, a.port);
    return RunningDatabase{std::move(*child), a.port};
  }
  log(root, dbmsg::kProductionAuthFailed);
  (void)child->kill();
  (void)child->wait();
  kill_stale_mariadb(root, opt.cleanup);
  return std::unexpected(dbmsg::stale_password(a.port));
}

}  // namespace

std::optional<Path> installation_tmp_dir(const Path& data_dir) {
  const Path dir = server_tmp_dir(data_dir);
  if (!platform::ensure_private_dir(dir)) return std::nullopt;
  return dir;
}

ServerPlatform mariadb_server_platform(const Path& data_dir) {
  ServerPlatform p;
  p.as_root = platform::is_root_user();
  // MariaDB on Windows has no Unix-domain socket (its --socket names a pipe).
  if (platform::this_os() == platform::OsFamily::windows) return p;
  const std::string name = socket_file_name(data_dir);
  std::string unique = "0";
  if (auto bytes = platform::secure_random_bytes(4)) {
    char hex[9];
    const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    unique = hex;
  }
  const auto dirs = socket_dir_candidates(platform::env_text("XDG_RUNTIME_DIR"), platform::effective_user_id(), unique);
  for (const auto& dir : dirs) {
    const Path sock = dir / name;
    if (sock.string().size() > kMaxSocketPath) continue;
    if (platform::ensure_private_dir(dir)) {
      p.socket = sock;
      return p;
    }
  }
  // No private folder could be had: the server's own default applies, and its
  // start fails visibly if that one is unusable.
  return p;
}

std::expected<RunningDatabase, std::string> start_mariadb(const Path& install_root, const StartOptions& options) {
  kill_stale_mariadb(install_root, options.cleanup);
  bool reset_done = false;
  for (int n = 1; n <= dbmsg::kStartAttempts; ++n) {
    auto r = attempt(install_root, options);
    if (r) return r;
    log_and_echo_err(install_root, dbmsg::attempt_failed(n, dbmsg::kStartAttempts, r.error()));
    if (dbmsg::is_stale_password_error(r.error()) && !reset_done) {
      log(install_root, dbmsg::kRemovingMarker);
      std::error_code ec;
      fs::remove(layout::password_marker(install_root), ec);
      kill_stale_mariadb(install_root, options.cleanup);
      reset_done = true;
      continue;
    }
    if (n < dbmsg::kStartAttempts) platform::sleep_for(options.attempt_pause);
  }
  return std::unexpected(dbmsg::all_attempts_failed(dbmsg::kStartAttempts));
}

}  // namespace kv
