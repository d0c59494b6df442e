/*
 * Builds a private Install root for one test and drives the server program inside it. The
 * constructor runs the make-demo-root script, optionally copies in a ready-made database, then
 * writes the port memos and the database password, all before anything is started. Tests then
 * launch the program and observe it through its log, the process list and SQL; sql() finds the
 * server through the same port memo. Processes are tied to a root by its path, which is also how
 * the destructor finds what to kill.
 */
#include "demo_root.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/ports.h"
#include "platform/system.h"

namespace kv::test {

using namespace std::chrono_literals;

// A SIGTERM that arrives before the program has installed its handler would end it by the default
// action, so callers wait here first. The mask is read at least once, even with a limit of zero.
bool wait_until_it_takes_stop_requests(std::uint32_t pid, std::chrono::seconds limit) {
  const auto end = platform::mono_now() + limit;
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    // "SigCgt:" lists the caught signals as a hexadecimal mask.
    std::istringstream in(read_text(status));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("SigCgt:")) continue;
      // substr(7) drops the label, and stoull skips the tab that follows it.
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      // Signal n is bit n - 1 of the mask, so SIGTERM, 15, is bit 14 or 0x4000.
      if (caught & (1ull << (15 - 1))) return true;  // SIGTERM
    }
    if (platform::mono_now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

DemoRoot::DemoRoot(DemoOptions o) : dir_(o.folder) {
  std::vector<std::string> args{dir_.path().string(), "--server-binary", KV_SERVER_BINARY};
  if (o.bundle) {
    args.push_back("--bundle");
    args.push_back(KV_PACKER);
  }
  platform::LaunchOptions lo;
  lo.stdout_to = platform::OutputTo::capture;
  lo.stderr_to = platform::OutputTo::capture;
  auto r = platform::run(std::string(KV_SOURCE_DIR) + "/scripts/make-demo-root", args, lo);
  // Records the failure without leaving the constructor; ASSERT macros cannot be used in one.
  if (!r || r->exit_code != 0) ADD_FAILURE() << "make-demo-root failed: " << (r ? r->err : r.error());
  if (o.warm_database) {
    // Each root gets its own copy, so a test may change the data freely. No overwrite option is
    // given, so copy throws if a file already exists in the target.
    std::filesystem::copy(template_data_dir(), dir_.path() / "mariadb/data",
                          std::filesystem::copy_options::recursive);
  }
  // Ports the system hands out at random: parallel tests would otherwise all
  // scan upward from 49152 and race for the same ports.
  write_text(dir_.path() / ".kestavion_port_db", std::to_string(free_port()));
  write_text(dir_.path() / ".kestavion_port_php", std::to_string(free_port()));
  // The template's password; a bundle key written by make-demo-root stays.
  platform::append_file(dir_.path() / "kestavion.conf", std::string("\ndb_root_password = ") + kTemplatePassword + "\n");
}

// The body runs before dir_ is destroyed, so the kills are sent while the root's path is still
// known.
DemoRoot::~DemoRoot() {
  for (const auto& p : own_processes()) platform::kill_pid(p.pid);
}

// Pass the log's earlier size as `from` to ignore matches from a previous run. The whole log is
// read again on each poll.
bool DemoRoot::wait_for_log(const std::string& needle, std::chrono::seconds limit, std::size_t from) const {
  const auto end = platform::mono_now() + limit;
  while (platform::mono_now() < end) {
    const std::string l = log();
    if (l.size() > from && l.find(needle, from) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

namespace {
platform::LaunchOptions program_options(const std::filesystem::path& root) {
  platform::LaunchOptions lo;
  // Per-user folders (decrypted code, OPcache files) of this root alone, so
  // parallel tests never share or delete each other's.
  lo.env_add = {{"KESTAVION_HEADLESS", "1"},
                {"KESTAVION_DISABLE_LAN", "1"},
                {"KESTAVION_ENABLE_LAN", "0"},
                {"LOCALAPPDATA", (root / "user-data").string()}};
  // Run from elsewhere: the program finds its Install root by itself.
  lo.working_dir = root.parent_path();
  return lo;
}
}  // namespace

// Returns while the program is still running, and the caller owns the handle. Output is not
// captured here, so follow progress with wait_for_log().
platform::Process DemoRoot::start(const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& env) const {
  auto lo = program_options(dir_.path());
  lo.env_add.insert(lo.env_add.end(), env.begin(), env.end());
  auto p = platform::spawn(dir_.path() / "kestavion-server", args, lo);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return std::move(*p);
}

platform::RunResult DemoRoot::run_to_end(const std::vector<std::string>& args) const {
  return run_to_end(dir_.path() / "kestavion-server", args);
}

platform::RunResult DemoRoot::run_to_end(const std::filesystem::path& program,
                                         const std::vector<std::string>& args) const {
  auto lo = program_options(dir_.path());
  lo.stdout_to = platform::OutputTo::capture;
  lo.stderr_to = platform::OutputTo::capture;
  auto r = platform::run(program, args, lo);
  EXPECT_TRUE(r);
  // If the program could not be run, the test is marked failed and the caller gets a default
  // result.
  return r ? *r : platform::RunResult{};
}

std::vector<platform::ProcessInfo> DemoRoot::own_processes() const {
  std::vector<platform::ProcessInfo> out;
  const std::string root = dir_.path().string();
  for (auto& p : platform::list_processes()) {
    // The destructor kills whatever is returned, so the test process itself must never be listed.
    if (p.pid == platform::current_pid()) continue;
    bool mine = p.exe.string().starts_with(root);
    // Also catches programs that live outside the root but were given a path in it, such as a
    // shell running one of its scripts.
    for (const auto& a : p.args) mine = mine || a.find(root) != std::string::npos;
    if (mine) out.push_back(std::move(p));
  }
  return out;
}

// Problems come back as text: "no port", "error: ..." or the launch error. An empty result
// therefore means the statement succeeded and printed nothing.
std::string DemoRoot::sql(const std::string& statement) const {
  auto memo = platform::read_file(port_memo_path(path(), "db"));
  const auto port = memo ? parse_port_memo(*memo) : std::nullopt;
  if (!port) return "no port";
  platform::LaunchOptions o;
  o.stdout_to = platform::OutputTo::capture;
  o.stderr_to = platform::OutputTo::capture;
  // The environment keeps the password off the command line, where the process list would show it.
  o.env_add = {{"MYSQL_PWD", kTemplatePassword}};
  // --no-defaults only works as the first option. -N and -B leave bare tab-separated rows, so a
  // count of zero reads "0\n".
  auto r = platform::run("/usr/bin/mariadb",
                         {"--no-defaults", "--user=root", "--host=127.0.0.1", "--port=" + std::to_string(*port), "-N",
                          "-B", "-e", statement},
                         o);
  return r ? (r->exit_code == 0 ? r->out : "error: " + r->err) : r.error();
}

}  // namespace kv::test
