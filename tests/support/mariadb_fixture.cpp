/*
 * Builds one provisioned MariaDB data directory, keeps it for later test runs and copies it into
 * throw-away Install roots. template_data_dir() returns the finished directory or has
 * build_template() make it in a private work folder, then renames it into place;
 * DbRoot::use_template() copies from there. Servers are recognised by their --datadir argument,
 * which is how a DbRoot cleans up at its end. For tests without a real client, write_fake_tool()
 * generates shell scripts that give scripted answers and log their calls.
 */
#include "support/mariadb_fixture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "platform/net.h"
#include "platform/os.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "platform/system.h"

namespace kv::test {

namespace fs = std::filesystem;

namespace {

const fs::path kServer = "/usr/sbin/mariadbd";
const fs::path kClient = "/usr/bin/mariadb";
const fs::path kAdmin = "/usr/bin/mariadb-admin";
const fs::path kInstaller = "/usr/bin/mariadb-install-db";
const fs::path kDump = "/usr/bin/mariadb-dump";

// The process id separates test programs running at the same time, and the random number separates
// calls within one program.
std::string random_tag() {
  std::random_device rd;
  return std::to_string(platform::current_pid()) + "-" + std::to_string(rd());
}

// The password travels in MYSQL_PWD, so it does not show up in the tool's argument list. Both
// outputs are captured for error messages and results.
platform::LaunchOptions quiet_with_password(const std::string& password) {
  platform::LaunchOptions o;
  o.stdout_to = platform::OutputTo::capture;
  o.stderr_to = platform::OutputTo::capture;
  o.env_add = {{"MYSQL_PWD", password}};
  return o;
}

// Inside single quotes the shell treats everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Builds a provisioned data directory in `work`/data by hand: the installer,
// a no-grant server on a socket only, the password statements, a clean stop.
std::expected<fs::path, std::string> build_template(const fs::path& work) {
  const fs::path data = work / "data";
  platform::LaunchOptions io;
  io.working_dir = work;
  io.stdout_to = platform::OutputTo::capture;
  io.stderr_to = platform::OutputTo::capture;
  // A temporary folder of its own: installers and servers sharing /tmp delete
  // each other's temporary tables.
  const fs::path tmp = work / "tmp";
  fs::create_directories(tmp);
  auto inst = platform::run(kInstaller,
                            {"--no-defaults", "--skip-test-db", "--auth-root-socket-user=root",
                             "--tmpdir=" + tmp.string(), "--datadir=" + data.string()},
                            io);
  // inst->err holds the installer's own error output when it ran and failed; inst.error() is used
  // when it could not be run at all.
  if (!inst || inst->exit_code != 0) return std::unexpected("installer failed: " + (inst ? inst->err : inst.error()));

  // The socket gets a short path under the system's temporary folder, because Unix socket paths
  // are limited to roughly 100 bytes and a build tree can be deeper than that. Access is limited
  // to the owner, as this server checks no passwords.
  const fs::path sock_dir = fs::temp_directory_path() / ("kvdb-sock-" + random_tag());
  fs::create_directory(sock_dir);
  fs::permissions(sock_dir, fs::perms::owner_all, fs::perm_options::replace);
  const std::string sock = (sock_dir / "t.sock").string();
  std::vector<std::string> args{"--no-defaults", "--socket=" + sock, "--tmpdir=" + tmp.string()};
  // mariadbd refuses to run as root unless the user is named explicitly.
  if (platform::is_root_user()) args.push_back("--user=root");
  for (const char* a : {"--skip-grant-tables", "--skip-networking", "--skip-log-bin", "--performance-schema=OFF"})
    args.emplace_back(a);
  args.push_back("--datadir=" + data.string());
  platform::LaunchOptions so;
  auto server = platform::spawn(kServer, args, so);
  if (!server) return std::unexpected("server: " + server.error());

  const std::vector<std::string> via_socket{"--no-defaults", "--protocol=socket", "--socket=" + sock, "--user=root"};
  bool up = false;
  // Polls with a trivial query, as a started process does not yet mean an open socket. The pauses
  // alone allow 300 times 100 ms, or 30 seconds.
  for (int i = 0; i < 300 && !up; ++i) {
    auto args_q = via_socket;
    args_q.insert(args_q.end(), {"-e", "SELECT 1"});
    auto r = platform::run(kClient, args_q, quiet_with_password(""));
    up = r && r->exit_code == 0;
    if (!up) platform::sleep_for(std::chrono::milliseconds(100));
  }
  std::string error;
  if (up) {
    const std::string pw = std::string("'") + kTemplatePassword + "'";
    auto o = quiet_with_password("");
    o.stdin_from = platform::StdinFrom::bytes;
    o.stdin_bytes = "FLUSH PRIVILEGES; ALTER USER 'root'@'localhost' IDENTIFIED BY " + pw +
                    "; CREATE USER 'root'@'127.0.0.1' IDENTIFIED BY " + pw +
                    "; GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;"
                    " CREATE DATABASE IF NOT EXISTS ospos CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;"
                    " FLUSH PRIVILEGES;\n";
    auto sql = platform::run(kClient, via_socket, o);
    if (!sql || sql->exit_code != 0) error = "SQL failed: " + (sql ? sql->err : sql.error());
    auto stop_args = via_socket;
    stop_args.push_back("shutdown");
    (void)platform::run(kAdmin, stop_args, quiet_with_password(kTemplatePassword));
  } else {
    error = "template server did not come up";
  }
  auto ended = server->wait_for(std::chrono::seconds(30));
  // Covers both a failed wait and a server still running after 30 seconds. An earlier error is
  // kept, since it is nearer the cause.
  if (!ended || !*ended) {
    (void)server->kill();
    if (error.empty()) error = "template server did not stop";
  }
  (void)server->wait();
  std::error_code ec;
  fs::remove_all(sock_dir, ec);
  // The marker below is written last, after a successful setup and stop. template_data_dir()
  // accepts a directory by this file alone, so it must not appear on a partial build.
  if (!error.empty()) return std::unexpected(error);
  (void)platform::write_file(data / ".kestavion_pw_ok", "ok");
  return data;
}

}  // namespace

bool debian_mariadb_present() {
  // A Windows test program cannot start Linux programs, even where Wine
  // shows them (Z:\usr\sbin).
  if (platform::this_os() == platform::OsFamily::windows) return false;
  for (const auto& p : {kServer, kClient, kAdmin, kInstaller})
    if (!fs::exists(p)) return false;
  return true;
}

fs::path template_data_dir() {
  // Serialises threads of this program; other programs are handled by the rename further down.
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  // Per user: a data directory belongs to the user whose server wrote it.
  const std::string user = "mariadb-uid" + std::to_string(platform::effective_user_id());
  std::error_code ec;
  fs::path base = fs::path(KV_BINARY_DIR) / "test-fixtures" / user;
  // create_directories also returns false when the folder already exists, so ec decides whether it
  // really failed. In that case the template goes under the temporary folder.
  if (!fs::create_directories(base, ec) && ec) base = fs::temp_directory_path() / ("kv-test-fixtures-" + user);
  const fs::path final_dir = base / "provisioned-1";
  if (fs::exists(final_dir / ".kestavion_pw_ok", ec)) return final_dir;
  // Test programs may build it at the same moment: each builds its own copy
  // and the first to rename it into place wins.
  const fs::path work = base / ("build-" + random_tag());
  fs::create_directories(work);
  auto built = build_template(work);
  // Renaming onto a directory that already has content fails, so a later builder's error stays in
  // ec and its copy is removed with work. Work lies under base, which keeps the rename within one
  // folder tree.
  if (built) fs::rename(*built, final_dir, ec);
  fs::remove_all(work, ec);
  // ADD_FAILURE marks the test as failed but does not stop it, so the path is returned even when
  // nothing was built.
  if (!built) ADD_FAILURE() << "could not build the MariaDB template: " << built.error();
  return final_dir;
}

// Compares whole arguments with the normalised path: /a/b/../c is searched as --datadir=/a/c. A
// server started with a relative or differently spelled path is not matched. The break counts a
// process once, and the count covers matches whether or not the kill succeeded.
int kill_servers_on(const fs::path& data_dir) {
  const std::string want = "--datadir=" + data_dir.lexically_normal().string();
  int n = 0;
  for (const auto& p : platform::list_processes()) {
    for (const auto& a : p.args)
      if (a == want) {
        (void)platform::kill_pid(p.pid);
        ++n;
        break;
      }
  }
  return n;
}

// The socket's folder doubles as the temporary folder, so it must exist beforehand. datadir_arg is
// passed on unchanged, which lets a test try relative spellings.
std::expected<platform::Process, std::string> spawn_plain_server(const std::string& datadir_arg, std::uint16_t port,
                                                                 const fs::path& socket,
                                                                 const std::optional<fs::path>& basedir) {
  std::vector<std::string> args{"--no-defaults", "--socket=" + socket.string(),
                                "--tmpdir=" + socket.parent_path().string()};
  if (platform::is_root_user()) args.push_back("--user=root");
  for (const char* a : {"--skip-log-bin", "--performance-schema=OFF", "--bind-address=127.0.0.1", "--skip-name-resolve"})
    args.emplace_back(a);
  args.push_back("--port=" + std::to_string(port));
  if (basedir) args.push_back("--basedir=" + basedir->string());
  args.push_back("--datadir=" + datadir_arg);
  platform::LaunchOptions o;
  return platform::spawn(kServer, args, o);
}

// Returns 0 when no port could be had; the DbRoot constructor then writes no port memo.
std::uint16_t free_port() {
  auto p = platform::probe_listen_loopback(0);
  return p ? *p : 0;
}

DbRoot::DbRoot(const std::string& password, Tools tools) : dir_("kvdb") {
  const fs::path bin = path() / "mariadb" / "bin";
  fs::create_directories(bin);
  fs::create_directories(path() / "tmp");
  if (tools != Tools::none) {
    fs::create_symlink(kServer, bin / "mariadbd");
    fs::create_symlink(kInstaller, bin / "mariadb-install-db");
  }
  if (tools == Tools::all) {
    fs::create_symlink(kClient, bin / "mariadb");
    fs::create_symlink(kAdmin, bin / "mariadb-admin");
    fs::create_symlink(kDump, bin / "mariadb-dump");
  }
  set_password(password);
  // Parallel tests would otherwise all begin their port scan at 49152.
  if (std::uint16_t port = free_port()) write_text(path() / ".kestavion_port_db", std::to_string(port));
}

// Runs before dir_ is destroyed, so the servers are killed while their folder still exists.
DbRoot::~DbRoot() { kill_servers_on(data_dir()); }

fs::path DbRoot::data_dir() const { return path() / "mariadb" / "data"; }
fs::path DbRoot::log_file() const { return path() / "tmp" / "kestavion_server.log"; }
std::string DbRoot::log_text() const { return read_text(log_file()); }

// The old data directory is removed first so that no file of it mixes with the template. No server
// may be running on it at this point.
void DbRoot::use_template() {
  const fs::path src = template_data_dir();
  fs::remove_all(data_dir());
  fs::copy(src, data_dir(), fs::copy_options::recursive);
}

void DbRoot::set_password(const std::string& password) {
  write_text(path() / "kestavion.conf", "db_root_password = " + password + "\n");
}

// Uses Debian's client directly, so it works for roots made with fewer tools. -N and -B drop the
// column names and the table frame: SELECT 1 gives a line holding just 1.
std::expected<std::string, std::string> DbRoot::query(std::uint16_t port, const std::string& sql,
                                                      const std::string& password) const {
  auto r = platform::run(kClient,
                         {"--no-defaults", "--user=root", "--host=127.0.0.1", "--port=" + std::to_string(port), "-N",
                          "-B", "-e", sql},
                         quiet_with_password(password));
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return std::unexpected(r->err);
  return r->out;
}

void write_fake_tool(const fs::path& install_root, const std::string& name, const std::vector<FakeAnswer>& answers) {
  const fs::path bin = install_root / "mariadb" / "bin";
  fs::create_directories(bin);
  std::string s =
      "#!/bin/sh\n"
      "d=$(dirname \"$0\"); b=$(basename \"$0\")\n"
      "n=$(cat \"$d/$b.count\" 2>/dev/null || echo 0); n=$((n+1)); echo \"$n\" > \"$d/$b.count\"\n"
      "echo \"$*\" >> \"$d/$b.calls\"\n"
      "if [ -n \"${MYSQL_PWD+x}\" ]; then printf '%s\\n' \"$MYSQL_PWD\" >> \"$d/$b.pwd\"; fi\n"
      "case $n in\n";
  // The last answer becomes the catch-all branch. With two answers the branches are 1) and *), so
  // calls two, three and later all get the second answer.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const bool last = i + 1 == answers.size();
    s += last ? "*)" : std::to_string(i + 1) + ")";
    s += " printf '%s\\n' " + shell_quote(answers[i].stderr_text) + " >&2; exit " +
         std::to_string(answers[i].exit_code) + ";;\n";
  }
  s += "esac\n";
  const fs::path script = bin / name;
  // In a DbRoot this name may be a link to Debian's program. Removing the link first keeps the
  // write from going through it to the real file.
  fs::remove(script);
  write_text(script, s);
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Splits at newlines and keeps a last line that lacks one. An argument containing a newline would
// show up as two entries.
std::vector<std::string> fake_tool_calls(const fs::path& install_root, const std::string& name) {
  std::vector<std::string> lines;
  const std::string text = read_text(install_root / "mariadb" / "bin" / (name + ".calls"));
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Counts without overlap: aa occurs twice in aaaa. The needle must not be empty, or the search
// position would not advance.
int count_of(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
    ++n;
  return n;
}

}  // namespace kv::test
