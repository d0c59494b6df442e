/*
 * Carries out the one-shot commands: run_command picks the handler for the command's type, and the
 * handler tells the user the outcome and returns the exit status. Work on the database goes
 * through the instance that already runs, where the command allows one, or through a MariaDB
 * started for this run and held by OwnDatabase, which stops it when the handler returns. Handlers
 * with long work create a StopOnTermination first and pass its token down, so that a signal ends
 * the work in an orderly way. Passwords and pairing keys copied out for a step are wiped once that
 * step is over.
 */
#include "shell/commands.h"

#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

#include "database/backup.h"
#include "database/main_pairing.h"
#include "database/mariadb_lifecycle.h"
#include "database/pair_state.h"
#include "database/process_cleanup.h"
#include "database/replication_look.h"
#include "database/standby_join.h"
#include "discovery/lan_address.h"
#include "foundation/installation.h"
#include "foundation/ports_file.h"
#include "foundation/ports.h"
#include "foundation/runtime_env.h"
#include "foundation/server_log.h"
#include "foundation/settings.h"
#include "foundation/standby_settings.h"
#include "foundation/server_state.h"
#include "foundation/version.h"
#include "platform/output_file.h"
#include "platform/process.h"
#include "platform/secure_memory.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "shell/diagnose.h"
#include "shell/exit_status.h"
#include "shell/firewall_command.h"
#include "shell/stop_command.h"
#include "supervision/fencing.h"
#include "supervision/http_ready.h"
#include "supervision/promotion.h"
#include "supervision/supervisor.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// Termination requests (Ctrl-C, SIGTERM) during --backup-now and --restore:
// held from the start on the main thread, before any other thread runs, and
// turned by a watcher of their own into a stop request for the work under
// way, which then ends at once (its child ended, an unfinished file removed,
// a restore's databases put back).
class StopOnTermination {
 public:
  StopOnTermination() {
    platform::hold_termination_requests();
    watcher_ = std::jthread([this](std::stop_token own) {
      // Waits in slices of 200 ms, so that the destructor, which asks this thread to stop and
      // joins it, is held up by about one slice at most. One signal is enough: the watcher ends
      // after it.
      while (!own.stop_requested()) {
        if (auto sig = platform::wait_termination_signal(std::chrono::milliseconds(200))) {
          // Stored before the stop is requested, so that whoever sees requested() as true also
          // gets the right signal from what().
          signal_ = *sig;
          source_.request_stop();
          return;
        }
      }
    });
  }
  std::stop_token token() const { return source_.get_token(); }
  bool requested() const { return source_.stop_requested(); }
  // "a termination request (SIGINT)"
  std::string what() const { return termination_request_text(signal_.load()); }

 private:
  std::stop_source source_;
  std::atomic<int> signal_{0};
  // Declared last so that it is destroyed first: the thread is joined while the source and the
  // signal number it uses still exist.
  std::jthread watcher_;
};

// A MariaDB of our own for a one-shot command, under the installation lock.
struct OwnDatabase {
  Installation inst;
  ServerRecord record;
  // Runs on every way out of a handler, early returns included. The members are still whole here,
  // so the shutdown can use `inst`. Without a child there is nothing to stop.
  ~OwnDatabase() {
    if (record.db_child) (void)shutdown_services(record, inst);
  }
};

// Starts MariaDB for one command, or says why it cannot. Without `may_provision` the installation
// must already have a database and its settings are only read; with it both demands fall away, as
// a restore may fill an installation that has never run. The result is on the heap so that passing
// it on moves a pointer and does not run the destructor that stops the server.
std::expected<std::unique_ptr<OwnDatabase>, std::string> start_own_database(const Path& root, bool may_provision,
                                                                           std::stop_token stop) {
  std::error_code ec;
  // MariaDB keeps its system tables in the folder "mysql" of the data directory; without it the
  // directory has not been set up.
  if (!may_provision && !fs::is_directory(layout::data_dir(root) / "mysql", ec))
    return std::unexpected("this installation has no database yet (it has never been started)");
  auto settings = may_provision ? load_install_settings(root) : read_install_settings(root);
  if (!settings) return std::unexpected(settings_failure_message(settings.error()));
  if (settings->db_root_password.empty())
    return std::unexpected("kestavion.conf holds no database password (db_root_password)");
  auto own = std::make_unique<OwnDatabase>();
  own->inst = make_installation(root, std::move(*settings));
  own->record.install_root = root;
  StartOptions o;
  o.cancel = std::move(stop);
  auto db = start_mariadb(own->inst, o);
  if (!db) return std::unexpected(db.error().message());
  // Handing over the child is what makes the destructor responsible for the server. The failures
  // above return before this, with a record that holds no child.
  own->record.db_child = std::move(db->child);
  own->record.db_port = db->port;
  return own;
}

// Problems in the backup settings are told but do not stop the command; it goes on with the values
// backup_settings_from returned.
BackupSettings backup_settings_of(const InstallSettings& s) {
  std::vector<std::string> problems;
  BackupSettings b = backup_settings_from(s.values, &problems);
  for (const auto& p : problems) complain(p);
  return b;
}

// Makes a manual backup, from the running server if there is one, else from a MariaDB of its own.
// Both branches fill the same four fields of the job: port, password, folder and retention.
int backup_now(const Path& root) {
  StopOnTermination termination;
  // The one ending for a stopped backup, for the user and for the server log, wherever the stop
  // was noticed.
  auto stopped = [&] {
    complain("Backup stopped by " + termination.what() + "; the unfinished file was removed.");
    append_server_log(root, "[backup] stopped by " + termination.what() + "; the unfinished file was removed");
    return kExitFailed;
  };
  // Declared before `own`, so it is destroyed after it: the probe outlasts the MariaDB this
  // command starts. Keep the order, as that server is meant to run under the installation lock.
  InstanceProbe probe = probe_instance(root, true);
  BackupJob job;
  job.install_root = root;
  job.kind = BackupKind::manual;
  job.low_priority = false;
  std::unique_ptr<OwnDatabase> own;
  if (probe.running) {
    // Running without published ports means the instance is not ready, so there is no port to
    // connect to yet.
    if (!probe.ports) {
      complain("Kestavion is starting for this installation; try again when it is ready.");
      return kExitFailed;
    }
    auto settings = read_install_settings(root);
    if (!settings) {
      complain(settings_failure_message(settings.error()));
      return kExitFailed;
    }
    const BackupSettings b = backup_settings_of(*settings);
    job.port = probe.ports->db_port;
    job.password = settings->db_root_password;
    job.folder = prepare_backup_folder(root, b);
    job.retention = retention_policy(b);
  } else {
    say("Starting this installation's MariaDB for the backup...");
    auto started = start_own_database(root, false, termination.token());
    // Asked before the start's own result: a cancelled start comes back as an error and would
    // otherwise be reported as a failed backup. A start that succeeded just before the signal ends
    // here too, before the job begins.
    if (termination.requested()) return stopped();
    if (!started) {
      complain("Backup failed: " + started.error());
      return kExitFailed;
    }
    own = std::move(*started);
    const BackupSettings b = backup_settings_of(own->inst.settings);
    job.port = own->record.db_port;
    job.password = own->inst.root_password();
    job.folder = prepare_backup_folder(root, b);
    job.retention = retention_policy(b);
  }
  auto done = make_backup(job, termination.token());
  // Wiped before the result is looked at, so that no return below leaves the copy behind.
  platform::secure_wipe(job.password);
  // A failure after a signal counts as a stop, whatever error it carries. A backup that was
  // finished in spite of the signal is still reported as written.
  if (!done && (done.error().error == BackupError::stopped || termination.requested())) return stopped();
  if (!done) {
    append_server_log(root, "[backup] WARNING: backup failed: " + backupmsg::describe(done.error()));
    complain("Backup failed: " + backupmsg::describe(done.error()));
    return kExitFailed;
  }
  append_server_log(root, backupmsg::written(*done));
  say("Backup written to " + done->file.string() + " (" + backupmsg::human_size(done->file_bytes) + ")");
  return kExitOk;
}

// " (at ADDRESS)" of a running instance, " (as a standby till)" for one that
// serves no application of its own, nothing when its Ports file says neither.
std::string where_it_runs(const InstanceProbe& probe) {
  if (!probe.ports) return {};
  if (probe.ports->php_port == 0) return " (as a standby till)";
  return " (at " + address_of(*probe.ports) + ")";
}

// Restores a dump in an order that keeps refusals harmless: first the instance must be down, then
// the file must pass its check, and only then is MariaDB started. The job built here describes the
// safety backup, not the file to load.
int restore_from(const Path& root, const Path& file) {
  StopOnTermination termination;
  InstanceProbe probe = probe_instance(root, true);
  if (probe.running) {
    complain("Kestavion is running for this installation" +
             where_it_runs(probe) +
             "; stop it before restoring a backup.");
    return kExitAlreadyRunning;
  }
  // Before anything starts or changes.
  if (auto checked = check_dump_file(file); !checked) {
    complain("Cannot restore " + file.string() + ": " + describe(checked.error()) + ". Nothing was changed.");
    return kExitFailed;
  }
  say("Starting this installation's MariaDB for the restore...");
  // Provisioning is allowed here, unlike for a backup: a fresh installation can be filled from a
  // dump.
  auto started = start_own_database(root, true, termination.token());
  if (termination.requested()) {
    complain("Restore stopped by " + termination.what() + " before it began. Nothing was changed.");
    return kExitFailed;
  }
  if (!started) {
    complain("Restore failed: " + started.error() + ". Nothing was changed.");
    return kExitFailed;
  }
  std::unique_ptr<OwnDatabase> own = std::move(*started);
  const BackupSettings b = backup_settings_of(own->inst.settings);
  BackupJob safety;
  safety.install_root = root;
  safety.port = own->record.db_port;
  safety.password = own->inst.root_password();
  safety.folder = prepare_backup_folder(root, b);
  safety.retention = retention_policy(b);
  const bool terminal = platform::stderr_is_terminal();
  // -1 means nothing has been shown yet.
  int shown = -1;
  // Called during restore_backup with the amounts done so far. It keeps references to locals of
  // this function, so it must not be kept beyond the call. On a terminal it redraws one bar,
  // elsewhere it writes separate lines.
  auto progress = [&](std::uint64_t done, std::uint64_t total) {
    const int pct = progress_percent(done, total);
    if (terminal) {
      // Redraws only when the whole percentage changes, however often the callback comes.
      if (pct == shown) return;
      shown = pct;
      // The carriage return goes back to the start of the line, so each bar overwrites the one
      // before.
      const std::string bar = "\r" + progress_bar(done, total);
      std::fwrite(bar.data(), 1, bar.size(), stderr);
      std::fflush(stderr);
    } else if (pct / 10 != shown / 10 || shown < 0) {
      // One line for each new ten percent: after 9, a 10 is shown because 1 differs from 0, while
      // 11 to 19 are not. The test for a negative `shown` is needed because -1 / 10 is 0 in C++,
      // and a first call at 0 to 9 percent would pass in silence.
      shown = pct;
      complain(progress_line(done, total));
    }
  };
  say("Taking a safety backup of the current databases, then loading " + file.string() + "...");
  append_server_log(root, "[backup] restoring " + file.string());
  auto r = restore_backup(safety, file, progress, termination.token());
  platform::secure_wipe(safety.password);
  // The bar has no line end of its own; this ends its line before other messages follow.
  if (terminal && shown >= 0) complain("");
  // Only a failed restore is put down to the signal; one that completed goes on to the success
  // message.
  if (!r && termination.requested()) {
    const std::string why = backupmsg::describe(r.error());
    append_server_log(root, "[backup] restore stopped by " + termination.what() + ": " + why);
    complain("Restore stopped by " + termination.what() + ": " + why);
    return kExitFailed;
  }
  if (!r) {
    const std::string why = backupmsg::describe(r.error());
    append_server_log(root, "[backup] restore FAILED: " + why);
    complain("Restore failed: " + why);
    return kExitFailed;
  }
  append_server_log(root, "[backup] restored " + file.string() + "; safety backup " + r->safety_file.string());
  say("Restored " + file.string() + ". The databases as they were before are kept in " + r->safety_file.string());
  return kExitOk;
}

// A till of a pairing: its role and generation; then, from the running
// server, how a standby's replication goes or whether a main's sales wait for
// its standby (protected).
void say_replication(const Path& root, std::uint16_t db_port) {
  auto settings = read_install_settings(root);
  if (!settings) return;
  // Only the role is used here, so the second argument, for which pairing passes the number of
  // processors, can be a plain 1.
  const TillRole till_role = standby_settings_from(settings->values, 1).role;
  // Looked up apart from the till's role: a till set as main may have no part in replication,
  // which is the "not protected" case below.
  const ReplicationRole role = replication_role_of(root, settings->values);
  if (auto pair = load_pair_state(root)) {
    // The whole pair state is loaded for its generation alone, so its key is wiped at once.
    platform::secure_wipe(pair->pair_key);
    const std::string generation = std::to_string(pair->generation);
    if (till_role == TillRole::standby)
      say("Standby of the main till of generation " + generation + ".");
    else if (role == ReplicationRole::none)
      say("Main till (generation " + generation + "): not protected (no standby paired; pair one with --pair-standby).");
    else
      say("Main till (generation " + generation + ").");
  }
  const auto client = find_mariadb_tool(root, ToolKind::client);
  // With no replication or no client tool there is nothing to ask the server. The password is
  // wiped on this way out too.
  if (role == ReplicationRole::none || !client) {
    platform::secure_wipe(settings->db_root_password);
    return;
  }
  const ReplicationLook look = look_at_replication(role, *client, db_port, settings->db_root_password);
  platform::secure_wipe(settings->db_root_password);
  for (const auto& line : replication_status_lines(look)) say(line);
}

// Reports the state and maps it to an exit status: 0 when the application answers or the instance
// runs as a standby, 3 when nothing runs, 1 when an instance runs but serves nothing or does not
// answer.
int show_status(const Path& root) {
  for (const auto& line : low_space_lines(root)) say(line);
  InstanceProbe probe = probe_instance(root, false);
  if (!probe.running) {
    say("Kestavion is not running for " + root.string() + ".");
    // A till that stood down keeps the reason in its pair state, so it can be told even when
    // nothing runs.
    if (auto pair = load_pair_state(root)) {
      platform::secure_wipe(pair->pair_key);
      if (pair->fenced) say("This till stood down: " + fenced_message(*pair->fenced));
    }
    return kExitAlreadyRunning;
  }
  if (!probe.ports) {
    // A main that stood down serves nothing while its window shows why.
    if (auto pair = load_pair_state(root)) {
      platform::secure_wipe(pair->pair_key);
      if (pair->fenced) {
        say("Kestavion is running for " + root.string() + " but this till stood down and serves nothing: " +
            fenced_message(*pair->fenced));
        return kExitFailed;
      }
    }
    say("Kestavion is running for " + root.string() + " but does not answer yet (no address yet; starting?).");
    return kExitFailed;
  }
  // A port of 0 means this instance has no application to ask over HTTP, so this case must come
  // before the readiness check, which would fail on it.
  if (probe.ports->php_port == 0) {
    say("Kestavion is running as a standby till (pid " + std::to_string(probe.ports->pid) +
        "): its window shows the main till's application.");
    say_replication(root, probe.ports->db_port);
    return kExitOk;
  }
  const std::string address = address_of(*probe.ports);
  // Ports in the file only show that the instance got as far as writing them; up to 3 seconds are
  // given for a real answer.
  if (http_ready(probe.ports->php_port, std::chrono::milliseconds(3000))) {
    say("Kestavion is running at " + address + " (pid " + std::to_string(probe.ports->pid) + ").");
    say_replication(root, probe.ports->db_port);
    return kExitOk;
  }
  say("Kestavion is running for " + root.string() + " but " + address + " does not answer.");
  return kExitFailed;
}

int diagnose(const Path& root, const std::optional<Path>& out) {
  auto written = write_diagnose_report(root, out);
  if (!written) {
    complain("Could not write the report: " + written.error());
    return kExitFailed;
  }
  // By convention "-" names standard output and not a file, so there is no path to tell.
  if (written->string() != "-") say("Report written to " + written->string());
  return kExitOk;
}

// Writes the pairing file for a standby. The role and both addresses are checked before the
// instance is probed or MariaDB started, so a wrong command line has no effect. After that it
// works like a backup: through the running server, or through one of its own.
int pair_standby_command(const Path& root, const command::PairStandby& cmd) {
  StopOnTermination termination;
  auto settings = read_install_settings(root);
  if (!settings) {
    complain(settings_failure_message(settings.error()));
    return kExitFailed;
  }
  std::vector<std::string> problems;
  const StandbySettings standby = standby_settings_from(settings->values, std::thread::hardware_concurrency(), &problems);
  for (const auto& p : problems) complain(p);
  if (standby.role != TillRole::main) {
    complain("This till is a standby (role = standby in kestavion.conf): only the main till pairs a standby.");
    return kExitFailed;
  }
  // An address given on the command line wins; discovery is asked only without one.
  const std::optional<std::string> lan = cmd.main_address ? cmd.main_address : lan_ipv4_address();
  if (!lan) {
    complain("Cannot pair a standby: this till has no address on the shop's network (give it with --main-address).");
    return kExitFailed;
  }
  // Before anything starts.
  if (!is_plain_ipv4(cmd.standby_address) || !is_plain_ipv4(*lan)) {
    // A discovered address is checked like a given one. When both are wrong, the standby's is the
    // one reported.
    complain(pair_error_message(
        {PairFailure::bad_address, !is_plain_ipv4(cmd.standby_address)
                                       ? "the standby's address is not an IPv4 address (like 192.168.1.20)"
                                       : "the main till's address is not an IPv4 address (like 192.168.1.10)"}));
    return kExitFailed;
  }
  InstanceProbe probe = probe_instance(root, true);
  PairRequest rq;
  rq.root = root;
  rq.lan_address = *lan;
  rq.standby_address = cmd.standby_address;
  rq.out = cmd.out;
  std::unique_ptr<OwnDatabase> own;
  if (probe.running) {
    if (!probe.ports) {
      complain("Kestavion is starting for this installation; try again when it is ready.");
      return kExitFailed;
    }
    rq.db_port = probe.ports->db_port;
    rq.root_password = settings->db_root_password;
    // A missing client becomes an empty path here and in the other branch, so that a single check
    // after them covers both.
    rq.client = find_mariadb_tool(root, ToolKind::client).value_or(Path());
  } else {
    say("Starting this installation's MariaDB for the pairing...");
    auto started = start_own_database(root, false, termination.token());
    if (!started) {
      complain("Cannot pair a standby: " + started.error());
      return kExitFailed;
    }
    own = std::move(*started);
    rq.db_port = own->record.db_port;
    rq.root_password = own->inst.root_password();
    rq.client = own->inst.tools.client.value_or(Path());
  }
  if (rq.client.empty()) {
    platform::secure_wipe(rq.root_password);
    complain("Cannot pair a standby: no MariaDB client in " + layout::mariadb_bin(root).string());
    return kExitFailed;
  }
  auto done = pair_standby(rq);
  platform::secure_wipe(rq.root_password);
  if (!done) {
    complain(pair_error_message(done.error()));
    return kExitFailed;
  }
  say("Pairing file written to " + cmd.out.string() + " (pairing " + std::to_string(done->serial) +
      "). It holds the standby's database password: copy it only to the standby till (" + cmd.standby_address +
      "), then delete it.");
  // A serial above 1 means this till has made a pairing file before.
  if (done->serial > 1) say("The pairing files made before this one no longer work.");
  // `probe` still tells what was found at the start, not whether the MariaDB of this command runs
  // now.
  say(probe.running ? "Restart Kestavion on this till: its database serves the standby from its next start."
                    : "This till's database serves the standby from its next start.");
  return kExitOk;
}

// The installation for a command that changes this till's role: refused
// (and said why) while Kestavion runs for it, or when its settings cannot
// be read; the error is the exit status.
std::expected<Installation, int> stopped_installation(const Path& root, const std::string& doing) {
  // The phrase in `doing` completes "stop it before ...", so it is passed as "promoting this
  // till", without a full stop.
  InstanceProbe probe = probe_instance(root, true);
  if (probe.running) {
    complain("Kestavion is running for this installation" + where_it_runs(probe) + "; stop it (--stop) before " +
             doing + ". Nothing was changed.");
    return std::unexpected(kExitAlreadyRunning);
  }
  auto settings = load_install_settings(root);
  if (!settings) {
    complain(settings_failure_message(settings.error()));
    return std::unexpected(kExitFailed);
  }
  return make_installation(root, std::move(*settings));
}

// Makes this till a standby through join_standby, which gets the stop token with its start
// options. A failure after a signal is told as a stop and not by its own error.
int join_command(const Path& root, const command::JoinStandby& cmd) {
  StopOnTermination termination;
  auto stopped = stopped_installation(root, "making this till a standby");
  if (!stopped) return stopped.error();
  const Installation& inst = *stopped;
  JoinOptions o;
  o.start.cancel = termination.token();
  // The file is checked first: nothing starts for a file that is refused.
  say("Checking the pairing file, then starting this installation's MariaDB and linking it to the main till "
      "(a first join copies the main till's database)...");
  auto done = join_standby(inst, cmd.file, o);
  if (!done) {
    if (termination.requested())
      complain("The join was stopped by " + termination.what() + ". Nothing was changed on this till.");
    else
      complain(join_error_message(done.error()));
    return kExitFailed;
  }
  if (done->relinked)
    say("This till follows the main till at " + done->main_address + " with its new pairing (pairing " +
        std::to_string(done->serial) + "); nothing was copied, its database goes on from where it was. The pairing "
        "file holds passwords: delete " + cmd.file.string() + " now.");
  else
    say("This till is now the standby of the main till at " + done->main_address + " (pairing " +
        std::to_string(done->serial) + "). Its database follows the main till's from every start; the pairing file "
        "holds passwords: delete " + cmd.file.string() + " now.");
  if (done->kept_data && done->stood_down_for) {
    // Told only when data was kept and it is known for whom the till stood down; the message needs
    // both.
    std::string kept = kept_data_message(*done->kept_data, *done->stood_down_for);
    // Overwrites the first character with a capital so that the text can open a sentence. This
    // relies on kept_data_message returning a text that is not empty and begins with a "t".
    kept[0] = 'T';
    say(kept + ".");
  }
  return kExitOk;
}

int promote_command(const Path& root, const command::Promote& cmd) {
  StopOnTermination termination;
  auto stopped = stopped_installation(root, "promoting this till");
  if (!stopped) return stopped.error();
  const Installation& inst = *stopped;
  PromoteOptions o;
  o.force = cmd.force;
  o.start.cancel = termination.token();
  // Nothing starts on a till that is not a standby (the promotion says so).
  if (standby_settings_from(inst.settings.values, 1).role == TillRole::standby)
    say(cmd.force ? "Starting this installation's MariaDB and applying what the main till sent..."
                  : "Starting this installation's MariaDB, applying what the main till sent and checking that the "
                    "main till is gone...");
  // Called whatever the role is: on a till that is no standby the announcement above is skipped
  // and the refusal comes from here.
  auto done = promote_standby(inst, o);
  if (!done) {
    if (termination.requested())
      complain("The promotion was stopped by " + termination.what() + ". This till stays the standby it was.");
    else
      complain(promotion_error_message(done.error()));
    return kExitFailed;
  }
  say("This till is now the main till (generation " + std::to_string(done->generation) +
      "). Start Kestavion here: it serves the shop's application from now on.");
  if (!done->new_pair_key)
    say("If the former main till is started again, it refuses to serve and tells how to become this till's standby.");
  else
    say("Do not start the former main till again: it was paired by an older Kestavion and cannot learn of this "
        "promotion. Make it this till's standby instead (--pair-standby here, then --join FILE there).");
  return kExitOk;
}

}  // namespace

// Rounds down, so 999 of 1000 is 99 and 100 appears only once everything is done. A total of 0
// gives 0 instead of a division by zero, and a `done` beyond the total is held at 100.
int progress_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  if (done >= total) return 100;
  return static_cast<int>(done * 100 / total);
}

std::string progress_bar(std::uint64_t done, std::uint64_t total, std::size_t width) {
  const int pct = progress_percent(done, total);
  // With a width of 20 and 45 percent, 9 places are filled and 11 are dots. The percentage never
  // exceeds 100, so `filled` cannot pass `width` and the subtraction below cannot wrap.
  const std::size_t filled = width * static_cast<std::size_t>(pct) / 100;
  char num[8];
  // Padded to three digits so that the text after the bar stays in place from " 5%" to "100%".
  std::snprintf(num, sizeof num, "%3d%%", pct);
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] " + num + "  " +
         backupmsg::human_size(done) + " of " + backupmsg::human_size(total);
}

std::string progress_line(std::uint64_t done, std::uint64_t total) {
  return "restore: " + std::to_string(progress_percent(done, total)) + "% (" + backupmsg::human_size(done) + " of " +
         backupmsg::human_size(total) + ")";
}

// Uses the POSIX signal numbers. Other values, such as the 0 held before a signal arrives, get the
// text without a name.
std::string termination_request_text(int signal_number) {
  switch (signal_number) {
    case 1: return "a termination request (SIGHUP)";
    case 2: return "a termination request (SIGINT)";
    case 15: return "a termination request (SIGTERM)";
    default: return "a termination request";
  }
}

std::string version_text() { return std::string("Kestavion Server ") + kProductVersion; }

// Dispatches on the type held by the variant. std::visit needs an overload for each alternative,
// so a command added to the variant does not compile until it is handled here.
int run_command(const Command& command, const Path& root) {
  struct Visitor {
    const Path& root;
    int operator()(const command::Run&) const { return kExitFailed; }  // not a one-shot command
    int operator()(const command::Version&) const {
      say(version_text());
      return kExitOk;
    }
    int operator()(const command::Help& h) const {
      std::fwrite(h.text.data(), 1, h.text.size(), stdout);
      return kExitOk;
    }
    int operator()(const command::BackupNow&) const { return backup_now(root); }
    int operator()(const command::Restore& r) const { return restore_from(root, r.file); }
    int operator()(const command::Diagnose& d) const { return diagnose(root, d.out); }
    int operator()(const command::Status&) const { return show_status(root); }
    int operator()(const command::Stop&) const { return stop_running_instance(root); }
    int operator()(const command::PairStandby& p) const { return pair_standby_command(root, p); }
    int operator()(const command::JoinStandby& j) const { return join_command(root, j); }
    int operator()(const command::Promote& p) const { return promote_command(root, p); }
    int operator()(const command::AllowOtherTills& c) const {
      return other_tills_command(FirewallStep::allow, root, c.as_administrator);
    }
    int operator()(const command::DisallowOtherTills& c) const {
      return other_tills_command(FirewallStep::disallow, root, c.as_administrator);
    }
  };
  return std::visit(Visitor{root}, command);
}

}  // namespace kv
