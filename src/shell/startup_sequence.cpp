/*
 * Brings the backend up in a fixed order: check the installation, start the database, prepare its
 * schema, start PHP, then probe it over HTTP. Failures of the check or of a launch are logged,
 * shown and end the run; a failed schema step or a late port is only logged. Ports and the
 * readiness marker are written only once PHP has answered. On both the ready and the not-ready
 * path the child processes move into the shared state before the health monitor is started with
 * that state.
 */
#include "shell/startup_sequence.h"

#include <cstdio>

#include "foundation/child_processes.h"
#include "foundation/ports.h"
#include "foundation/runtime_env.h"
#include "foundation/server_log.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/system.h"

namespace kv {

namespace {

// The Install root's text followed by a fixed suffix; the root is not
// normalised.
std::string root_text(const Path& root) { return root.string(); }

std::expected<void, std::string> probe_write(const Path& dir) {
  std::error_code ec;
  // The error is ignored on purpose: if the folder could not be created, the write below fails and
  // supplies the message.
  std::filesystem::create_directories(dir, ec);
  const Path probe = dir / ".kv_write_probe";
  auto w = platform::write_file(probe, "ok");
  if (!w) return std::unexpected(w.error());
  // A probe file that cannot be removed does not count as a failure; the next check overwrites it.
  std::filesystem::remove(probe, ec);
  return {};
}

}  // namespace

// Stops at the first problem, so missing programs are reported before missing write access. It
// also has side effects: the tmp and data folders are created if they do not exist.
std::expected<void, std::string> preflight_check(const Path& root) {
  const platform::OsFamily os = platform::this_os();
  const std::string sep = os == platform::OsFamily::windows ? "\\" : "/";
  const std::string php_name = "php" + sep + "php" + std::string(platform::executable_suffix(os));
  const std::string app_public = "app" + sep + "public";
  if (!find_mariadb_tool(root, ToolKind::server))
    return std::unexpected("MariaDB binary missing at " + root_text(root) + sep + "mariadb" + sep +
                           "bin \xE2\x80\x94 antivirus may have quarantined it. Reinstall the application.");
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link passes. Only a definite "not
  // found" fails here; other errors are left to show up when the program is started.
  if (std::filesystem::symlink_status(layout::php_program(root), ec).type() == std::filesystem::file_type::not_found)
    return std::unexpected("PHP binary missing at " + root_text(root) + sep + php_name +
                           " \xE2\x80\x94 reinstall the application.");
  if (std::filesystem::symlink_status(layout::app_index(root), ec).type() == std::filesystem::file_type::not_found)
    return std::unexpected("Application files missing at " + root_text(root) + sep + app_public +
                           " \xE2\x80\x94 reinstall the application.");
  const Path tmp = layout::tmp_dir(root);
  if (auto w = probe_write(tmp); !w)
    return std::unexpected("Cannot write to installation folder (" + tmp.string() + "): " + w.error() +
                           ". The installer did not grant write access \xE2\x80\x94 run the installer again as "
                           "Administrator.");
  const Path data = layout::data_dir(root);
  if (auto w = probe_write(data); !w)
    return std::unexpected("Cannot write to database folder (" + data.string() + "): " + w.error() +
                           ". Run the installer again as Administrator.");
  return {};
}

std::string ports_file_text(std::uint16_t php_port, std::uint16_t db_port, std::uint32_t pid) {
  return "{\n  \"php_port\": " + std::to_string(php_port) + ",\n  \"db_port\": " + std::to_string(db_port) +
         ",\n  \"pid\": " + std::to_string(pid) + "\n}\n";
}

std::string describe_exit_status(std::uint32_t code) {
  // Codes with the top bit set, as Windows uses for crashes, read better in hexadecimal:
  // 0xC0000005 becomes "0xc0000005", while 1 becomes "exit code: 1". The longest result is ten
  // characters, which fits the buffer.
  if (static_cast<std::int32_t>(code) < 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", code);
    return buf;
  }
  return "exit code: " + std::to_string(code);
}

std::string readiness_failed_script() {
  // The text is fixed and contains no quote, backslash or line break, so it needs no
  // escape_for_page.
  return "if(window.__kvError){window.__kvError('"
         "\xD8\xAA\xD8\xB9\xD8\xB0\xD9\x91\xD8\xB1 \xD8\xAA\xD8\xB4\xD8\xBA\xD9\x8A\xD9\x84 "
         "\xD8\xA7\xD9\x84\xD8\xAE\xD8\xA7\xD8\xAF\xD9\x85 - \xD8\xB1\xD8\xA7\xD8\xAC\xD8\xB9 "
         "tmp/php_errors.log');}";
}

namespace {

// Steps 13 and 15: a PHP that died during the probe is started again once.
void restart_if_exited(const Path& root, ChildProcess& php, std::uint16_t php_port, std::uint16_t db_port, int attempt,
                       const StartupServices& services, const StartupTimings& t) {
  auto st = php.try_wait();
  // Returns both when the status cannot be read and when PHP is still running; a slow but living
  // process is not replaced.
  if (!st || !st->has_value()) return;
  append_server_log(root, "PHP exited " + describe_exit_status(**st) + " during startup \xE2\x80\x94 restart " +
                              std::to_string(attempt) + "/2");
  auto fresh = services.launchers.start_php(root, php_port, db_port);
  // If the launch fails, the caller keeps the exited child, and its next probe decides the
  // outcome.
  if (!fresh) return;
  php = std::move(*fresh);
  (void)wait_for_port(php_port, t.restart_listen);
}

// Stores both children and the port unless the lock is broken; returns
// whether they were stored.
bool record_children(const ServerStateHolder& state, ChildProcess& php, ChildProcess& db, std::uint16_t db_port) {
  auto g = state->lock();
  // Nothing has been moved at this point, so the children stay with the caller.
  if (g.broken()) return false;
  g->php_child = std::move(php);
  g->db_child = std::move(db);
  g->db_port = db_port;
  return true;
}

}  // namespace

// Each failing step writes the log before telling the view, and the return value names the step
// that ended the run.
StartupEnd run_startup_sequence(Shell& shell, const Path& root, const ServerStateHolder& state,
                                const StartupServices& services, const StartupTimings& t) {
  if (auto pre = preflight_check(root); !pre) {
    append_server_log(root, "PREFLIGHT FAIL: " + pre.error());
    shell.report_error(pre.error());
    return StartupEnd::preflight_failed;
  }
  append_server_log(root, "Preflight OK \xE2\x80\x94 starting backend services");

  auto db = services.launchers.start_database(root);
  if (!db) {
    append_server_log(root, "FATAL MariaDB: " + db.error());
    shell.report_error(db.error());
    return StartupEnd::database_failed;
  }
  const std::uint16_t db_port = db->port;
  shell.report_stage(stage::db_ready);

  const Path schema_marker = layout::schema_marker(root);
  std::error_code ec;
  // The marker is written only after a successful run, so a failed first preparation is treated as
  // a first run again next time. With the marker present init_database still runs, but the extra
  // stage is not shown.
  if (!std::filesystem::exists(schema_marker, ec)) {
    shell.report_stage(stage::verifying);
    if (services.init_database(root, db_port))
      (void)platform::write_file(schema_marker, "1");
    else
      append_server_log(root, "WARNING: init_database returned false");
  } else if (!services.init_database(root, db_port)) {
    append_server_log(root, "WARNING: init_database returned false");
  }

  shell.report_stage(stage::php_starting);
  const std::uint16_t php_port = allocate_port(root, "php");
  auto php = services.launchers.start_php(root, php_port, db_port);
  if (!php) {
    append_server_log(root, "FATAL PHP: " + php.error());
    shell.report_error(php.error());
    // The MariaDB child's handles are released; its process keeps running.
    return StartupEnd::php_failed;
  }
  // Not fatal, because the HTTP probe below decides whether PHP is usable.
  if (!wait_for_port(php_port, t.php_listen)) append_server_log(root, "PHP not listening in time");

  if (lan_enabled(root)) {
    services.start_discovery(php_port);
    append_server_log(root, "[discovery] broadcasting on UDP 53210, php_port=" + std::to_string(php_port));
  } else {
    append_server_log(root, "[discovery] disabled for local-only startup");
  }

  shell.report_stage(stage::verifying);
  bool ready = http_ready(php_port, t.readiness, t.http);
  // At most two probes and two restarts. If the first probe fails, PHP is restarted should it have
  // exited, then probed again. A restart after the second failure is not probed: the run still
  // ends as not_ready, and the new process is handed to the health monitor.
  if (!ready) {
    restart_if_exited(root, *php, php_port, db_port, 1, services, t);
    ready = http_ready(php_port, t.readiness, t.http);
    if (!ready) restart_if_exited(root, *php, php_port, db_port, 2, services, t);
  }

  if (!ready) {
    append_server_log(root, "HTTP readiness failed \xE2\x80\x94 surfacing splash error, NOT navigating");
    shell.report_readiness_failed();
    // The children are kept even though the application never answered, so the monitor starts with
    // the same state as after a success.
    record_children(state, *php, db->child, db_port);
    services.start_health_monitor(root, state, php_port, db_port);
    return StartupEnd::not_ready;
  }

  // Remembered only now, so a port on which PHP never answered is not saved.
  save_port_memo(root, "php", php_port);
  (void)platform::write_file(layout::ports_file(root), ports_file_text(php_port, db_port, platform::current_pid()));
  // The folder is not created here; without it the marker is skipped.
  if (std::filesystem::is_directory(layout::readiness_marker(root).parent_path(), ec))
    (void)platform::write_file(layout::readiness_marker(root), "1");
  if (env_flag("KESTAVION_ENABLE_WARMUP"))
    services.start_warmup(root, php_port);
  else
    append_server_log(root, "OPcache route warmup skipped (set KESTAVION_ENABLE_WARMUP=1 to opt in)");
  record_children(state, *php, db->child, db_port);
  services.start_health_monitor(root, state, php_port, db_port);
  shell.report_stage(stage::php_ready);
  const std::string address = "http://127.0.0.1:" + std::to_string(php_port);
  // The splash page is sent to the address only when no main window could be created.
  if (!shell.create_main_window(address)) shell.report_ready(address);
  append_server_log(root, "Ready at " + address);
  return StartupEnd::ready;
}

}  // namespace kv
