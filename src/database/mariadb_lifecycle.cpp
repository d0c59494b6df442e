#include "database/mariadb_lifecycle.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "database/main_pairing.h"
#include "database/relay_drain.h"
#include "database/standby_join.h"
#include "database/mariadb_messages.h"
#include "database/mariadb_stop.h"
#include "foundation/child_processes.h"
#include "foundation/phase_trace.h"
#include "foundation/ports.h"
#include "foundation/server_log.h"
#include "foundation/stop_wait.h"
#include "foundation/text_util.h"
#include "foundation/wake_wait.h"
#include "platform/net.h"
#include "platform/private_dir.h"
#include "platform/system.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kService = "db";

struct Attempt {
  const Installation& inst;
  const StartOptions& opt;
  Path server;
  Path data;
  std::uint16_t port = 0;
  ServerPlatform platform;
  std::optional<MainReplication> main;  // a main with a paired standby
  std::optional<StandbyReplication> standby;
};

void log(const Path& root, std::string_view message) { append_server_log(root, message); }

bool cancelled(const StartOptions& opt) { return opt.cancel.stop_requested(); }

SpawnOptions server_spawn(const Attempt& a) {
  SpawnOptions o;
  o.log_root = a.inst.root;
  return o;
}

bool has_ended(platform::Process& child) {
  auto st = child.try_wait();
  return st && st->has_value();
}

// Waits until the server answers on `port`, or on its private socket when it
// runs on that alone; the pauses between checks are those of the port wait,
// cut short when a look finds the socket accepting. A server that has ended
// ends the wait at once.
bool wait_until_up(const Attempt& a, bool socket_only, std::chrono::milliseconds budget, platform::Process& server) {
  if (!socket_only) return wait_for_port(a.port, budget, a.opt.probe, a.opt.cancel, &server);
  const auto start = platform::mono_now();
  WakeSigns up;
  up.socket_accepts = *a.platform.socket;
  up.child_exits.push_back(&server);
  while (platform::mono_now() - start < budget) {
    if (platform::local_socket_accepts(*a.platform.socket)) return true;
    if (has_ended(server)) return false;
    if (wait_for_sign(up, a.opt.probe.open_pause, a.opt.cancel, a.opt.probe.wake) == Wake::stopped) return false;
  }
  return false;
}

// Whether the server ended within `limit` (a stop request cuts the wait short).
bool ended_within(platform::Process& child, std::chrono::milliseconds limit, const std::stop_token& stop) {
  WakeSigns ended;
  ended.child_exits.push_back(&child);
  return wait_for_sign(ended, limit, stop) == Wake::sign;
}

// Asks the temporary server to stop over its socket and waits for its end.
// Over a socket the admin tool, once it has sent the request, waits for the
// server's pid file to go away in steps of a whole second; the server's own
// end is what counts, so it is watched beside the tool, and a tool still
// waiting when the server has ended is ended too.
bool stop_over_socket(const Attempt& a, platform::Process& server) {
  if (a.inst.tools.admin) {
    SpawnOptions o;
    o.env_add = password_env(a.inst.root_password());
    auto admin = spawn_hidden(*a.inst.tools.admin, admin_socket_shutdown_command(*a.platform.socket), o);
    if (admin) {
      WakeSigns either;
      either.child_exits = {&server, &*admin};
      while (wait_for_sign(either, std::chrono::minutes(1), a.opt.cancel) == Wake::deadline) {
      }
      const bool ended = has_ended(server);
      (void)end_child(*admin);
      if (ended) return true;
    }
  }
  return ended_within(server, a.opt.temp_port_close, a.opt.cancel);
}

std::expected<void, AttemptError> first_run(Attempt& a) {
  const Path& root = a.inst.root;
  console_out(dbmsg::kEchoFirstRun);
  log(root, dbmsg::kFirstRunLog);

  TracePhase temp_up("mariadb: temporary server up");
  auto temp = spawn_hidden(a.server, server_command(ServerRole::temporary, a.port, a.data, a.platform), server_spawn(a));
  if (!temp) return std::unexpected(AttemptError{AttemptFailure::temp_start_failed, temp.error()});
  bool asked = false;
  const bool socket_only = temporary_server_socket_only(a.platform);
  std::optional<TracePhase> stopping;
  if (wait_until_up(a, socket_only, a.opt.temp_port_open, *temp)) {
    temp_up.end();
    if (a.inst.tools.client) {
      TracePhase sql("mariadb: first-run SQL");
      RunOptions o;
      o.stdin_bytes = first_run_sql(a.inst.root_password());
      (void)run_hidden(*a.inst.tools.client,
                       a.platform.socket ? first_run_client_command(a.port, *a.platform.socket)
                                         : first_run_client_tcp_command(a.port),
                       o);
    }
    stopping.emplace("mariadb: temporary server stop");
    // The SQL above ends the no-grant mode, so the stop needs the password.
    // Socket only: the stop is complete when the process has ended. Over TCP
    // the port's closing counts, and the process's end is looked for too.
    bool stopped = false;
    if (socket_only) {
      asked = a.inst.tools.admin.has_value();
      stopped = stop_over_socket(a, *temp);
    } else {
      asked = ask_mariadb_to_stop(a.inst, a.port);
      stopped = wait_for_port_closed(a.port, a.opt.temp_port_close, a.opt.probe, a.opt.cancel, &*temp);
    }
    if (!stopped && !cancelled(a.opt)) log(root, dbmsg::kTempPortNotClosed);
  }
  temp_up.end();
  (void)end_child(*temp, asked ? a.opt.stop_exit_wait : std::chrono::milliseconds(0));
  (void)wait_for_port_closed(a.port, a.opt.killed_port_close, a.opt.probe, a.opt.cancel, &*temp);
  stopping.reset();
  if (cancelled(a.opt)) return std::unexpected(AttemptError{AttemptFailure::cancelled, {}});

  log(root, dbmsg::kVerifying);
  TracePhase verify_up("mariadb: verification server authenticated");
  auto verify = spawn_hidden(a.server, server_command(ServerRole::verification, a.port, a.data, a.platform), server_spawn(a));
  if (!verify) return std::unexpected(AttemptError{AttemptFailure::verify_start_failed, verify.error()});
  if (ping_database(a.inst, a.port, a.opt.verify_ping, a.opt.ping, a.opt.cancel, &*verify)) {
    // Another installation's server on the port proves nothing of ours, and
    // a shutdown request sent to the port would stop that one.
    if (auto other = other_server_data_dir(a.inst, a.port, a.data)) {
      (void)end_child(*verify);
      return std::unexpected(
          AttemptError{AttemptFailure::verify_start_failed, dbmsg::port_held_by_other_server(a.port, *other)});
    }
    (void)platform::write_file(layout::password_marker(root), "ok");
    log(root, dbmsg::kPasswordVerified);
  } else if (!cancelled(a.opt)) {
    log(root, dbmsg::kPasswordNotVerified);
  }
  verify_up.end();
  TracePhase verify_stop("mariadb: verification server stop");
  (void)stop_mariadb(a.inst, a.port, *verify, a.opt.stop_exit_wait);
  (void)wait_for_port_closed(a.port, a.opt.killed_port_close, a.opt.probe, a.opt.cancel, &*verify);
  verify_stop.end();
  if (cancelled(a.opt)) return std::unexpected(AttemptError{AttemptFailure::cancelled, {}});
  return {};
}

// Creates the data directory. The installer's exit status is checked: every
// later step of a first run is meaningless without its system tables. The
// pending marker stays unless the installer finished its work.
std::expected<void, AttemptError> install_data_dir(const Attempt& a, const std::optional<Path>& tmpdir) {
  console_out(dbmsg::kEchoInitializing);
  std::error_code ec;
  fs::create_directories(a.data, ec);
  if (!a.inst.tools.installer) return {};
  const Path pending = layout::install_pending_marker(a.inst.root);
  (void)platform::write_file(pending, "");
  RunOptions o;
  o.working_dir = fs::absolute(layout::mariadb_dir(a.inst.root), ec);
  auto r = run_hidden(*a.inst.tools.installer, installer_command(a.data, tmpdir), o);
  if (!r) return std::unexpected(AttemptError{AttemptFailure::installer_failed, dbmsg::installer_failed(r.error(), {})});
  if (r->exit_code != 0 || !fs::is_directory(a.data / "mysql", ec)) {
    return std::unexpected(AttemptError{
        AttemptFailure::installer_failed,
        dbmsg::installer_failed("exit code " + std::to_string(r->exit_code), output_tail(r->out, r->err))});
  }
  fs::remove(pending, ec);
  return {};
}

// Removes what an interrupted installer left, so that the installer (which
// on Windows accepts only a new or empty folder) can run again.
void remove_half_made_data_dir(const Attempt& a) {
  log(a.inst.root, dbmsg::kRemovingHalfMadeDataDir);
  std::error_code ec;
  fs::remove_all(a.data, ec);
  if (!ec) fs::remove(layout::install_pending_marker(a.inst.root), ec);
}

std::expected<RunningDatabase, AttemptError> attempt(const Installation& inst, const StartOptions& opt) {
  const Path& root = inst.root;
  if (!inst.tools.server) return std::unexpected(AttemptError{AttemptFailure::binaries_missing, {}});
  Attempt a{inst, opt, *inst.tools.server, full_data_dir(root), 0, {}, {}, {}};
  a.port = allocate_port(root, kService);

  std::error_code ec;
  a.platform = mariadb_server_platform(a.data);
  a.platform.tmpdir = installation_tmp_dir(a.data);
  a.platform.error_log = server_error_log(a.data);
  if (auto secure = prepare_secure_file_dir(a.data); !secure)
    log(root, "WARNING: the folder for files of SQL cannot be prepared (" + secure.error() + ")");
  const bool pending = platform::path_present(layout::install_pending_marker(root));
  const DataDirFinding found =
      classify_data_dir(fs::is_directory(a.data / "mysql", ec), pending,
                        platform::path_present(layout::password_marker(root)),
                        fs::is_directory(a.data / std::string(kSchemaDatabase), ec));
  if (found == DataDirFinding::half_made) remove_half_made_data_dir(a);
  // A marker beside a finished data directory is a leftover: it must never
  // later make that directory look half made.
  if (found == DataDirFinding::ready && pending) fs::remove(layout::install_pending_marker(root), ec);
  if (found != DataDirFinding::ready) {
    // The installer (a shell script on POSIX) splits a temporary-folder path
    // that holds spaces; it gets the private, space-free socket folder then.
    std::optional<Path> installer_tmp = a.platform.tmpdir;
    if (installer_tmp && a.platform.socket && !path_is_plain(*installer_tmp))
      installer_tmp = a.platform.socket->parent_path();
    TracePhase install("mariadb: data directory installer");
    if (auto made = install_data_dir(a, installer_tmp); !made) {
      return std::unexpected(made.error());
    }
  }
  if (cancelled(opt)) return std::unexpected(AttemptError{AttemptFailure::cancelled, {}});

  if (!platform::path_present(layout::password_marker(root)))
    if (auto r = first_run(a); !r) return std::unexpected(r.error());

  console_out(dbmsg::echo_starting(a.port));
  TracePhase production("mariadb: production server authenticated");
  const StandbySettings roles = standby_settings_from(inst.settings.values, std::thread::hardware_concurrency());
  a.standby = opt.standby ? opt.standby : standby_replication_for(root, roles);
  if (!a.standby) a.main = main_replication_for(root, roles);
  std::vector<std::string> command =
      server_command(ServerRole::production, a.port, a.data, a.platform, a.main, a.standby);
  // A till that is no standby but whose server still holds a replication
  // link (a promotion or a join that stopped half-way) never starts
  // following a main: the link stays stopped and goes.
  const bool leftover_link = !a.standby && leftover_replica_link(a.data);
  if (leftover_link) command.push_back("--skip-slave-start");
  auto child = spawn_hidden(a.server, command, server_spawn(a));
  if (!child) return std::unexpected(AttemptError{AttemptFailure::start_failed, child.error()});
  if (ping_database(inst, a.port, opt.production_ping, opt.ping, opt.cancel, &*child)) {
    // The answer may have come from another installation's server that took
    // the port after it was chosen: ours then never gets it, and the next
    // attempt chooses another.
    if (auto other = other_server_data_dir(inst, a.port, a.data)) {
      (void)end_child(*child);
      return std::unexpected(AttemptError{AttemptFailure::start_failed, dbmsg::port_held_by_other_server(a.port, *other)});
    }
    console_out(dbmsg::echo_ready(a.port));
    log(root, dbmsg::authenticated(a.port));
    save_port_memo(root, kService, a.port);
    if (leftover_link) {
      if (auto r = remove_leftover_replica_link(inst, a.port); !r)
        log(root, "WARNING: a replication link left in this till's database could not be removed (" + r.error() + ")");
    }
    // A standby applies what its relay log holds before replication resumes.
    if (a.standby && !a.standby->keep_replica_stopped) {
      DrainOptions drain;
      drain.cancel = opt.cancel;
      (void)resume_standby_replication(inst, a.port, drain);
    }
    return RunningDatabase{std::move(*child), a.port};
  }
  if (cancelled(opt)) {
    (void)stop_mariadb(inst, a.port, *child, opt.stop_exit_wait);
    return std::unexpected(AttemptError{AttemptFailure::cancelled, {}});
  }
  // A server that ended never refused the password (it could not take its
  // port, say): the next attempt starts it again, nothing is reset.
  if (has_ended(*child)) {
    (void)end_child(*child);
    return std::unexpected(AttemptError{AttemptFailure::start_failed, dbmsg::ended_while_starting(a.port)});
  }
  log(root, dbmsg::kProductionAuthFailed);
  (void)end_child(*child);
  kill_stale_mariadb(root, opt.cleanup);
  return std::unexpected(AttemptError{AttemptFailure::stale_password, {}, a.port});
}

}  // namespace

DataDirFinding classify_data_dir(bool system_tables, bool install_pending, bool password_marker,
                                 bool application_database) {
  if (install_pending && !password_marker && !application_database) return DataDirFinding::half_made;
  return system_tables ? DataDirFinding::ready : DataDirFinding::fresh;
}

bool path_is_plain(const Path& p) {
  for (char c : p.string())
    if (c == ' ' || c == '\t' || c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`') return false;
  return true;
}

std::string attempt_error_text(const AttemptError& e) {
  switch (e.kind) {
    case AttemptFailure::binaries_missing:
      return std::string(dbmsg::kBinariesNotFound);
    case AttemptFailure::installer_failed:
      return e.detail;
    case AttemptFailure::temp_start_failed:
      return dbmsg::temp_start_failed(e.detail);
    case AttemptFailure::verify_start_failed:
      return dbmsg::verify_start_failed(e.detail);
    case AttemptFailure::start_failed:
      return dbmsg::start_failed(e.detail);
    case AttemptFailure::stale_password:
      return dbmsg::stale_password(e.port);
    case AttemptFailure::cancelled:
      break;
  }
  return "start cancelled";
}

std::string DatabaseStartError::message() const {
  if (kind == DatabaseStartFailure::cancelled) return "start cancelled";
  return dbmsg::all_attempts_failed(dbmsg::kStartAttempts);
}

AfterFailure after_failed_attempt(AttemptFailure kind, bool reset_done, int attempt, int attempts) {
  if (kind == AttemptFailure::cancelled) return AfterFailure::give_up;
  if (kind == AttemptFailure::stale_password && !reset_done) return AfterFailure::reset_password;
  return attempt < attempts ? AfterFailure::pause_and_retry : AfterFailure::give_up;
}

std::string output_tail(std::string_view out, std::string_view err, std::size_t lines) {
  std::vector<std::string_view> picked;
  for (std::string_view text : {err, out}) {
    while (!text.empty() && picked.size() < lines) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
      if (text.empty()) break;
      const auto nl = text.rfind('\n');
      const std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
      picked.push_back(line);
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(0, nl);
    }
    if (picked.size() >= lines) break;
  }
  std::string joined;
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    if (!joined.empty()) joined += " | ";
    joined += utf8_lossy(*it);
  }
  return joined;
}

std::optional<Path> installation_tmp_dir(const Path& data_dir) {
  const Path dir = server_tmp_dir(data_dir);
  if (!platform::ensure_private_dir(dir)) return std::nullopt;
  return dir;
}

std::expected<void, std::string> prepare_secure_file_dir(const Path& data_dir) {
  const Path dir = server_secure_file_dir(data_dir);
  if (auto made = platform::ensure_private_dir(dir); !made) return made;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    if (rec) return std::unexpected(it->path().string() + ": " + rec.message());
  }
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  return {};
}

ServerPlatform mariadb_server_platform(const Path& data_dir) {
  ServerPlatform p;
  p.as_root = platform::is_root_user();
  // MariaDB on Windows has no Unix-domain socket (its --socket names a pipe).
  if (platform::this_os() == platform::OsFamily::windows) return p;
  const std::string name = socket_file_name(data_dir);
  for (const auto& dir : socket_dir_candidates(platform::env_text("XDG_RUNTIME_DIR"), platform::effective_user_id())) {
    const Path sock = dir / name;
    if (sock.string().size() > kMaxSocketPath) continue;
    if (platform::ensure_private_dir(dir)) {
      p.socket = sock;
      return p;
    }
  }
  // Both are held by someone else: a folder of a new name, made here and
  // nowhere else. Ours from earlier starts (no server of this installation
  // runs now) go first, so they never pile up.
  remove_unique_socket_dirs(data_dir);
  const Path tmp("/tmp");
  if (auto dir = platform::make_unique_private_dir(tmp, unique_socket_dir_prefix(platform::effective_user_id(), data_dir))) {
    const Path sock = *dir / name;
    if (sock.string().size() <= kMaxSocketPath) {
      p.socket = sock;
      return p;
    }
    std::error_code ec;
    fs::remove(*dir, ec);
  }
  // No private folder could be had: the server's own default applies, and its
  // start fails visibly if that one is unusable.
  return p;
}

std::expected<RunningDatabase, DatabaseStartError> start_mariadb(const Installation& inst,
                                                                 const StartOptions& options) {
  const Path& root = inst.root;
  {
    TracePhase cleanup("mariadb: stale server cleanup");
    kill_stale_mariadb(root, options.cleanup);
  }
  bool reset_done = false;
  for (int n = 1; n <= dbmsg::kStartAttempts; ++n) {
    auto r = attempt(inst, options);
    if (r) return std::move(*r);
    if (r.error().kind == AttemptFailure::cancelled)
      return std::unexpected(DatabaseStartError{DatabaseStartFailure::cancelled});
    log_and_echo_err(root, dbmsg::attempt_failed(n, dbmsg::kStartAttempts, attempt_error_text(r.error())));
    switch (after_failed_attempt(r.error().kind, reset_done, n, dbmsg::kStartAttempts)) {
      case AfterFailure::reset_password: {
        log(root, dbmsg::kRemovingMarker);
        std::error_code ec;
        fs::remove(layout::password_marker(root), ec);
        kill_stale_mariadb(root, options.cleanup);
        reset_done = true;
        continue;
      }
      case AfterFailure::pause_and_retry:
        if (!pause_unless_stopped(options.cancel, options.attempt_pause))
          return std::unexpected(DatabaseStartError{DatabaseStartFailure::cancelled});
        continue;
      case AfterFailure::give_up:
        break;
    }
    break;
  }
  return std::unexpected(DatabaseStartError{DatabaseStartFailure::all_attempts_failed});
}

}  // namespace kv
