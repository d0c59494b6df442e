/*
 * Dumps the server's databases through the dump tool into gzip files, thins those files out by age
 * and loads them back through the client. A file's name carries its time and kind, and listing,
 * moving and retention go by that name alone. make_backup streams the dump into a partial file and
 * renames it only once the tool has succeeded and the data is synced, so an interrupted dump keeps
 * its partial name. restore_backup takes a safety backup before it loads anything and puts that
 * one back when the load fails. Failures travel as values, which backupmsg turns into text.
 */
#include "database/backup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "foundation/child_process.h"
#include "foundation/disk_space.h"
#include "foundation/server_log.h"
#include "foundation/runtime_env.h"
#include "foundation/text_util.h"
#include "platform/output_file.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "platform/system.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "kestavion-";
constexpr std::string_view kSuffix = ".sql.gz";
// A partial name starts with kPrefix as well; its different suffix is what keeps parse_backup_name
// from taking it for a backup.
constexpr std::string_view kPartialPrefix = "kestavion-partial-";
constexpr std::string_view kPartialSuffix = ".tmp";
constexpr std::size_t kErrorKeep = 4096;

// Takes digits only: an empty string, a sign or a blank gives no number. Leading zeros are fine,
// as the fields of a time stamp need them: "08" gives 8.
std::optional<unsigned> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// The line of a tool's error output that says what went wrong, for a
// message: its "ERROR ..." line when it has one (the client frames a failed
// statement with lines of dashes), else its first line with any text.
std::string first_line(std::string_view text) {
  // The views v, line and first all point into t, so t has to live until the result is copied into
  // a string on return.
  const std::string t = utf8_lossy(text);
  std::string_view v = t;
  std::string_view first;
  while (!v.empty()) {
    const auto nl = v.find('\n');
    // On the last line nl is npos, and substr then takes all that is left.
    std::string_view line = v.substr(0, nl);
    v = nl == std::string_view::npos ? std::string_view{} : v.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\r')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // An ERROR line wins at once, even when other text came before it. At most 300 bytes go into
    // the message.
    if (line.starts_with("ERROR")) return std::string(line.substr(0, 300));
    // For an empty line and for one made of dashes alone the search gives npos, so neither counts
    // as text.
    if (first.empty() && line.find_first_not_of('-') != std::string_view::npos) first = line;
  }
  return std::string(first.substr(0, 300));
}

// Eight lowercase hex digits from four random bytes, which keeps to the characters
// parse_partial_file_name accepts. Without random bytes the tag is "0", still a valid one.
std::string random_tag() {
  auto bytes = platform::secure_random_bytes(4);
  if (!bytes) return "0";
  char hex[9];
  const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return hex;
}

// Regular files only: symlink_status does not follow links, so a link to a file is left out. A
// folder that cannot be read gives an empty list, and an error on the way gives the names found so
// far. The order is whatever the file system yields, so callers that need one must sort.
std::vector<std::string> names_in(const Path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
    names.push_back(it->path().filename().string());
  }
  return names;
}

// The password travels in the child's environment and not in its arguments, which a process list
// could show to other users. Both outputs are captured, so whoever starts the tool has to read
// them.
platform::LaunchOptions tool_options(const std::string& password, bool low_priority) {
  platform::LaunchOptions o;
  o.env_add = password_env(password);
  o.stdout_to = platform::OutputTo::capture;
  o.stderr_to = platform::OutputTo::capture;
  o.low_priority = low_priority;
  return o;
}

std::string status_text(std::uint32_t code) { return "exit status " + std::to_string(code); }

}  // namespace

// --- names and retention -------------------------------------------------------------

namespace {
// Used both for writing and for parsing a name, so the two cannot drift apart.
std::string_view kind_suffix(BackupKind kind) {
  switch (kind) {
    case BackupKind::automatic: return "";
    case BackupKind::manual: return "-manual";
    case BackupKind::safety: return "-before-restore";
  }
  return "";
}
}  // namespace

// A manual backup at time 0 becomes kestavion-19700101-000000-manual.sql.gz. parse_backup_name
// builds this name again to compare, so a change here makes existing files unrecognised, and they
// are then neither listed nor pruned.
std::string backup_file_name(std::int64_t unix_seconds, BackupKind kind) {
  return "kestavion-" + utc_time_text(unix_seconds, "", "-", "") + std::string(kind_suffix(kind)) + ".sql.gz";
}

std::optional<BackupName> parse_backup_name(std::string_view name) {
  // kestavion-YYYYMMDD-HHMMSS[-kind].sql.gz
  if (name.size() < kPrefix.size() + 15 + kSuffix.size()) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  // The stamp is 15 characters long and the tail is what stands between it and the suffix:
  // "-manual" in kestavion-20240229-120000-manual.sql.gz. The length check above keeps the
  // subtraction below from wrapping.
  const std::string_view stamp = name.substr(kPrefix.size(), 15);
  const std::string_view tail = name.substr(kPrefix.size() + 15, name.size() - kPrefix.size() - 15 - kSuffix.size());
  BackupName out;
  // An empty tail leaves the kind at BackupName's default, and an unknown one makes the name
  // foreign. Foreign names are left alone by retention.
  if (tail == kind_suffix(BackupKind::manual)) out.kind = BackupKind::manual;
  else if (tail == kind_suffix(BackupKind::safety)) out.kind = BackupKind::safety;
  else if (!tail.empty()) return std::nullopt;
  if (stamp[8] != '-') return std::nullopt;
  auto y = digits(stamp.substr(0, 4)), mo = digits(stamp.substr(4, 2)), d = digits(stamp.substr(6, 2));
  auto h = digits(stamp.substr(9, 2)), mi = digits(stamp.substr(11, 2)), s = digits(stamp.substr(13, 2));
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year(static_cast<int>(*y)), month(*mo), day(*d)};
  // Catches dates whose fields look fine but which do not exist, such as 20230230 or a month 13.
  if (!ymd.ok()) return std::nullopt;
  const auto t = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s);
  out.time = t.time_since_epoch().count();
  // Exactly as the writer spells it (no other spelling of the same time).
  if (backup_file_name(out.time, out.kind) != name) return std::nullopt;
  return out;
}

std::optional<std::int64_t> parse_backup_file_name(std::string_view name) {
  if (auto n = parse_backup_name(name)) return n->time;
  return std::nullopt;
}

// Process 4711 with tag 0badcafe gives kestavion-partial-4711-0badcafe.tmp. The process number
// lets remove_stale_partials tell a file left behind from one still being written.
std::string partial_file_name(std::uint32_t pid, std::string_view tag) {
  return std::string(kPartialPrefix) + std::to_string(pid) + "-" + std::string(tag) + std::string(kPartialSuffix);
}

std::optional<std::uint32_t> parse_partial_file_name(std::string_view name) {
  if (!name.starts_with(kPartialPrefix) || !name.ends_with(kPartialSuffix)) return std::nullopt;
  // The prefix contains no '.', so it cannot overlap the suffix, and a name that passed both tests
  // is long enough for this subtraction.
  std::string_view mid = name.substr(kPartialPrefix.size(), name.size() - kPartialPrefix.size() - kPartialSuffix.size());
  const auto dash = mid.find('-');
  // The process number takes one to ten digits, the most a 32-bit number needs, and at least one
  // character of the tag must follow the dash.
  if (dash == std::string_view::npos || dash == 0 || dash > 10 || dash + 1 >= mid.size()) return std::nullopt;
  for (char c : mid.substr(dash + 1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  auto pid = digits(mid.substr(0, dash));
  if (!pid || *pid == 0) return std::nullopt;
  return *pid;
}

// The order comes from the time in the name and not from the file's own time, so copying a backup
// does not change its place. Names that do not parse are dropped.
std::vector<std::string> good_backups_newest_first(const std::vector<std::string>& names) {
  std::vector<std::pair<std::int64_t, std::string>> good;
  for (const auto& n : names)
    if (auto t = parse_backup_file_name(n)) good.emplace_back(*t, n);
  // Newest first; one second holding two names: the later name first.
  std::sort(good.begin(), good.end(), [](const auto& a, const auto& b) { return a > b; });
  std::vector<std::string> out;
  for (auto& [t, n] : good) out.push_back(std::move(n));
  return out;
}

RetentionPolicy retention_policy(const BackupSettings& b) {
  RetentionPolicy p;
  p.keep_all = std::chrono::hours(b.keep_hours);
  p.daily = b.keep_daily;
  p.weekly = b.keep_weekly;
  p.monthly = b.keep_monthly;
  // 24LL makes the product 64 bits wide before it becomes hours.
  p.safety = std::chrono::hours(24LL * b.keep_safety_days);
  return p;
}

namespace {
// The UTC day, ISO week and month a time falls in, as numbers that differ
// exactly when the periods do.
std::int64_t day_of(std::int64_t t) {
  // floor and not a plain division, so that times before 1970 fall in the right day: second -1
  // belongs to day -1, where truncation would give day 0.
  return static_cast<std::int64_t>(std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{t}})
                                       .time_since_epoch()
                                       .count());
}
std::int64_t week_of(std::int64_t t) {
  // 1970-01-01 was a Thursday: weeks start on the Monday three days before.
  const std::int64_t d = day_of(t) + 3;
  // Division truncates towards zero, so negative days are shifted by 6 first: -1 gives -7 / 7 = -1
  // and -8 gives -14 / 7 = -2. On the other side day 0 gives 3 / 7 = 0, and Monday, day 4, gives 7
  // / 7 = 1.
  return d >= 0 ? d / 7 : (d - 6) / 7;
}
std::int64_t month_of(std::int64_t t) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{day_of(t)}}};
  // Months are numbered without a gap over the year's end: December 2023 is 2023 * 12 + 11 = 24287
  // and January 2024 is 24288.
  return static_cast<std::int64_t>(static_cast<int>(ymd.year())) * 12 + static_cast<unsigned>(ymd.month()) - 1;
}
}  // namespace

// Starts with every backup unmarked, lets each rule mark what it wants to keep, and returns what
// no rule marked. The rules only add marks, so their order does not matter. Names that do not
// parse never enter the list and so are never returned for deletion.
std::vector<std::string> backups_to_delete(const std::vector<std::string>& names, std::int64_t now,
                                           const RetentionPolicy& policy) {
  struct Entry {
    std::string name;
    BackupName parsed;
    bool keep = false;
  };
  std::vector<Entry> all;
  for (const auto& n : names)
    if (auto p = parse_backup_name(n)) all.push_back({n, *p, false});
  // Newest first (the later name first within one second).
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
    return a.parsed.time != b.parsed.time ? a.parsed.time > b.parsed.time : a.name > b.name;
  });
  if (all.empty()) return {};
  // Holds whatever the policy says: even with all its values at zero one backup stays.
  all.front().keep = true;  // the newest of all
  bool newest_regular_seen = false;
  for (Entry& e : all) {
    const std::int64_t t = e.parsed.time;
    const std::int64_t age = now - t;
    if (age < 0) e.keep = true;  // from the future: a clock set back
    if (e.parsed.kind == BackupKind::safety) {
      // The limit itself is outside: with seven days, a safety backup aged exactly 604800 seconds
      // gets no mark here.
      if (age < std::chrono::duration_cast<std::chrono::seconds>(policy.safety).count()) e.keep = true;
      // Safety backups skip the rules below, so one of them cannot take the place of the newest
      // regular backup.
      continue;
    }
    // Needed when a safety backup is the newest of all: without it the last automatic or manual
    // backup could go.
    if (!newest_regular_seen) {
      newest_regular_seen = true;
      e.keep = true;
    }
    if (age < std::chrono::duration_cast<std::chrono::seconds>(policy.keep_all).count()) e.keep = true;
  }
  // The newest of each period that has a backup, for as many periods as the
  // policy says, among the automatic and manual backups.
  auto keep_newest_per = [&](unsigned count, std::int64_t (*period)(std::int64_t)) {
    std::optional<std::int64_t> last;
    for (Entry& e : all) {
      if (count == 0) return;
      if (e.parsed.kind == BackupKind::safety) continue;
      const std::int64_t p = period(e.parsed.time);
      if (last && *last == p) continue;
      last = p;
      e.keep = true;
      --count;
    }
  };
  // One backup may serve as the newest of its day, its week and its month at once; it then uses up
  // one from each of the three counts.
  keep_newest_per(policy.daily, day_of);
  keep_newest_per(policy.weekly, week_of);
  keep_newest_per(policy.monthly, month_of);
  std::vector<std::string> out;
  for (const Entry& e : all)
    if (!e.keep) out.push_back(e.name);
  return out;
}

bool backup_due(std::optional<std::int64_t> newest, std::int64_t now, std::chrono::seconds interval) {
  // An interval of zero or less turns scheduled backups off, even when there is no backup yet.
  if (interval.count() <= 0) return false;
  if (!newest) return true;
  // A newest backup from the future means the clock was set back. Waiting for the clock to catch
  // up could leave a long time without any backup.
  if (*newest > now) return true;
  // Due from the exact second on: with an interval of 3600 and the newest at 1000, it is due at
  // 4600 and not at 4599.
  return now - *newest >= interval.count();
}

// A configured folder wins, and a relative one is taken from the installation's root, not from the
// current directory. The default has a level named by the installation's key, so that
// installations sharing data_base can be told apart.
Path backup_folder(const Path& install_root, const BackupSettings& settings, const Path& data_base) {
  if (settings.dir) return settings.dir->is_absolute() ? *settings.dir : install_root / *settings.dir;
  return data_base / "Kestavion" / "backups" / installation_key(install_root);
}

// Moves only files whose names parse as backups. Each ends up in moved, with its new path, or in
// left, with its old one; nothing in the new folder is overwritten. Where there is nothing to
// move, the new folder is not created.
BackupMove move_old_backups(const Path& old_folder, const Path& folder) {
  BackupMove result;
  std::error_code ec;
  if (old_folder.lexically_normal() == folder.lexically_normal()) return result;
  // is_directory follows links, so a link to a folder needs the second test: its contents are not
  // moved.
  if (!fs::is_directory(old_folder, ec) || fs::is_symlink(old_folder, ec)) return result;
  std::vector<std::string> ours;
  for (const auto& n : names_in(old_folder))
    if (parse_backup_name(n)) ours.push_back(n);
  if (!ours.empty() && !fs::exists(folder, ec)) {
    fs::create_directories(folder.parent_path(), ec);
    (void)platform::ensure_private_dir(folder);
  }
  for (const auto& n : ours) {
    const Path from = old_folder / n, to = folder / n;
    auto r = platform::rename_no_replace(from, to);
    if (r) {
      result.moved.push_back(to);
      continue;
    }
    // The name is taken in the new folder, and the two files may differ, so the old one stays
    // where it is.
    if (r.error() == platform::RenameError::target_exists) {
      result.left.push_back(from);
      continue;
    }
    // Another file system: a private copy under a temporary name, made
    // durable, given its name without replacing, and only then the original
    // removed.
    const Path partial = folder / partial_file_name(platform::current_pid(), random_tag());
    bool copied = false;
    if (auto in = platform::read_file(from)) {
      if (auto out = platform::OutputFile::create_new(partial)) {
        // The order counts: all bytes written, then synced, then closed. Any step that fails
        // leaves copied false, and the original stays.
        copied = out->write_all(*in) && out->sync() && out->close();
      }
    }
    if (copied && platform::rename_no_replace(partial, to)) {
      // Syncs the folder before the original goes, so that after a power cut the new name is there
      // and not just the removal.
      platform::sync_directory(folder);
      fs::remove(from, ec);
      result.moved.push_back(to);
    } else {
      fs::remove(partial, ec);
      result.left.push_back(from);
    }
  }
  if (!result.moved.empty()) platform::sync_directory(folder);
  fs::remove(old_folder, ec);  // only when empty
  return result;
}

// --- command lines ---------------------------------------------------------------------

std::vector<std::string> list_databases_command(std::uint16_t port) {
  // The clients accept --no-defaults only as the first argument. The address is given in numbers
  // because on Unix "localhost" would make them use the socket and pass over the port. -N leaves
  // out the column heading and -B the table frame, which gives the one name per line that
  // user_databases reads.
  return {"--no-defaults", "--user=root", "--host=127.0.0.1", "--port=" + std::to_string(port),
          "-N", "-B", "-e", std::string(kListDatabasesQuery)};
}

std::vector<std::string> user_databases(std::string_view output) {
  std::vector<std::string> out;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    // The server's own schemas are matched without regard to case, but a name that is kept goes
    // out spelled as the server gave it, since the dump tool has to find it.
    const std::string lower = ascii_lower(line);
    if (lower == "information_schema" || lower == "performance_schema" || lower == "mysql" || lower == "sys")
      continue;
    out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> dump_command(std::uint16_t port, const std::vector<std::string>& databases) {
  // --single-transaction reads transactional tables from one snapshot without locking them for the
  // length of the dump. --add-drop-database makes the dump replace each database when it is
  // loaded, which put_back_databases relies on.
  std::vector<std::string> args{"--no-defaults",      "--user=root",  "--host=127.0.0.1",
                                "--port=" + std::to_string(port),     "--single-transaction",
                                "--routines",         "--triggers",   "--events",
                                "--hex-blob",         "--add-drop-database",
                                "--max-allowed-packet=64M",           "--databases"};
  // The names must come last: after --databases the tool takes each further plain argument as a
  // database.
  args.insert(args.end(), databases.begin(), databases.end());
  return args;
}

std::vector<std::string> load_command(std::uint16_t port) {
  // --local-infile=0 keeps statements in the loaded text from reading files on this machine
  // through the client. The last argument is the database the client starts in; it has to exist or
  // the connection fails.
  return {"--no-defaults", "--local-infile=0", "--user=root", "--host=127.0.0.1", "--port=" + std::to_string(port),
          "--max-allowed-packet=64M", std::string(kSchemaDatabase)};
}

std::pair<std::string, std::string> dump_tool_names() {
  // The platform's program suffix, as the other tools carry it.
  const std::string x = mariadb_tool_names(ToolKind::client).first.substr(std::string_view("mariadb").size());
  return {"mariadb-dump" + x, "mysqldump" + x};
}

std::optional<Path> find_dump_tool(const Path& install_root) {
  const auto [first, fallback] = dump_tool_names();
  for (const auto& name : {first, fallback}) {
    const Path p = layout::mariadb_bin(install_root) / name;
    std::error_code ec;
    // A name that is missing or cannot be examined passes on to the fallback. Links count as
    // present, since symlink_status looks at the link itself.
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec) return p;
  }
  return std::nullopt;
}

// --- making a backup --------------------------------------------------------------------

std::vector<Path> list_backups(const Path& folder) {
  std::vector<Path> out;
  for (const auto& n : good_backups_newest_first(names_in(folder))) out.push_back(folder / n);
  return out;
}

Path prepare_backup_folder(const Path& install_root, const BackupSettings& settings) {
  const Path folder = backup_folder(install_root, settings, local_data_home());
  // With a configured folder nothing is moved: only the default place has an older location to
  // move from.
  if (settings.dir) return folder;
  const Path old = backup_folder(install_root, settings, local_data_base());
  const BackupMove m = move_old_backups(old, folder);
  if (!m.moved.empty())
    append_server_log(install_root, "[backup] moved " + std::to_string(m.moved.size()) + " backup(s) from " +
                                        old.string() + " to " + folder.string());
  if (!m.left.empty())
    append_server_warning(install_root, "[backup] WARNING: " + std::to_string(m.left.size()) +
                                            " backup(s) stay in " + old.string() + ": their names are taken in " +
                                            folder.string() + " or they could not be moved");
  return folder;
}

std::vector<Path> apply_retention(const Path& folder, const RetentionPolicy& policy, std::int64_t now) {
  std::vector<Path> deleted;
  for (const auto& n : backups_to_delete(names_in(folder), now, policy)) {
    std::error_code ec;
    // remove gives false for a file already gone as well as for one it could not delete, so the
    // result lists just what this call deleted. A file that stays is considered again next time.
    if (fs::remove(folder / n, ec)) deleted.push_back(folder / n);
  }
  return deleted;
}

void remove_stale_partials(const Path& folder) {
  const std::uint32_t self = platform::current_pid();
  for (const auto& n : names_in(folder)) {
    auto pid = parse_partial_file_name(n);
    // Partials of this process are spared, for another backup in it may be writing one. So are
    // those of any process number still in use.
    if (!pid || *pid == self || platform::pid_alive(*pid)) continue;
    std::error_code ec;
    fs::remove(folder / n, ec);
  }
}

// Runs in an order that leaves old backups alone until the new one is complete: find the tools,
// list the databases, dump into a partial file, check, sync, rename, and only then prune. After
// the partial exists, each way out with a failure goes through discard_partial.
std::expected<BackupDone, BackupFailure> make_backup(const BackupJob& job, std::stop_token stop) {
  const auto dump_tool = find_dump_tool(job.install_root);
  if (!dump_tool) return std::unexpected(BackupFailure{BackupError::no_dump_tool, {}});
  const auto client = find_mariadb_tool(job.install_root, ToolKind::client);
  if (!client) return std::unexpected(BackupFailure{BackupError::no_client, {}});

  std::error_code ec;
  if (!fs::exists(job.folder, ec)) {
    // A folder of our own making: for its owner only, like the files in it.
    fs::create_directories(job.folder.parent_path(), ec);
    (void)platform::ensure_private_dir(job.folder);
  }
  // The results of the attempts to create the folder are ignored above because this test decides.
  if (!fs::is_directory(job.folder, ec))
    return std::unexpected(BackupFailure{BackupError::folder_unusable, ec ? ec.message() : std::string()});
  remove_stale_partials(job.folder);

  // The listing below runs without a way to stop it, so the request is looked at before it starts;
  // during the dump the exchange polls it.
  if (stop.stop_requested()) return std::unexpected(BackupFailure{BackupError::stopped, {}});
  auto listed = platform::run(*client, list_databases_command(job.port), tool_options(job.password, false));
  if (!listed) return std::unexpected(BackupFailure{BackupError::list_failed, listed.error()});
  if (listed->exit_code != 0)
    return std::unexpected(BackupFailure{BackupError::list_failed, first_line(listed->err)});
  const std::vector<std::string> databases = user_databases(listed->out);
  // Without a name after --databases the dump tool would only fail with its usage text.
  if (databases.empty()) return std::unexpected(BackupFailure{BackupError::nothing_to_dump, {}});

  // Made in the backup folder itself, so that the final rename stays within one file system.
  const Path partial = job.folder / partial_file_name(platform::current_pid(), random_tag());
  auto file = platform::OutputFile::create_new(partial);
  if (!file) return std::unexpected(BackupFailure{BackupError::folder_unusable, file.error()});
  // Closes before it removes, because Windows does not normally delete a file that is still open.
  auto discard_partial = [&] {
    (void)file->close();
    std::error_code rec;
    fs::remove(partial, rec);
  };

  auto child = platform::spawn(*dump_tool, dump_command(job.port, databases), tool_options(job.password, job.low_priority));
  if (!child) {
    discard_partial();
    return std::unexpected(BackupFailure{BackupError::dump_failed, child.error()});
  }

  // The check sees the plain text of the dump and the writer compresses the same piece into the
  // file. The dump is never held in memory as a whole.
  DumpTextCheck check;
  GzipWriter gz([&](std::string_view bytes) { return file->write_all(bytes); });
  std::string write_error;
  std::string tool_errors;
  platform::PipeExchange x;
  x.on_stdout = [&](std::string_view piece) {
    check.feed(piece);
    if (auto w = gz.write(piece); !w) {
      // Keeps the reason here, because the exchange itself only reports that the sink refused.
      write_error = w.error();
      return false;
    }
    return true;
  };
  x.on_stderr = [&](std::string_view piece) {
    // Keeps the first 4096 bytes: with 4000 held, a piece of 200 adds 96. Later pieces are still
    // read and dropped, since a tool whose error pipe fills up would block and the dump would
    // hang.
    if (tool_errors.size() < kErrorKeep) tool_errors.append(piece.substr(0, kErrorKeep - tool_errors.size()));
    return true;
  };
  x.stop_requested = [&] { return stop.stop_requested(); };
  const platform::ExchangeEnd end = platform::exchange_with_child(*child, x);

  // The tool may still be running here, so it is ended before its output file is thrown away.
  if (end != platform::ExchangeEnd::outputs_ended) {
    (void)end_child(*child);
    discard_partial();
    if (end == platform::ExchangeEnd::stop_requested) return std::unexpected(BackupFailure{BackupError::stopped, {}});
    if (end == platform::ExchangeEnd::sink_refused)
      return std::unexpected(BackupFailure{BackupError::write_failed, write_error});
    return std::unexpected(BackupFailure{BackupError::dump_failed, "reading the dump failed"});
  }
  auto code = child->wait();
  // Exit status 0 is not enough: the dump's text must also have reached its completion line, which
  // shows that no part of its end is lost.
  if (!code || *code != 0 || !check.completed()) {
    discard_partial();
    std::string why = !code ? code.error() : *code != 0 ? status_text(*code) : "the dump ended without its completion line";
    // Adds the tool's own words to the reason, as in "exit status 2: " followed by its error line.
    if (const std::string e = first_line(tool_errors); !e.empty()) why += ": " + e;
    return std::unexpected(BackupFailure{BackupError::dump_failed, why});
  }
  // finish writes the end of the gzip stream, so it has to come before the sync; the sync in turn
  // needs the file open. The rename waits for all three, or a power cut could leave a final name
  // on incomplete data.
  if (auto r = gz.finish(); !r) {
    discard_partial();
    return std::unexpected(BackupFailure{BackupError::write_failed, r.error()});
  }
  if (auto r = file->sync(); !r) {
    discard_partial();
    return std::unexpected(BackupFailure{BackupError::write_failed, r.error()});
  }
  if (auto r = file->close(); !r) {
    discard_partial();
    return std::unexpected(BackupFailure{BackupError::write_failed, r.error()});
  }

  // Named after the time it was finished; a name taken (two backups within
  // one second) moves on to the next second.
  // Never dated before a backup already there, so that the newest is the
  // last one made (two kinds may share a second).
  std::int64_t now = job.clock ? job.clock() : unix_seconds_now();
  // The names come in no order, but now only grows, so one pass will do. With now at 1000 and
  // backups at 1000 and 1030 the result is 1031, whichever is seen first. A backup dated 120
  // seconds or more ahead is passed over, so one badly wrong date does not pull new backups along
  // with it.
  for (const auto& n : names_in(job.folder))
    if (auto t = parse_backup_file_name(n); t && *t >= now && *t - now < 120) now = *t + 1;
  BackupDone done;
  // A taken name can still turn up, for instance when another process finishes a backup at the
  // same moment. The rename then fails without replacing it and the next second is tried. Any
  // other error would come again, so it ends the loop.
  for (std::int64_t k = 0; k < 120 && done.file.empty(); ++k) {
    const Path target = job.folder / backup_file_name(now + k, job.kind);
    auto r = platform::rename_no_replace(partial, target);
    if (r) done.file = target;
    else if (r.error() != platform::RenameError::target_exists) break;
  }
  if (done.file.empty()) {
    discard_partial();
    return std::unexpected(BackupFailure{BackupError::write_failed, "the backup could not be given its name"});
  }
  // The file's data was synced earlier; this makes its new name last as well.
  platform::sync_directory(job.folder);
  done.dump_bytes = check.bytes();
  done.file_bytes = gz.compressed_bytes();
  done.databases = databases;
  // Comes after every way to fail, so a backup that did not succeed deletes no older one.
  if (job.prune) done.pruned = apply_retention(job.folder, job.retention, now);
  return done;
}

// --- loading a dump -------------------------------------------------------------------------

std::expected<void, LoadFailure> load_dump(const LoadJob& job, std::stop_token stop) {
  const auto client = find_mariadb_tool(job.install_root, ToolKind::client);
  if (!client) return std::unexpected(LoadFailure{LoadError::no_client, {}, {}});
  auto reader = DumpReader::open(job.file);
  // Opened before the client is started, so an unreadable file leaves no process to clean up.
  if (!reader) return std::unexpected(LoadFailure{LoadError::bad_file, {}, DumpFileProblem::unreadable});

  platform::LaunchOptions o;
  o.env_add = password_env(job.password);
  o.stdin_from = platform::StdinFrom::pipe;
  o.stdout_to = platform::OutputTo::null_device;
  o.stderr_to = platform::OutputTo::capture;
  auto child = platform::spawn(*client, load_command(job.port), o);
  if (!child) return std::unexpected(LoadFailure{LoadError::launch_failed, child.error(), {}});

  bool sandbox_sent = false;
  // Tells a failed read of the file from a failed exchange, as both end the exchange early.
  bool read_failed = false;
  std::string tool_errors;
  platform::PipeExchange x;
  x.next_input = [&](std::string_view& piece) {
    // kSandboxLine is sent once, ahead of the dump's first byte, so that it is in effect for
    // everything in the file. It must stay the first piece.
    if (!sandbox_sent) {
      sandbox_sent = true;
      piece = kSandboxLine;
      return true;
    }
    auto next = reader->next();
    if (!next) {
      // Breaks the exchange off instead of ending the input in the normal way: the client would
      // otherwise take the shortened text for the whole dump and exit with success.
      read_failed = true;
      return false;
    }
    piece = *next;
    // Both numbers count bytes of the file and not of the unpacked text, so their ratio is the
    // share done.
    if (job.progress) job.progress(reader->file_bytes_read(), reader->file_size());
    return true;
  };
  x.on_stderr = [&](std::string_view piece) {
    if (tool_errors.size() < kErrorKeep) tool_errors.append(piece.substr(0, kErrorKeep - tool_errors.size()));
    return true;
  };
  x.stop_requested = [&] { return stop.stop_requested(); };
  const platform::ExchangeEnd end = platform::exchange_with_child(*child, x);
  if (end != platform::ExchangeEnd::outputs_ended) {
    (void)end_child(*child);
    // A stop request is reported as such; only after it does the cause of the break matter.
    if (end == platform::ExchangeEnd::stop_requested) return std::unexpected(LoadFailure{LoadError::stopped, {}, {}});
    if (read_failed) return std::unexpected(LoadFailure{LoadError::read_failed, {}, {}});
    return std::unexpected(LoadFailure{LoadError::load_failed, "the exchange with the client failed", {}});
  }
  auto code = child->wait();
  // Without --force the client stops at the first statement that fails and exits with a non-zero
  // status. The statements before it have taken effect, so a failure here can leave the databases
  // half loaded.
  if (!code || *code != 0) {
    std::string why = !code ? code.error() : status_text(*code);
    if (const std::string e = first_line(tool_errors); !e.empty()) why += ": " + e;
    return std::unexpected(LoadFailure{LoadError::load_failed, why, {}});
  }
  // A load without errors can still come from a dump that lacks the expected tables. The test
  // opens a new connection and goes by the client's exit status.
  if (!job.check_schema) return {};
  platform::LaunchOptions q;
  q.env_add = password_env(job.password);
  q.stdout_to = platform::OutputTo::null_device;
  q.stderr_to = platform::OutputTo::capture;
  auto test = platform::run(*client, schema_test_command(job.port), q);
  if (!test || test->exit_code != 0)
    return std::unexpected(LoadFailure{LoadError::not_readable, test ? first_line(test->err) : test.error(), {}});
  return {};
}

std::string drop_database_sql(std::string_view name) {
  std::string quoted;
  for (char c : name) {
    // Inside backquotes a backquote is written twice: the name a`b becomes `a``b`. Without this
    // the name would end early and its rest be read as SQL.
    if (c == '`') quoted += '`';
    quoted += c;
  }
  return "DROP DATABASE `" + quoted + "`";
}

// Brings the server back to what the backup holds. If the backup has shop and the server now has
// shop and extra, extra is dropped here, while shop is replaced by the DROP DATABASE in the dump.
// The first failure ends it, and the backup is then not loaded.
std::expected<void, LoadFailure> put_back_databases(const BackupJob& job, const Path& backup,
                                                    const std::vector<std::string>& databases) {
  const auto client = find_mariadb_tool(job.install_root, ToolKind::client);
  if (!client) return std::unexpected(LoadFailure{LoadError::no_client, {}, {}});
  auto listed = platform::run(*client, list_databases_command(job.port), tool_options(job.password, false));
  if (!listed || listed->exit_code != 0)
    return std::unexpected(
        LoadFailure{LoadError::load_failed, listed ? first_line(listed->err) : listed.error(), {}});
  // What the failed load made and the backup does not hold goes first; what
  // the backup holds it drops and makes again itself.
  for (const auto& db : user_databases(listed->out)) {
    if (std::find(databases.begin(), databases.end(), db) != databases.end()) continue;
    platform::LaunchOptions o = tool_options(job.password, false);
    o.stdin_from = platform::StdinFrom::bytes;
    o.stdin_bytes = drop_database_sql(db) + ";\n";
    auto dropped = platform::run(*client, load_command(job.port), o);
    if (!dropped || dropped->exit_code != 0)
      return std::unexpected(
          LoadFailure{LoadError::load_failed, dropped ? first_line(dropped->err) : dropped.error(), {}});
  }
  // The last field leaves out the schema test, because the databases may have lacked that schema
  // before the restore too, and putting them back is then still a success.
  LoadJob load{job.install_root, job.port, job.password, backup, {}, false};
  // No stop token is handed on: a request that stopped the restore must not also cut short the way
  // back.
  return load_dump(load);
}

// Works in steps that can each be given up: check the file, take a safety backup, load. Until the
// load begins the databases are untouched. From then on a failure, a stop request included, puts
// the safety backup back, and RestoreFailure records how far it got.
std::expected<RestoreDone, RestoreFailure> restore_backup(const BackupJob& safety, const Path& file,
                                                          const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                                          std::stop_token stop) {
  RestoreFailure failure;
  if (auto checked = check_dump_file(file); !checked) {
    failure.refused = checked.error();
    return std::unexpected(failure);
  }
  BackupJob first = safety;
  first.kind = BackupKind::safety;
  // Pruning now could delete the very file that is about to be restored, when it is an old one in
  // the same folder.
  first.prune = false;
  first.low_priority = false;
  auto made = make_backup(first, stop);
  if (!made) {
    failure.safety = made.error();
    return std::unexpected(failure);
  }
  // Recorded before the load, so that each later failure can say where the former state is kept.
  failure.safety_file = made->file;
  LoadJob load{safety.install_root, safety.port, safety.password, file, progress, true};
  if (auto loaded = load_dump(load, stop); !loaded) {
    failure.load = loaded.error();
    // Uses the list of databases from the safety backup, so whatever the failed load added beyond
    // it is dropped.
    auto back = put_back_databases(safety, made->file, made->databases);
    failure.put_back = back.has_value();
    if (!back) failure.put_back_failure = back.error();
    return std::unexpected(failure);
  }
  // Only a restore that succeeded prunes, and only if the caller asked for it; after a failure all
  // backups stay.
  if (safety.prune) (void)apply_retention(safety.folder, safety.retention, safety.clock ? safety.clock() : unix_seconds_now());
  return RestoreDone{made->file};
}

// --- texts -----------------------------------------------------------------------------------

namespace backupmsg {

std::string human_size(std::uint64_t bytes) { return size_text(bytes); }

std::string describe(const BackupFailure& f) {
  std::string s;
  switch (f.error) {
    case BackupError::no_dump_tool: s = "no mariadb-dump or mysqldump in mariadb/bin"; break;
    case BackupError::no_client: s = "no mariadb or mysql client in mariadb/bin"; break;
    case BackupError::folder_unusable: s = "the backup folder cannot be written"; break;
    case BackupError::list_failed: s = "the list of databases could not be read"; break;
    case BackupError::nothing_to_dump: s = "there is no database to back up"; break;
    case BackupError::dump_failed: s = "the dump failed"; break;
    case BackupError::write_failed: s = "the backup file could not be written"; break;
    case BackupError::stopped: s = "stopped"; break;
  }
  // The detail is often empty, for example after a stop or with a missing tool, and the brackets
  // are then left out.
  if (!f.detail.empty()) s += " (" + f.detail + ")";
  return s;
}

std::string describe(const LoadFailure& f) {
  std::string s;
  switch (f.error) {
    case LoadError::bad_file: s = f.file_problem ? kv::describe(*f.file_problem) : "the file cannot be used"; break;
    case LoadError::no_client: s = "no mariadb or mysql client in mariadb/bin"; break;
    case LoadError::launch_failed: s = "the client could not be started"; break;
    case LoadError::load_failed: s = "loading stopped on an error"; break;
    case LoadError::read_failed: s = "the file could not be read to its end"; break;
    case LoadError::not_readable: s = "after loading, ospos.ospos_people cannot be read"; break;
    case LoadError::stopped: s = "stopped"; break;
  }
  if (!f.detail.empty()) s += " (" + f.detail + ")";
  return s;
}

// Follows the steps of restore_backup. A refused file or a failed safety backup came before any
// change, so the text may say that nothing was changed. After that the load failed, and the text
// depends on whether the databases could be put back; in both cases it names the safety file.
std::string describe(const RestoreFailure& f) {
  if (f.refused) return "refused: " + kv::describe(*f.refused) + "; nothing was changed";
  if (f.safety && f.safety->error == BackupError::stopped)
    return "stopped while the safety backup was taken; nothing was changed";
  if (f.safety) return "the safety backup failed: " + describe(*f.safety) + "; nothing was changed";
  std::string s = f.load ? describe(*f.load) : std::string("restore failed");
  if (!f.safety_file) return s;
  if (f.put_back) return s + "; the databases were put back as they were from " + f.safety_file->string();
  s += "; putting the databases back failed too";
  if (f.put_back_failure) s += " (" + describe(*f.put_back_failure) + ")";
  return s + ": the databases as they were before are in " + f.safety_file->string();
}

std::string written(const BackupDone& done) {
  return "[backup] written " + done.file.string() + " (" + human_size(done.file_bytes) + ")";
}

std::string failed(const BackupFailure& f) {
  return "[backup] WARNING: backup failed: " + describe(f) + "; retried at the next interval";
}

}  // namespace backupmsg

}  // namespace kv
