// The whole Windows program: kestavion-server.exe on an Install root whose
// MariaDB programs and PHP are Windows doubles (tool_double.cpp). It must
// provision and start both, reach "Ready at", write the Ports file, and on a
// termination request (Ctrl-C in its console, or the end of the session)
// stop both services and remove the Ports file.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "foundation/firewall.h"
#include "foundation/install_layout.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An Install root of doubles, in a folder whose name has blanks and a
// character outside ASCII (by default; `folder` and `profile` name the test's
// folder and the per-user folder in it, as UTF-8).
class WinRoot {
 public:
  explicit WinRoot(const std::string& folder = "kv win program \xC3\xA9", const std::string& profile = "LocalAppData")
      : dir_(folder), profile_(profile) {
    const fs::path bin = layout::mariadb_bin(root());
    fs::create_directories(bin);
    fs::create_directories(root() / "php");
    for (const char* name : {"mariadbd.exe", "mariadb.exe", "mariadb-admin.exe", "mariadb-install-db.exe"})
      fs::copy_file(KV_TOOL_DOUBLE, bin / name);
    fs::copy_file(KV_TOOL_DOUBLE, root() / "php" / "php.exe");
    fs::copy_file(KV_SERVER_EXE, exe());
    test::write_text(root() / "app/public/index.php", "<?php echo 'ok';\n");
    test::write_text(root() / "data/m_core.dat", "CREATE TABLE ospos_people (id INT);\n");
    // Ports the system just handed out, remembered: programs started at the
    // same time would otherwise all scan upward from 49152 and race.
    for (const char* memo : {".kestavion_port_db", ".kestavion_port_php"})
      test::write_text(root() / memo, std::to_string(*platform::probe_listen_loopback(0)));
    fs::create_directories(local_app_data());
  }
  ~WinRoot() {
    // Nothing of this root may outlive the test, whatever failed.
    std::error_code ec;
    const std::string root_text = fs::weakly_canonical(root(), ec).string();
    for (const auto& p : platform::list_processes())
      if (fs::weakly_canonical(p.exe, ec).string().starts_with(root_text)) (void)platform::kill_pid(p.pid);
  }
  fs::path folder() const { return dir_.path(); }
  fs::path root() const { return dir_.path() / "Kestavion Server"; }
  fs::path exe() const { return root() / "kestavion-server.exe"; }
  fs::path local_app_data() const { return dir_.path() / path_from_utf8(profile_); }
  fs::path output() const { return dir_.path() / "console.txt"; }
  std::string double_log() const { return slurp(root() / "kv_double.log"); }

 private:
  test::TempDir dir_;
  std::string profile_;
};

// How the program shows itself: headless, or with windows through a named
// browser, or through the browser it finds itself.
enum class Windows { none, named_browser, found_browser };

// The program, started the way a user starts it from a console window: in a
// console of its own, its output going to a file.
class Program {
 public:
  // `browser`: the windows, shown through that browser; none when empty.
  explicit Program(const WinRoot& r, const fs::path& browser = {})
      : Program(r, browser.empty() ? Windows::none : Windows::named_browser, browser) {}
  // `lan`: LAN exposure on (the default of an installation) instead of off.
  Program(const WinRoot& r, Windows windows, const fs::path& browser = {}, bool lan = false) {
    // The program gets its output file and nothing else of this process (not
    // the pipes the test runner reads).
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
      ::SetHandleInformation(::GetStdHandle(which), HANDLE_FLAG_INHERIT, 0);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    out_ = ::CreateFileW(r.output().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lan) {
      platform::env_unset("KESTAVION_DISABLE_LAN");
      platform::env_set("KESTAVION_ENABLE_LAN", "1");
    } else {
      platform::env_unset("KESTAVION_ENABLE_LAN");
      platform::env_set("KESTAVION_DISABLE_LAN", "1");
    }
    platform::env_unset("KESTAVION_BROWSER");
    if (windows == Windows::none) {
      platform::env_set("KESTAVION_HEADLESS", "1");
    } else {
      platform::env_unset("KESTAVION_HEADLESS");
      if (windows == Windows::named_browser) platform::env_set("KESTAVION_BROWSER", browser.string());
    }
    platform::env_set("LOCALAPPDATA", r.local_app_data().string());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = out_;
    si.hStdError = out_;
    std::wstring cmd = L"\"" + r.exe().wstring() + L"\"";
    ok_ = ::CreateProcessW(r.exe().c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                           nullptr, &si, &pi_) != 0;
  }
  ~Program() {
    if (ok_) {
      if (::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(pi_.hProcess, 9);
      ::CloseHandle(pi_.hProcess);
      ::CloseHandle(pi_.hThread);
    }
    if (out_ != INVALID_HANDLE_VALUE) ::CloseHandle(out_);
  }
  bool started() const { return ok_; }
  DWORD pid() const { return pi_.dwProcessId; }
  std::optional<DWORD> wait(std::chrono::milliseconds limit) {
    if (::WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

  // Ctrl-C in the program's console, as a user would press it: this process
  // joins that console for a moment, ignoring the event itself.
  bool press_ctrl_c() {
    ::FreeConsole();
    if (!::AttachConsole(pi_.dwProcessId)) return false;
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    const bool sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    std::this_thread::sleep_for(200ms);
    ::FreeConsole();
    return sent;
  }

  // The end of the session, as the system announces it to a process's
  // top-level windows.
  bool end_session() {
    struct Find {
      DWORD pid;
      HWND found = nullptr;
    } find{pi_.dwProcessId};
    for (int i = 0; i < 100 && find.found == nullptr; ++i) {
      ::EnumWindows(
          [](HWND w, LPARAM p) -> BOOL {
            auto* f = reinterpret_cast<Find*>(p);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(w, &owner);
            if (owner == f->pid) f->found = w;
            return f->found == nullptr;
          },
          reinterpret_cast<LPARAM>(&find));
      if (find.found == nullptr) std::this_thread::sleep_for(50ms);
    }
    if (find.found == nullptr) return false;
    DWORD_PTR answer = 0;
    ::SendMessageTimeoutW(find.found, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
    return answer == TRUE && ::PostMessageW(find.found, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  }

 private:
  HANDLE out_ = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION pi_{};
  bool ok_ = false;
};

// The address of "Ready at http://127.0.0.1:PORT" once the program printed it.
std::optional<std::uint16_t> wait_for_ready(const WinRoot& r, Program& p, std::chrono::seconds limit) {
  const std::regex ready("Ready at http://127\\.0\\.0\\.1:([0-9]+)");
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::smatch m;
    const std::string text = slurp(r.output());
    if (std::regex_search(text, m, ready)) return static_cast<std::uint16_t>(std::stoi(m[1]));
    if (p.wait(0ms)) return std::nullopt;  // ended before it was ready
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

struct Ports {
  int php = 0, db = 0;
  std::uint32_t pid = 0;
};
std::optional<Ports> read_ports(const fs::path& file) {
  const std::string t = slurp(file);
  std::smatch m;
  const std::regex re(R"(\{\n  "php_port": (\d+),\n  "db_port": (\d+),\n  "pid": (\d+)\n\}\n)");
  if (!std::regex_match(t, m, re)) return std::nullopt;
  return Ports{std::stoi(m[1]), std::stoi(m[2]), static_cast<std::uint32_t>(std::stoul(m[3]))};
}

// The doubles of this root that run now, by program name.
std::vector<std::pair<std::string, std::uint32_t>> running_doubles(const WinRoot& r) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  std::error_code ec;
  const fs::path root = fs::canonical(r.root(), ec);
  for (const auto& p : platform::list_processes()) {
    const fs::path exe = fs::weakly_canonical(p.exe, ec);
    const std::string name = p.exe.filename().string();
    if ((name == "mariadbd.exe" || name == "php.exe") && exe.string().starts_with(root.string()) &&
        platform::pid_alive(p.pid))
      out.emplace_back(name, p.pid);
  }
  return out;
}

bool http_ok(std::uint16_t port) {
  auto s = platform::TcpStream::connect({platform::Ipv4::loopback(), port}, 2s);
  if (!s || !s->send_all("GET /health/ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return false;
  s->set_recv_timeout(5s);
  char buf[256];
  auto n = s->recv_some(buf, sizeof buf);
  return n && std::string(buf, *n).starts_with("HTTP/1.1 200");
}

std::string utf8_of(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// A netsh double of the test's own (tool_double.cpp), with no rule yet.
fs::path netsh_double(const WinRoot& r) {
  const fs::path netsh = r.folder() / "netsh" / "netsh.exe";
  fs::create_directories(netsh.parent_path());
  fs::copy_file(KV_TOOL_DOUBLE, netsh, fs::copy_options::overwrite_existing);
  return netsh;
}

// The setup's step "Allow other tills on this network" and the
// uninstaller's undoing, through the program's commands and a netsh as
// strict as netsh's documented syntax: one inbound rule on private networks
// for the installation's PHP and for each of its two programs, by their
// full paths (blanks and a character outside ASCII in them); a second run
// leaves the same rules; a refusal says so and changes nothing; removing
// takes them all, and again finds nothing.
TEST(WinFirewallStep, AllowAgainRefusedDisallowAndAgain) {
  WinRoot r;
  fs::copy_file(KV_SERVER_EXE, r.root() / "kestavion.exe");
  const fs::path netsh = netsh_double(r);
  platform::env_set("KESTAVION_NETSH", utf8_of(netsh));
  struct Unset {
    ~Unset() { platform::env_unset("KESTAVION_NETSH"); }
  } unset_netsh;
  auto run = [&](const char* option, bool refuse = false) {
    platform::LaunchOptions o;
    o.stdout_to = platform::OutputTo::capture;
    o.stderr_to = platform::OutputTo::capture;
    if (refuse) o.env_add.emplace_back("KV_NETSH_DOUBLE_REFUSE", "1");
    auto res = platform::run(r.exe(), {option}, o);
    EXPECT_TRUE(res) << (res ? "" : res.error());
    return res ? *res : platform::RunResult{99, "", ""};
  };
  const fs::path rules_file = netsh.parent_path() / "netsh-rules.txt";
  auto rules = [&] {
    std::vector<std::string> lines;
    std::istringstream in(slurp(rules_file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const std::string name = firewall_rule_name(r.root());

  auto added = run("--allow-other-tills");
  EXPECT_EQ(added.exit_code, 0u) << added.out << added.err << slurp(netsh.parent_path() / "netsh-calls.txt");
  EXPECT_NE(added.out.find("3 firewall rules \"" + name + "\""), std::string::npos) << added.out;
  auto first = rules();
  ASSERT_EQ(first.size(), 3u) << slurp(rules_file);
  const std::string folder = utf8_of(fs::absolute(r.root()));
  std::vector<std::string> programs;
  for (const auto& line : first) {
    EXPECT_TRUE(line.starts_with(name + "\tin\tallow\t")) << line;
    EXPECT_TRUE(line.ends_with("\tyes\tprivate")) << line;
    programs.push_back(line.substr(line.find("allow\t") + 6, line.find("\tyes\t") - line.find("allow\t") - 6));
  }
  EXPECT_EQ(programs, (std::vector<std::string>{folder + "\\php\\php.exe", folder + "\\kestavion-server.exe",
                                                folder + "\\kestavion.exe"}));
  EXPECT_TRUE(other_tills_allowed(r.root()));

  auto again = run("--allow-other-tills");
  EXPECT_EQ(again.exit_code, 0u) << again.out << again.err;
  EXPECT_NE(again.out.find("in place of the earlier ones"), std::string::npos) << again.out;
  EXPECT_EQ(rules(), first);

  auto refused = run("--disallow-other-tills", true);
  EXPECT_EQ(refused.exit_code, platform::is_elevated() ? 1u : 4u) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("requires elevation (Run as administrator)"), std::string::npos) << refused.err;
  EXPECT_EQ(rules(), first);

  auto removed = run("--disallow-other-tills");
  EXPECT_EQ(removed.exit_code, 0u) << removed.out << removed.err;
  EXPECT_NE(removed.out.find("were removed"), std::string::npos) << removed.out;
  EXPECT_TRUE(rules().empty());
  auto none = run("--disallow-other-tills");
  EXPECT_EQ(none.exit_code, 0u) << none.out << none.err;
  EXPECT_NE(none.out.find("nothing to remove"), std::string::npos) << none.out;
  // Every call kept to netsh's documented keywords (the double refuses any other).
  const std::string calls = slurp(netsh.parent_path() / "netsh-calls.txt");
  EXPECT_NE(calls.find("netsh [advfirewall] [firewall] [add] [rule] [name=" + name + "] [dir=in] [action=allow] "
                       "[program=" + folder + "\\php\\php.exe] [enable=yes] [profile=private]"),
            std::string::npos)
      << calls;
}

enum class StopBy { ctrl_c, session_end, stop_command };
const char* name_of(StopBy by) {
  return by == StopBy::ctrl_c ? "CtrlC" : by == StopBy::session_end ? "SessionEnd" : "StopCommand";
}
void PrintTo(StopBy by, std::ostream* os) { *os << name_of(by); }

class WinProgram : public ::testing::TestWithParam<StopBy> {};

TEST_P(WinProgram, ProvisionsStartsAndStopsBothServices) {
  WinRoot r;
  if (GetParam() == StopBy::session_end) {
    // This run follows a first start that was cut short while the installer
    // ran: a half-made data folder of ours, which the installer refuses.
    fs::create_directories(layout::data_dir(r.root()) / "mysql");
    test::write_text(layout::data_dir(r.root()) / "ibdata1", "x");
    test::write_text(layout::install_pending_marker(r.root()), "");
  }
  // The Ctrl-C run has LAN exposure on, as an installation has by default,
  // with no firewall rule of the setup's step: it must stay on this machine
  // (no firewall prompt, nothing announced) and say which step other tills
  // need. The netsh it asks is the strict double, which knows no rule (Wine's
  // own netsh answers every command with success and no word), so nothing
  // ever reaches a real network.
  const bool lan = GetParam() == StopBy::ctrl_c;
  if (lan) platform::env_set("KESTAVION_NETSH", utf8_of(netsh_double(r)));
  struct Unset {
    ~Unset() { platform::env_unset("KESTAVION_NETSH"); }
  } unset_netsh;
  Program p(r, Windows::none, {}, lan);
  ASSERT_TRUE(p.started());
  const auto port = wait_for_ready(r, p, 120s);
  ASSERT_TRUE(port) << slurp(r.output()) << "\n--- doubles:\n" << r.double_log();

  // The Ports file names both services and this program.
  const auto ports = read_ports(layout::ports_file(r.root()));
  ASSERT_TRUE(ports) << slurp(layout::ports_file(r.root()));
  EXPECT_EQ(ports->php, *port);
  EXPECT_EQ(ports->pid, p.pid());
  EXPECT_TRUE(http_ok(*port));
  const auto doubles = running_doubles(r);
  ASSERT_EQ(doubles.size(), 2u);

  // First run: the data directory was made, a password generated and set
  // over TCP through the client (the SQL on its input, never on its command
  // line), and the schema imported.
  const std::string log = r.double_log();
  const std::string datadir = "[--datadir=" + fs::absolute(layout::data_dir(r.root())).lexically_normal().string() + "]";
  // The installer got its one documented argument: the Windows installer
  // (and its double) stops at an option it does not know.
  EXPECT_NE(log.find("mariadb-install-db.exe " + datadir + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("mariadbd.exe [--no-defaults] [--tmpdir="), std::string::npos) << log;
  EXPECT_NE(log.find("[--skip-grant-tables]"), std::string::npos) << log;
  EXPECT_NE(log.find("mariadb.exe [--no-defaults] [--host=127.0.0.1] [--user=root] [--port=" +
                     std::to_string(ports->db) + "] <FLUSH PRIVILEGES; ALTER USER 'root'@'localhost' IDENTIFIED BY '"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("--password"), std::string::npos) << log;
  // The server's messages reached its error log: "--log-error" comes after
  // "--console", where it wins.
  const std::string server_errors = slurp(layout::data_dir(r.root()) / "mariadb.err");
  EXPECT_NE(server_errors.find("ready for connections. port: " + std::to_string(ports->db)), std::string::npos)
      << server_errors << "\n--- doubles:\n" << log;
  const std::string conf = slurp(layout::settings_file(r.root()));
  EXPECT_NE(conf.find("db_root_password = "), std::string::npos) << conf;
  EXPECT_TRUE(fs::exists(layout::password_marker(r.root())));
  EXPECT_TRUE(fs::exists(layout::schema_marker(r.root())));
  EXPECT_FALSE(fs::exists(layout::install_pending_marker(r.root())));
  if (lan) {
    const std::string server_log = slurp(layout::server_log(r.root()));
    EXPECT_NE(server_log.find(std::string(kOtherTillsNeedFirewallStep)), std::string::npos) << server_log;
    EXPECT_NE(server_log.find("[discovery] disabled for local-only startup"), std::string::npos) << server_log;
    EXPECT_NE(slurp(r.output()).find("Allow other tills on this network"), std::string::npos) << slurp(r.output());
    EXPECT_NE(log.find("php.exe"), std::string::npos) << log;
    EXPECT_EQ(log.find("[0.0.0.0:"), std::string::npos) << log;
  }
  EXPECT_FALSE(fs::exists(layout::data_dir(r.root()) / "ibdata1"));
  EXPECT_EQ(log.find("is not empty"), std::string::npos) << log;

  if (GetParam() == StopBy::ctrl_c) {
    ASSERT_TRUE(p.press_ctrl_c());
  } else if (GetParam() == StopBy::session_end) {
    ASSERT_TRUE(p.end_session());
  } else {
    // Another program of the user asks through the installation's named
    // event, and returns once the first one has stopped.
    platform::LaunchOptions lo;
    lo.stdout_to = platform::OutputTo::capture;
    lo.stderr_to = platform::OutputTo::capture;
    const auto stop = platform::run(r.exe(), {"--stop"}, lo);
    ASSERT_TRUE(stop) << stop.error();
    EXPECT_EQ(stop->exit_code, 0u) << stop->out << stop->err;
    EXPECT_NE(stop->out.find("Kestavion has stopped."), std::string::npos) << stop->out << stop->err;
    EXPECT_TRUE(p.wait(5s)) << "the program still runs after --stop returned";
  }
  const auto code = p.wait(60s);
  ASSERT_TRUE(code) << slurp(r.output());
  EXPECT_EQ(*code, 0u) << slurp(r.output());
  EXPECT_NE(slurp(r.output()).find("Stopping..."), std::string::npos);
  EXPECT_FALSE(fs::exists(layout::ports_file(r.root())));
  for (const auto& [name, pid] : doubles) EXPECT_FALSE(platform::pid_alive(pid)) << name;
  // MariaDB was asked to shut down with the password first.
  EXPECT_NE(r.double_log().find("mariadb-admin.exe [--no-defaults] [--user=root] [--host=127.0.0.1] [--port=" +
                                std::to_string(ports->db) + "] [shutdown]"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stops, WinProgram, ::testing::Values(StopBy::ctrl_c, StopBy::session_end, StopBy::stop_command),
                         [](const auto& p) { return std::string(name_of(p.param)); });

// The program as a Windows user starts it: with windows, shown through the
// browser (here a Windows double of it that speaks the protocol, see
// tests/platform/fake_browser.cpp) started with its pipes. The splash window
// comes first, then the services, then the main window on the application;
// a browser that ends under the windows stops both services like a closed
// main window, and says so in the Server log.
TEST(WinDesktop, WindowsThroughTheBrowserAndABrowserThatEndsStopsEverything) {
  WinRoot r;
  const fs::path browser_log = r.local_app_data() / "browser.log";
  platform::env_set("KV_FAKE_BROWSER_MODE", "browser-dies");
  platform::env_set("KV_FAKE_BROWSER_LOG", browser_log.string());
  Program p(r, KV_FAKE_BROWSER);
  platform::env_unset("KV_FAKE_BROWSER_MODE");
  platform::env_unset("KV_FAKE_BROWSER_LOG");
  platform::env_unset("KESTAVION_BROWSER");
  ASSERT_TRUE(p.started());
  const auto code = p.wait(120s);
  const std::string server_log = slurp(layout::server_log(r.root()));
  ASSERT_TRUE(code) << slurp(r.output()) << "\n--- browser:\n" << slurp(browser_log) << "\n--- log:\n" << server_log;
  EXPECT_EQ(*code, 0u) << slurp(r.output());

  const std::string seen = slurp(browser_log);
  // Started with the two pipe handles named on its command line, in the
  // App-data folder's profile.
  EXPECT_NE(seen.find("--remote-debugging-io-pipes="), std::string::npos) << seen;
  EXPECT_NE(seen.find("--user-data-dir=" + r.local_app_data().string()), std::string::npos) << seen;
  // Printing keeps the browser's dialog unless the installation asks otherwise.
  EXPECT_EQ(seen.find("--kiosk-printing"), std::string::npos) << seen;
  // The splash window, then the main window opened from it and sent to the
  // application's address once it was ready.
  const auto opened = seen.find("Page.createIsolatedWorld");
  const auto main_page = seen.find("Page.navigate http://127.0.0.1:");
  ASSERT_NE(opened, std::string::npos) << seen;
  ASSERT_NE(main_page, std::string::npos) << seen;
  EXPECT_LT(opened, main_page);
  EXPECT_NE(server_log.find("Ready at http://127.0.0.1:"), std::string::npos) << server_log;

  // The browser's end: logged, both services stopped, the Ports file gone.
  EXPECT_NE(server_log.find("Browser ended while Kestavion was running: "), std::string::npos) << server_log;
  EXPECT_NE(server_log.find("exit status 3"), std::string::npos) << server_log;
  EXPECT_FALSE(fs::exists(layout::ports_file(r.root())));
  EXPECT_TRUE(running_doubles(r).empty());
}

// The hidden main window waits off the screen out of the taskbar and
// Alt-Tab (a tool window) and is an ordinary window again once shown; the
// splash window never was a tool window. Read from the browser double's real
// windows (its log, one line per window before each command).
TEST(WinDesktop, TheHiddenMainWindowStaysOutOfTheTaskbarUntilShown) {
  WinRoot r;
  const fs::path browser_log = r.local_app_data() / "browser.log";
  platform::env_set("KV_FAKE_BROWSER_MODE", "browser-shows");
  platform::env_set("KV_FAKE_BROWSER_LOG", browser_log.string());
  Program p(r, KV_FAKE_BROWSER);
  platform::env_unset("KV_FAKE_BROWSER_MODE");
  platform::env_unset("KV_FAKE_BROWSER_LOG");
  platform::env_unset("KESTAVION_BROWSER");
  ASSERT_TRUE(p.started());
  const auto code = p.wait(120s);
  const std::string server_log = slurp(layout::server_log(r.root()));
  const std::string seen = slurp(browser_log);
  ASSERT_TRUE(code) << slurp(r.output()) << "\n--- browser:\n" << seen << "\n--- log:\n" << server_log;

  const auto hidden = seen.find("window T2 -32000,-32000 tool=1");
  ASSERT_NE(hidden, std::string::npos) << seen;
  // Shown by the handover: on the screen, no tool window any more.
  const auto main_page = seen.find("Page.navigate http://127.0.0.1:", hidden);
  ASSERT_NE(main_page, std::string::npos) << seen;
  const auto shown = seen.find("window T2 ", main_page);
  std::size_t last = std::string::npos;
  for (auto at = shown; at != std::string::npos; at = seen.find("window T2 ", at + 1)) last = at;
  ASSERT_NE(last, std::string::npos) << seen;
  const std::string last_line = seen.substr(last, seen.find('\n', last) - last);
  EXPECT_EQ(last_line.find("-32000"), std::string::npos) << last_line;
  EXPECT_NE(last_line.find("tool=0"), std::string::npos) << last_line;
  EXPECT_EQ(seen.find("window T1 -32000,-32000 tool=1"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("tool=1", seen.find("Target.closeTarget")), std::string::npos) << seen;
  EXPECT_TRUE(running_doubles(r).empty());
}

// A shop whose Windows user name and install folder are Arabic (the code
// page cannot spell them): from the first start to the main window, with the
// browser found where a per-user install puts it, below the profile's local
// application data.
TEST(WinDesktop, ArabicProfileAndInstallFolderReachTheMainWindow) {
  // "متجر كيستافيون" (the shop's folder) and "مستخدم" (the user's profile).
  WinRoot r("\xd9\x85\xd8\xaa\xd8\xac\xd8\xb1 \xd9\x83\xd9\x8a\xd8\xb3\xd8\xaa\xd8\xa7\xd9\x81\xd9\x8a\xd9\x88\xd9\x86",
            "\xd9\x85\xd8\xb3\xd8\xaa\xd8\xae\xd8\xaf\xd9\x85\\AppData\\Local");
  const fs::path edge = r.local_app_data() / "Microsoft" / "Edge" / "Application" / "msedge.exe";
  fs::create_directories(edge.parent_path());
  fs::copy_file(KV_FAKE_BROWSER, edge);
  // A till that prints receipts at once.
  test::write_text(r.root() / "kestavion.conf", "print_silently = yes\n");
  // The browser's own log in a folder the browser double can open by a
  // narrow name.
  test::TempDir logs("kv browser log");
  const fs::path browser_log = logs.path() / "browser.log";
  platform::env_set("KV_FAKE_BROWSER_MODE", "browser-dies");
  platform::env_set("KV_FAKE_BROWSER_LOG", browser_log.string());
  Program p(r, Windows::found_browser);
  platform::env_unset("KV_FAKE_BROWSER_MODE");
  platform::env_unset("KV_FAKE_BROWSER_LOG");
  ASSERT_TRUE(p.started());
  const auto code = p.wait(120s);
  const std::string server_log = slurp(layout::server_log(r.root()));
  ASSERT_TRUE(code) << slurp(r.output()) << "\n--- browser:\n" << slurp(browser_log) << "\n--- log:\n" << server_log;
  EXPECT_EQ(*code, 0u) << slurp(r.output()) << "\n--- log:\n" << server_log;

  const std::string seen = slurp(browser_log);
  EXPECT_NE(seen.find("--kiosk-printing"), std::string::npos) << seen;
  const auto opened = seen.find("Page.createIsolatedWorld");
  const auto main_page = seen.find("Page.navigate http://127.0.0.1:");
  ASSERT_NE(opened, std::string::npos) << seen << "\n--- log:\n" << server_log;
  ASSERT_NE(main_page, std::string::npos) << seen << "\n--- log:\n" << server_log;
  EXPECT_LT(opened, main_page);
  EXPECT_NE(server_log.find("Ready at http://127.0.0.1:"), std::string::npos) << server_log;
  // The browser's profile and the database's folder are where the Arabic
  // names say, not in a folder of mangled names beside them.
  EXPECT_TRUE(fs::is_directory(r.local_app_data() / "Kestavion")) << server_log;
  EXPECT_TRUE(fs::exists(layout::password_marker(r.root())));
  EXPECT_NE(r.double_log().find("[--datadir=" + fs::absolute(layout::data_dir(r.root())).lexically_normal().string() + "]"),
            std::string::npos)
      << r.double_log();
  EXPECT_FALSE(fs::exists(layout::ports_file(r.root())));
  EXPECT_TRUE(running_doubles(r).empty());
}

}  // namespace
}  // namespace kv
