/*
 * Brings one installation from a cold start to a window showing the application, or to a typed end
 * that says why not. run_startup_sequence() checks the folders, reads the settings, starts the
 * database and its schema, and then either takes the standby path or starts PHP, waits for its
 * HTTP answer and opens the window. A launched server is moved into the shared, locked record
 * before the next step, so a cancelled start leaves it where the record's owner finds it. Stop
 * requests are looked at between steps and end in cancelled, with no failure shown.
 */
#include "supervision/startup_sequence.h"

#include <cstdio>

#include "foundation/child_process.h"
#include "foundation/child_processes.h"
#include "foundation/firewall.h"
#include "foundation/phase_trace.h"
#include "foundation/ports.h"
#include "foundation/ports_file.h"
#include "foundation/runtime_env.h"
#include "foundation/standby_settings.h"
#include "foundation/stop_wait.h"
#include "foundation/user_folders.h"
#include "platform/paths.h"
#include "foundation/server_log.h"
#include "platform/process.h"
#include "platform/system.h"

namespace kv {

namespace {

// Anything but not_found counts as present, so a dangling link or an entry that may not be
// examined does too; symlink_status does not follow links.
bool entry_present(const Path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

// Tests write access by using it: makes the folder with any missing parents, writes a small file
// and removes it. After a success the folder therefore exists, which preflight() brings about for
// tmp and data.
std::expected<void, std::string> probe_write(const Path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A folder that could not be made says so, rather than naming the probe
  // file that could then not be opened in it.
  if (ec && !entry_present(dir)) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  const Path probe = dir / ".kv_write_probe";
  auto w = platform::write_file(probe, "ok");
  if (!w) {
    // The probe's own name means nothing to the reader: the folder's does.
    std::string_view why = w.error();
    // Cuts everything up to and including the probe's path and the two characters ": " after it:
    // "/k/tmp/.kv_write_probe: Permission denied" becomes "Permission denied". A text without that
    // prefix is kept whole.
    if (const auto at = why.find(probe.string() + ": "); at != std::string_view::npos)
      why.remove_prefix(at + probe.string().size() + 2);
    return std::unexpected("cannot create a file in " + dir.string() + ": " + std::string(why));
  }
  std::filesystem::remove(probe, ec);
  return {};
}

}  // namespace

// Climbs from dir to the nearest folder that exists, as its rights decide whether the missing ones
// can be made. With only /opt present, /opt/k/tmp gives /opt. The climb ends at the root, or at
// the first part of a relative path, even if `present` denies that too.
Path folder_to_write(const Path& dir, const std::function<bool(const Path&)>& present) {
  Path p = dir;
  while (!present(p) && p.has_relative_path() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  return p;
}

// The first failed check ends the run, so the order decides which of several problems is named:
// programs and application files, then tmp, then data. The PHP and application checks look for
// not_found only, so an entry that exists but cannot be run or read passes here.
std::expected<void, StartupFailure> preflight(const Path& root) {
  // The messages name the entries in the platform's own spelling.
  const std::string sep(1, platform::kPathSeparator);
  const std::string exe(platform::kExecutableSuffix);
  // POSIX says who owns what; the installer's advice is Windows' own.
  const bool posix = platform::this_os() == platform::OsFamily::posix;
  auto fail = [](FailureKind kind, std::string message) {
    return std::unexpected(StartupFailure{kind, std::move(message)});
  };
  if (!find_mariadb_tool(root, ToolKind::server))
    return fail(FailureKind::mariadb_missing, "MariaDB binary missing at " + root.string() + sep + "mariadb" + sep +
                                                  "bin — antivirus may have quarantined it. Reinstall the application.");
  std::error_code ec;
  if (std::filesystem::symlink_status(layout::php_program(root), ec).type() == std::filesystem::file_type::not_found)
    return fail(FailureKind::php_missing, "PHP binary missing at " + root.string() + sep + "php" + sep + "php" +
                                              exe + " — reinstall the application.");
  if (std::filesystem::symlink_status(layout::app_index(root), ec).type() == std::filesystem::file_type::not_found)
    return fail(FailureKind::app_missing, "Application files missing at " + root.string() + sep + "app" + sep +
                                              "public" + " — reinstall the application.");
  const Path tmp = layout::tmp_dir(root);
  if (auto w = probe_write(tmp); !w)
    return fail(FailureKind::install_not_writable,
                "Cannot write to installation folder (" + tmp.string() + "): " + w.error() +
                    (posix ? ". " + posix_access_advice(AccessNeeded::write, folder_to_write(tmp, entry_present))
                           : std::string(". The installer did not grant write access — run the installer "
                                         "again as Administrator.")));
  const Path data = layout::data_dir(root);
  if (auto w = probe_write(data); !w)
    return fail(FailureKind::data_not_writable,
                "Cannot write to database folder (" + data.string() + "): " + w.error() +
                    (posix ? ". " + posix_access_advice(AccessNeeded::write, folder_to_write(data, entry_present))
                           : std::string(". Run the installer again as Administrator.")));
  return {};
}

std::expected<void, std::string> preflight_check(const Path& root) {
  auto r = preflight(root);
  if (!r) return std::unexpected(std::move(r.error().message));
  return {};
}

const char* const kStandbyNeedsLan =
    "This till is a standby: it shows the main till's application over the shop's network, and LAN exposure is "
    "off (KESTAVION_DISABLE_LAN or tmp/kestavion_lan_disabled). A standby till needs the LAN: turn LAN exposure on, "
    "then start Kestavion again.";

// Codes with the top bit set are written in hex, the usual form of Windows status codes:
// 0xC0000005 gives "exit code: 0xc0000005", while 255 gives "exit code: 255". The longest hex
// text, ten characters and the terminator, fits the buffer.
std::string describe_exit_status(std::uint32_t code) {
  if (static_cast<std::int32_t>(code) < 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", code);
    return "exit code: " + std::string(buf);
  }
  return "exit code: " + std::to_string(code);
}

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::mariadb_missing: return "mariadb_missing";
    case FailureKind::php_missing: return "php_missing";
    case FailureKind::app_missing: return "app_missing";
    case FailureKind::install_not_writable: return "install_not_writable";
    case FailureKind::data_not_writable: return "data_not_writable";
    case FailureKind::settings_unreadable: return "settings_unreadable";
    case FailureKind::database_failed: return "database_failed";
    case FailureKind::php_failed: return "php_failed";
    case FailureKind::not_ready: return "not_ready";
    case FailureKind::fenced: return "fenced";
    case FailureKind::install_not_prepared: return "install_not_prepared";
    case FailureKind::standby_needs_lan: return "standby_needs_lan";
    case FailureKind::internal: break;
  }
  return "internal";
}

// The default is true, so a kind added later counts as worth a retry until it is listed here.
bool retry_can_help(FailureKind kind) {
  switch (kind) {
    case FailureKind::mariadb_missing:
    case FailureKind::php_missing:
    case FailureKind::app_missing:
    case FailureKind::fenced:  // until it re-joins, no start serves
    case FailureKind::install_not_prepared:  // only a new start of the program makes it again
    case FailureKind::standby_needs_lan:  // the exposure is taken from the start's environment
      return false;
    default:
      return true;
  }
}

// not_ready does not count as failed although the view is shown a failure: the health monitor has
// been started by then.
bool startup_failed(StartupEnd end) {
  switch (end) {
    case StartupEnd::preflight_failed:
    case StartupEnd::database_failed:
    case StartupEnd::php_failed:
    case StartupEnd::thread_failed:
    case StartupEnd::fenced:
    case StartupEnd::standby_failed:
      return true;
    case StartupEnd::not_ready:
    case StartupEnd::ready:
    case StartupEnd::cancelled:
      break;
  }
  return false;
}

namespace {

// Records a child the moment it exists; false when the record is broken (the
// child is then ended here, as nobody else could find it).
bool record_php(const ServerStateHolder& state, platform::Process& php) {
  auto g = state->lock();
  if (g.broken()) {
    (void)end_child(php);
    return false;
  }
  g->php_child = std::move(php);
  return true;
}

bool record_db(const ServerStateHolder& state, platform::Process& db, std::uint16_t db_port) {
  auto g = state->lock();
  if (g.broken()) {
    (void)end_child(db);
    return false;
  }
  g->db_child = std::move(db);
  g->db_port = db_port;
  return true;
}

// Whether the recorded PHP has exited (with its status).
std::optional<ExitCode> php_exit(const ServerStateHolder& state) {
  // nullopt covers four cases: a broken record, no child, a failed query and a PHP still running.
  // The caller restarts on a known exit only.
  auto g = state->lock();
  if (g.broken() || !g->php_child) return std::nullopt;
  auto st = g->php_child->try_wait();
  if (!st || !st->has_value()) return std::nullopt;
  return **st;
}

// A PHP that died during the probe is started again once.
void restart_if_exited(const Installation& inst, const ServerStateHolder& state, std::uint16_t php_port,
                       std::uint16_t db_port, int attempt, Services& services, const StartupTimings& t,
                       const std::stop_token& stop) {
  // A PHP that still runs but is slow to answer is left alone. A new one takes the same port, so
  // the address already announced by discovery stays right.
  auto code = php_exit(state);
  if (!code || stop.stop_requested()) return;
  append_server_log(inst.root, "PHP exited " + describe_exit_status(*code) + " during startup — restart " +
                                   std::to_string(attempt) + "/2");
  auto fresh = services.start_php(inst, php_port, db_port, stop);
  if (!fresh) return;
  if (!record_php(state, *fresh)) return;
  TracePhase listen("php: listening after restart");
  (void)wait_for_port(php_port, t.restart_listen, t.probe, stop);
}

StartupEnd thread_failed(StartupView& view) {
  view.report_failure({FailureKind::internal, "A thread of the program could not be created (see the Server log)."});
  return StartupEnd::thread_failed;
}

// A standby serves nothing of its own (its database is a read-only
// replica): it looks for its main till and shows the main's application.
StartupEnd serve_as_standby(StartupView& view, const std::shared_ptr<const Installation>& inst, std::uint16_t db_port,
                            StartupHost& host, const std::stop_token& stop) {
  // The database is already running and recorded when this begins, and none of the returns below
  // ends it; that is left to the owner of the record.
  const Path& root = inst->root;
  view.report_stage(stage::looking_for_main);
  append_server_log(root, "[standby] looking for the main till on the LAN (no PHP of its own on a standby)");
  TracePhase looking("standby: looking for the main till");
  const MainFound found = host.find_main(inst, db_port, stop);
  looking.end();
  // Cancelling and a missing thread do not pass through here: the first shows nothing, the second
  // has its own end.
  auto fail = [&](FailureKind kind, const std::string& message) {
    append_server_log(root, "FATAL standby: " + message);
    view.report_failure({kind, message});
    return StartupEnd::standby_failed;
  };
  switch (found.kind) {
    case MainFound::Kind::found:
      break;
    case MainFound::Kind::cancelled:
      return StartupEnd::cancelled;
    case MainFound::Kind::thread_failed:
      return thread_failed(view);
    case MainFound::Kind::lan_off:
      return fail(FailureKind::standby_needs_lan, kStandbyNeedsLan);
    case MainFound::Kind::no_pairing:
    case MainFound::Kind::unavailable:
      return fail(FailureKind::internal, found.message);
  }
  if (stop.stop_requested()) return StartupEnd::cancelled;
  // No PHP port: the Ports file says this till serves no application of its own.
  write_ports_file(root, 0, db_port);
  if (!host.start_health_monitor(inst, 0, db_port)) return thread_failed(view);
  if (stop.stop_requested()) return StartupEnd::cancelled;
  view.report_stage(stage::main_found);
  if (!view.create_main_window(found.address)) view.report_ready(found.address);
  host.main_window_shows(found.address);
  append_server_log(root, "Ready at " + found.address + " (the main till's application)");
  return StartupEnd::ready;
}

}  // namespace

// Stops no recorded server itself: what was recorded stays there after a failed or cancelled end,
// for the holder of `state` to stop.
StartupEnd run_startup_sequence(StartupView& view, const Path& root, const ServerStateHolder& state,
                                Services& services, StartupHost& host, const StartupTimings& t,
                                const std::stop_token& stop, std::optional<InstallSettings> given) {
  TracePhase whole("start-up");
  std::error_code ec;
  // True while the schema marker is missing, which it is until init_database() has once succeeded
  // and the marker was written. The error_code overload does not throw; a failed look counts as
  // missing.
  view.report_attempt(!std::filesystem::exists(layout::schema_marker(root), ec));
  TracePhase checks("preflight and settings");
  if (auto pre = preflight(root); !pre) {
    append_server_log(root, "PREFLIGHT FAIL: " + pre.error().message);
    view.report_failure(pre.error());
    return StartupEnd::preflight_failed;
  }
  // The settings, read once; a password exists on disk before any server runs.
  std::expected<InstallSettings, SettingsFailure> settings =
      given && !given->db_root_password.empty() ? std::move(*given) : load_install_settings(root);
  // Settings handed in are used only if they hold a root password; without one they are set aside
  // and the installation's own are loaded.
  if (!settings) {
    const std::string message = settings_failure_message(settings.error());
    append_server_log(root, "PREFLIGHT FAIL: " + message);
    view.report_failure({FailureKind::settings_unreadable, message});
    return StartupEnd::preflight_failed;
  }
  auto inst = std::make_shared<const Installation>(make_installation(root, std::move(*settings)));
  host.keep_installation(inst);
  append_server_log(root, "Preflight OK — starting backend services");
  checks.end();
  if (stop.stop_requested()) return StartupEnd::cancelled;

  TracePhase database("database");
  auto db = services.start_database(*inst, stop);
  database.end();
  if (!db) {
    // A start cut short by a stop request also comes back as an error, so the token is asked first
    // and no failure is shown for it.
    if (stop.stop_requested()) return StartupEnd::cancelled;
    const std::string message = db.error().message();
    append_server_log(root, "FATAL MariaDB: " + message);
    view.report_failure({FailureKind::database_failed, message});
    return StartupEnd::database_failed;
  }
  const std::uint16_t db_port = db->port;
  // Recording comes before the look at the stop token: a cancelled start must leave the running
  // database in the record, where it can be found and ended.
  if (!record_db(state, db->child, db_port)) return StartupEnd::database_failed;
  if (stop.stop_requested()) return StartupEnd::cancelled;
  view.report_stage(stage::db_ready);

  TracePhase schema("schema");
  const Path schema_marker = layout::schema_marker(root);
  // The marker is written only after success, so a failed schema is treated as a first run at the
  // next start. With the marker present, init_database() still runs. In both cases false is logged
  // as a warning and the start goes on.
  if (!std::filesystem::exists(schema_marker, ec)) {
    view.report_stage(stage::verifying);
    if (services.init_database(*inst, db_port))
      (void)platform::write_file(schema_marker, "1");
    else
      append_server_log(root, "WARNING: init_database returned false");
  } else if (!services.init_database(*inst, db_port)) {
    append_server_log(root, "WARNING: init_database returned false");
  }
  schema.end();
  if (stop.stop_requested()) return StartupEnd::cancelled;

  // Decided after the database and schema but before a PHP port is taken, since a standby launches
  // no PHP.
  if (standby_settings_from(inst->settings.values, 1).role == TillRole::standby)
    return serve_as_standby(view, inst, db_port, host, stop);

  // A main till of a pairing serves only while no main has taken over from it.
  const PairCheck pairing = host.check_pairing(*inst, db_port);
  if (pairing.kind == PairCheck::Kind::thread_failed) return thread_failed(view);
  // Handled before PHP starts, so a fenced till does not get as far as serving the application.
  // The database already runs and is left in the record.
  if (pairing.kind == PairCheck::Kind::fenced) {
    append_server_log(root, "FENCED: " + pairing.message);
    view.report_failure({FailureKind::fenced, pairing.message});
    return StartupEnd::fenced;
  }
  if (stop.stop_requested()) return StartupEnd::cancelled;

  view.report_stage(stage::php_starting);
  if (lan_enabled(root) && !other_tills_allowed(root)) {
    (void)append_server_warning(root, kOtherTillsNeedFirewallStep);
    view.report_notice(kOtherTillsNeedFirewallStep);
  }
  TracePhase php_start("php: start");
  // Taken once and kept for the whole start, restarts included. It is remembered with
  // save_port_memo() only after PHP has answered on it.
  const std::uint16_t php_port = allocate_port(root, "php");
  auto php = services.start_php(*inst, php_port, db_port, stop);
  if (!php) {
    if (stop.stop_requested()) return StartupEnd::cancelled;
    append_server_log(root, "FATAL PHP: " + php.error().text);
    view.report_failure({FailureKind::php_failed, php.error().text});
    return StartupEnd::php_failed;
  }
  if (!record_php(state, *php)) return StartupEnd::php_failed;
  php_start.end();
  TracePhase php_listen("php: listening");
  // A late port is logged and no more; the HTTP readiness check below decides. After a stop
  // request the line would mislead, so it is left out.
  if (!wait_for_port(php_port, t.php_listen, t.probe, stop) && !stop.stop_requested())
    append_server_log(root, "PHP not listening in time");
  php_listen.end();
  if (stop.stop_requested()) return StartupEnd::cancelled;

  // Announced before readiness is known. Failing to create the thread ends the start, while a
  // reason for not broadcasting is only logged.
  if (lan_exposed(root)) {
    const DiscoveryStart discovery = host.start_discovery(*inst, php_port);
    if (!discovery.thread_created) return thread_failed(view);
    if (discovery.not_broadcasting)
      append_server_log(root, *discovery.not_broadcasting);
    else
      append_server_log(root, "[discovery] broadcasting on UDP 53210, php_port=" + std::to_string(php_port));
  } else {
    append_server_log(root, "[discovery] disabled for local-only startup");
  }

  view.report_stage(stage::verifying);
  TracePhase readiness("http readiness");
  bool ready = http_ready(php_port, t.readiness, t.http, stop);
  if (!ready) {
    // Does nothing if PHP is merely slow, so the next http_ready() gives the same process another
    // wait; if PHP had exited and was restarted, it tests the new one.
    restart_if_exited(*inst, state, php_port, db_port, 1, services, t, stop);
    ready = http_ready(php_port, t.readiness, t.http, stop);
    if (!ready) restart_if_exited(*inst, state, php_port, db_port, 2, services, t, stop);
  }
  readiness.end();
  // Comes before the test of `ready`, as a stop request during the probes can leave it false
  // without anything being wrong with PHP.
  if (stop.stop_requested()) return StartupEnd::cancelled;

  if (!ready) {
    append_server_log(root, "HTTP readiness failed — surfacing splash error, NOT navigating");
    view.report_failure({FailureKind::not_ready, "The application did not answer at http://127.0.0.1:" +
                                                     std::to_string(php_port)});
    // The monitor is started even though the application did not answer. The port memo, the Ports
    // file and the readiness marker are not written on this path.
    if (!host.start_health_monitor(inst, php_port, db_port)) return thread_failed(view);
    return StartupEnd::not_ready;
  }

  TracePhase finish("files, threads and main window");
  save_port_memo(root, "php", php_port);
  write_ports_file(root, php_port, db_port);
  // The marker's folder is not created here: without it the marker is skipped, and a failed write
  // is ignored.
  if (std::filesystem::is_directory(layout::readiness_marker(root).parent_path(), ec))
    (void)platform::write_file(layout::readiness_marker(root), "1");
  if (env_flag("KESTAVION_ENABLE_WARMUP")) {
    if (!host.start_warmup(*inst, php_port)) return thread_failed(view);
  } else {
    append_server_log(root, "OPcache route warmup skipped (set KESTAVION_ENABLE_WARMUP=1 to opt in)");
  }
  // Started before the window opens, so a thread that cannot be created ends the start with no
  // window shown.
  if (!host.start_health_monitor(inst, php_port, db_port)) return thread_failed(view);
  if (stop.stop_requested()) return StartupEnd::cancelled;
  view.report_stage(stage::php_ready);
  const std::string address = "http://127.0.0.1:" + std::to_string(php_port);
  if (!view.create_main_window(address)) view.report_ready(address);
  append_server_log(root, "Ready at " + address);
  finish.end();
  whole.end();
  return StartupEnd::ready;
}

}  // namespace kv
