/*
 * Finds the database and PHP processes that belong to one installation, ends them and removes the
 * files they leave behind. The stale-process functions first gather the installation's known
 * paths, match each running process against them, kill the matches and wait a bounded time for
 * them to go. The shutdown functions work instead on the child handles in a ServerRecord. Paths
 * are compared as normalised keys, both as given and with links resolved, because a process may
 * report either spelling.
 */
#include "database/process_cleanup.h"

#include <algorithm>
#include <system_error>

#include "database/mariadb_commands.h"
#include "database/mariadb_stop.h"
#include "foundation/child_processes.h"
#include "foundation/ports_file.h"
#include "foundation/runtime_env.h"
#include "platform/private_dir.h"
#include "platform/system.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

Path normal(const Path& p) {
  Path n = p.lexically_normal();
  // Drops a trailing separator, which lexically_normal keeps: "/srv/data/" and "/srv/data" become
  // equal. A bare root has no relative part and stays as it is.
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// How a path reads when compared: lexically normal; on Windows with one kind
// of separator and ASCII letters in lower case.
std::string path_key(const Path& p, platform::OsFamily os) {
  // On Windows "C:/Data/" and "c:\data" both give "c:\data"; elsewhere the case of letters counts.
  std::string s = normal(p).string();
  if (os == platform::OsFamily::windows)
    for (auto& c : s) {
      if (c == '/') c = '\\';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  return s;
}

bool contains(const std::vector<Path>& list, const Path& p, platform::OsFamily os = platform::this_os()) {
  const std::string n = path_key(p, os);
  return std::any_of(list.begin(), list.end(), [&](const Path& q) { return path_key(q, os) == n; });
}

bool same_name(std::string_view a, std::string_view b, platform::OsFamily os) {
  if (os != platform::OsFamily::windows) return a == b;
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

std::string program_name(const Path& p) {
  std::string name = p.filename().string();
  // Linux adds this suffix to a running program's path once its file has been removed or replaced.
  // Without the cut, a server left from before an update would not be recognised.
  constexpr std::string_view deleted = " (deleted)";
  if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  return name;
}

void push_unique(std::vector<Path>& list, const Path& p) {
  if (!p.empty() && !contains(list, p)) list.push_back(normal(p));
}

}  // namespace

// Gives a path in any case: the system's final path, else the canonical form, which allows parts
// that do not exist, else `p` unchanged.
Path resolved(const Path& p) {
  if (auto final = platform::final_path(p)) return *final;
  std::error_code ec;
  Path r = fs::weakly_canonical(p, ec);
  return ec ? p : r;
}

bool is_pid_file_name(std::string_view name) { return name.size() >= 4 && name.ends_with(".pid"); }

std::optional<std::uint32_t> parse_pid_file(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // 4294967295, the largest 32-bit number, has ten digits, so the cap loses no valid id and keeps
  // the sum below far from overflowing 64 bits.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still exceed 32 bits: "4294967296" is refused here, before the cast would turn
  // it into 0.
  if (v == 0 || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Either the program path or the first argument is enough, so a server is still found when only
// one of them carries its name.
bool is_mariadb_server(const platform::ProcessInfo& p, platform::OsFamily os) {
  const auto [first, fallback] = mariadb_tool_names(ToolKind::server, os);
  auto named = [&](const Path& path) {
    const std::string n = program_name(path);
    return same_name(n, first, os) || same_name(n, fallback, os);
  };
  return named(p.exe) || (!p.args.empty() && named(path_from_utf8(p.args.front())));
}

// Reads both "--datadir=/x" and "--datadir /x"; when the option is repeated, the last one counts.
// args[0] is the program and is skipped.
std::optional<std::string> datadir_argument(const std::vector<std::string>& args) {
  std::optional<std::string> found;
  constexpr std::string_view opt = "--datadir";
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.starts_with(opt) && a.size() > opt.size() && a[opt.size()] == '=')
      found = std::string(a.substr(opt.size() + 1));
    else if (a == opt && i + 1 < args.size())
      found = args[++i];
  }
  return found;
}

// The evidence is tried in order: the program's path, the first argument, the data folder, and
// last the process id from a pid file. Only a process named like the server gets this far, so a
// recorded id that now belongs to some other program is not matched.
bool belongs_to_installation(const platform::ProcessInfo& p, const InstallationServers& ours,
                             const std::function<Path(const Path&)>& resolve, platform::OsFamily os) {
  if (!is_mariadb_server(p, os)) return false;
  if (p.exe.is_absolute() && contains(ours.programs, p.exe.parent_path() / program_name(p.exe), os)) return true;
  // The program's folder under another spelling (a short name, a mapped
  // drive for a network path): its folder resolved as ours is.
  if (resolve && p.exe.is_absolute() &&
      contains(ours.programs, resolve(p.exe.parent_path()) / program_name(p.exe), os))
    return true;
  if (!p.args.empty() && path_from_utf8(p.args.front()).is_absolute() &&
      contains(ours.programs, path_from_utf8(p.args.front()), os))
    return true;
  // An absolute data folder settles the question, and the pid files are not consulted after it. A
  // stale id reused by another installation's server thus does not make that server ours. A
  // relative folder says nothing certain and falls through.
  if (auto dir = datadir_argument(p.args)) {
    const Path d = path_from_utf8(*dir);
    if (d.is_absolute()) {
      if (contains(ours.data_dirs, d, os)) return true;
      if (resolve && contains(ours.data_dirs, resolve(d), os)) return true;
      return false;  // another installation's server
    }
  }
  return std::find(ours.pid_file_pids.begin(), ours.pid_file_pids.end(), p.pid) != ours.pid_file_pids.end();
}

InstallationServers installation_servers(const Path& install_root) {
  InstallationServers s;
  const auto [first, fallback] = mariadb_tool_names(ToolKind::server);
  std::error_code ec;
  // Made absolute because belongs_to_installation compares absolute paths only.
  const Path bin = fs::absolute(layout::mariadb_bin(install_root), ec).lexically_normal();
  for (const auto& name : {first, fallback}) {
    push_unique(s.programs, bin / name);
    // The folder resolved, the program itself not: a link to a shared
    // program elsewhere must not make every user of that program ours.
    push_unique(s.programs, resolved(bin) / name);
  }
  const Path data = full_data_dir(install_root);
  push_unique(s.data_dirs, data);
  push_unique(s.data_dirs, resolved(data));
  // A data folder that cannot be opened sets `ec`, which ends the loop at once and leaves the list
  // of ids empty.
  for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_pid_file_name(it->path().filename().string())) continue;
    if (auto text = platform::read_file(it->path()))
      if (auto pid = parse_pid_file(*text)) s.pid_file_pids.push_back(*pid);
  }
  return s;
}

std::size_t kill_stale_mariadb(const Path& install_root, const CleanupOptions& options) {
  // Must come before the pid files are removed further down, since their contents are part of the
  // evidence.
  const InstallationServers ours = installation_servers(install_root);
  const std::uint32_t self = platform::current_pid();
  std::vector<std::uint32_t> ended;
  for (const auto& p : platform::list_processes()) {
    if (p.pid == self || !belongs_to_installation(p, ours, resolved)) continue;
    // Only processes that kill_pid reports as ended are waited for and counted.
    if (platform::kill_pid(p.pid)) ended.push_back(p.pid);
  }
  // Wait until none of them is a running server any more. A killed child of
  // this process stays a zombie until collected; it no longer counts.
  if (!ended.empty()) {
    const auto start = platform::mono_now();
    for (;;) {
      bool any = false;
      // An id counts as still running only while it also names a server, so one reused by another
      // kind of program does not prolong the wait.
      for (const auto& p : platform::list_processes())
        if (std::find(ended.begin(), ended.end(), p.pid) != ended.end() && is_mariadb_server(p) &&
            platform::pid_alive(p.pid))
          any = true;
      if (!any || platform::mono_now() - start >= options.gone_wait) break;
      platform::sleep_for(options.poll);
    }
  }
  std::error_code ec;
  const Path data = layout::data_dir(install_root);
  // The names are collected first and removed afterwards, so the folder does not change under the
  // iterator. This happens even when no process was killed.
  std::vector<Path> pid_files;
  for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec))
    if (is_pid_file_name(it->path().filename().string())) pid_files.push_back(it->path());
  for (const auto& f : pid_files) fs::remove(f, ec);
  return ended.size();
}

bool is_php_program(const platform::ProcessInfo& p, platform::OsFamily os) {
  // The whole name is compared, so a program called "php-fpm" does not match.
  const std::string php = "php" + std::string(platform::executable_suffix(os));
  return same_name(program_name(p.exe), php, os) ||
         (!p.args.empty() && same_name(program_name(path_from_utf8(p.args.front())), php, os));
}

// Unlike datadir_argument, the first "-t" counts. The loop stops one short of the end, so a final
// "-t" without a value gives nullopt.
std::optional<std::string> docroot_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "-t") return args[i + 1];
  return std::nullopt;
}

// A PHP program from elsewhere still belongs to the installation when it serves one of its
// document roots. No pid files are used here, so without a matching path the answer is false.
bool php_belongs_to_installation(const platform::ProcessInfo& p, const InstallationPhp& ours,
                                 const std::function<Path(const Path&)>& resolve, platform::OsFamily os) {
  if (!is_php_program(p, os)) return false;
  auto in = [&](const std::vector<Path>& list, const Path& x) {
    return contains(list, x, os) || (resolve && contains(list, resolve(x), os));
  };
  if (p.exe.is_absolute() && contains(ours.programs, p.exe, os)) return true;
  if (!p.args.empty()) {
    const Path first = path_from_utf8(p.args.front());
    if (first.is_absolute() && in(ours.programs, first)) return true;
  }
  if (auto root = docroot_argument(p.args)) {
    const Path docroot = path_from_utf8(*root);
    if (docroot.is_absolute()) return in(ours.document_roots, docroot.lexically_normal());
  }
  return false;
}

InstallationPhp installation_php(const Path& install_root, const std::vector<Path>& extra_document_roots) {
  InstallationPhp s;
  std::error_code ec;
  const Path program = fs::absolute(layout::php_program(install_root), ec).lexically_normal();
  push_unique(s.programs, program);
  // Only the folder is resolved, for the same reason as with the database programs: a linked PHP
  // shared by others must not count as ours.
  push_unique(s.programs, resolved(program.parent_path()) / program.filename());
  const Path docroot = fs::absolute(layout::app_index(install_root).parent_path(), ec).lexically_normal();
  push_unique(s.document_roots, docroot);
  push_unique(s.document_roots, resolved(docroot));
  for (const auto& d : extra_document_roots) {
    push_unique(s.document_roots, fs::absolute(d, ec).lexically_normal());
    push_unique(s.document_roots, resolved(d));
  }
  return s;
}

std::size_t kill_stale_php(const Path& install_root, const std::vector<Path>& extra_document_roots,
                           const CleanupOptions& options) {
  const InstallationPhp ours = installation_php(install_root, extra_document_roots);
  const std::uint32_t self = platform::current_pid();
  std::vector<std::uint32_t> ended;
  for (const auto& p : platform::list_processes()) {
    if (p.pid == self || !php_belongs_to_installation(p, ours, resolved)) continue;
    if (platform::kill_pid(p.pid)) ended.push_back(p.pid);
  }
  const auto start = platform::mono_now();
  while (!ended.empty() && platform::mono_now() - start < options.gone_wait) {
    // Checked before sleeping, so the wait ends without a further pause once the last process has
    // gone.
    std::erase_if(ended, [](std::uint32_t pid) { return !platform::pid_alive(pid); });
    if (!ended.empty()) platform::sleep_for(options.poll);
  }
  return ended.size();
}

ShutdownOutcome shutdown_services(ServerRecord& record, const Installation& inst, const ShutdownOptions& options) {
  ShutdownOutcome out;
  if (record.db_child) {
    // `db_exit_wait` is the time the server gets to end by itself after being asked. The outcome
    // keeps whether it did so, along with its exit code.
    const MariadbStop db = stop_mariadb(inst, record.db_port, *record.db_child, options.db_exit_wait);
    out.asked_db = db.asked;
    out.db_ended_on_its_own = db.end.ended_on_its_own;
    out.db_exit_code = db.end.exit_code;
  }
  if (record.php_child) (void)end_child(*record.php_child);
  std::error_code ec;
  (void)remove_unique_socket_dirs(full_data_dir(record.install_root));
  // The files go only after both children have been dealt with, so that neither loses its folders
  // while it is being stopped.
  remove_ports_file(record.install_root);
  const Path app_data = app_data_dir(record.install_root);
  if (fs::exists(app_data, ec)) fs::remove_all(app_data, ec);
  record.php_child.reset();
  record.db_child.reset();
  return out;
}

// Leaves the database child and its socket folders alone. A second call finds no PHP child and
// merely repeats the removals.
void stop_php_service(ServerRecord& record) {
  if (record.php_child) (void)end_child(*record.php_child);
  record.php_child.reset();
  remove_ports_file(record.install_root);
  std::error_code ec;
  const Path app_data = app_data_dir(record.install_root);
  if (fs::exists(app_data, ec)) fs::remove_all(app_data, ec);
}

std::size_t remove_unique_socket_dirs(const Path& data_dir) {
  const std::uint32_t uid = platform::effective_user_id();
  std::size_t removed = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(Path("/tmp"), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The name is matched against this user and this data folder, which leaves other
    // installations' socket folders in place.
    if (!is_unique_socket_dir_name(it->path().filename().string(), uid, data_dir)) continue;
    // Only a folder of ours that nobody else can enter: nothing in it can be
    // a link planted by someone else.
    const auto facts = platform::entry_facts(it->path());
    // Any permission for group or others rules the folder out: mode 0700 passes, while 0750 leaves
    // 050 and is skipped.
    if (!facts || facts->link || !facts->folder || facts->owner != uid || (facts->mode & 077) != 0) continue;
    // A separate error code, because the loop stops on `ec`; one folder that cannot be removed
    // must not end the search.
    std::error_code rm;
    // On failure remove_all returns the largest unsigned value, which is also above 0, so the
    // error code has to be tested as well.
    if (fs::remove_all(it->path(), rm) > 0 && !rm) ++removed;
  }
  return removed;
}

}  // namespace kv
