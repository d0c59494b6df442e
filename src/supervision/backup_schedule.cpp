/*
 * Makes backups at an interval on a thread of its own until it is asked to stop. Each pass looks
 * up the newest backup in the folder, then either runs a backup through the services or sleeps.
 * After an attempt the loop looks at the folder again at once, so a success shows through its file
 * and a failure through a time kept only in this loop. The server record is consulted just for the
 * port.
 */
#include "supervision/backup_schedule.h"

#include <algorithm>

#include "database/backup.h"
#include "foundation/runtime_env.h"
#include "foundation/server_log.h"
#include "foundation/stop_wait.h"
#include "platform/process.h"

namespace kv {

// Times are in Unix seconds. With the newest backup at 1000, now 4300 and an interval of 3600, the
// wait is 1000 + 3600 - 4300 = 300 s, unless the recheck limit is shorter.
std::chrono::seconds next_backup_check(std::optional<std::int64_t> newest, std::optional<std::int64_t> last_failure,
                                      std::int64_t now, std::chrono::seconds interval, std::chrono::milliseconds recheck) {
  const auto cap = std::chrono::duration_cast<std::chrono::seconds>(recheck);
  // Without a backup the starting point lies one full interval back, which makes the wait zero.
  std::int64_t from = newest.value_or(now - interval.count());
  if (newest && *newest > now) from = now - interval.count();  // a clock set back: due now
  // A failure later than the newest backup moves the next try back; one dated in the future, after
  // a clock change, is ignored.
  if (last_failure && *last_failure <= now) from = std::max(from, *last_failure);
  const std::int64_t wait = std::max<std::int64_t>(0, from + interval.count() - now);
  // A recheck below 1000 ms is cut to 0 s by the cast; the floor of one second keeps the caller
  // from looping without a pause.
  return std::min(std::chrono::seconds(wait), std::max(cap, std::chrono::seconds(1)));
}

namespace {

// The running server's port, when the record holds one.
std::optional<std::uint16_t> current_db_port(const ServerStateHolder& state) {
  // Only the port is copied out, and the guard ends with this function, so it is not held during a
  // dump.
  auto g = state->lock();
  if (g.broken() || !g->db_child || g->db_port == 0) return std::nullopt;
  return g->db_port;
}

// The newest automatic or manual backup: a safety copy holds the databases
// as they were before a restore, not as they are.
std::optional<std::int64_t> newest_backup_time(const Path& folder) {
  // The first match is returned, so this relies on list_backups giving the newest first. Names
  // that do not parse are skipped.
  for (const auto& b : list_backups(folder))
    if (auto n = parse_backup_name(b.filename().string()); n && n->kind != BackupKind::safety) return n->time;
  return std::nullopt;
}

}  // namespace

void run_backup_schedule(std::shared_ptr<const Installation> inst, ServerStateHolder state, Services& services,
                         BackupTimings t, std::stop_token stop) {
  // The dump's compression runs on this thread: below the services.
  platform::lower_current_thread_priority();
  const Path& root = inst->root;
  std::vector<std::string> problems;
  const BackupSettings settings = backup_settings_from(inst->settings.values, &problems);
  for (const auto& p : problems) append_server_log(root, p);
  const std::chrono::seconds interval =
      t.interval.value_or(std::chrono::hours(settings.interval_hours));
  if (interval.count() == 0) {
    append_server_log(root, "[backup] automatic backups are off (backup_interval_hours = 0)");
    return;
  }
  const Path folder = prepare_backup_folder(root, settings);
  std::optional<std::int64_t> last_failure;
  while (!stop.stop_requested()) {
    const std::int64_t now = unix_seconds_now();
    const auto newest = newest_backup_time(folder);
    // Holds back a retry while the backup is still due: with an interval of 3600, a failure at
    // 1000 blocks attempts until 4600.
    const bool failed_recently = last_failure && *last_failure <= now && now - *last_failure < interval.count();
    if (!failed_recently && backup_due(newest, now, interval)) {
      if (auto port = current_db_port(state)) {
        // Built anew for each attempt, since the server's port may have changed since the last
        // one.
        BackupJob job;
        job.install_root = root;
        job.port = *port;
        job.password = inst->root_password();
        job.folder = folder;
        job.retention = retention_policy(settings);
        append_server_log(root, "[backup] starting a backup into " + folder.string());
        auto done = services.back_up(job, stop);
        if (done) {
          append_server_log(root, backupmsg::written(*done));
          for (const auto& p : done->pruned) append_server_log(root, "[backup] removed the old backup " + p.string());
          last_failure.reset();
        } else if (done.error().error == BackupError::stopped) {
          append_server_log(root, "[backup] stopped; the unfinished file was removed");
          return;
        } else {
          append_server_log(root, backupmsg::failed(done.error()));
          // The time is read again because the attempt may have taken long; a full interval then
          // follows its end, not its start.
          last_failure = unix_seconds_now();
        }
        // No sleep here: the next pass reads the folder again and works out the wait from the new
        // state.
        continue;
      }
      // No server in the record right now (a recovery): look again soon.
      if (!pause_unless_stopped(stop, std::chrono::milliseconds(std::min<std::int64_t>(t.recheck.count(), 5000)))) return;
      continue;
    }
    const auto wait = next_backup_check(newest, last_failure, now, interval, t.recheck);
    if (!pause_unless_stopped(stop, std::chrono::duration_cast<std::chrono::milliseconds>(wait))) return;
  }
}

std::jthread start_backup_schedule(std::shared_ptr<const Installation> installation, ServerStateHolder state,
                                   Services& services, BackupTimings timings) {
  // The services are captured by reference and must outlive the thread. Destroying the returned
  // jthread requests a stop and joins, so it can block until the loop has returned.
  return std::jthread(
      [inst = std::move(installation), st = std::move(state), &services, timings](std::stop_token stop) mutable {
        run_backup_schedule(std::move(inst), std::move(st), services, timings, std::move(stop));
      });
}

}  // namespace kv
