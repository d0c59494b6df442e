// A Windows stand-in for the MariaDB programs and PHP in the whole-program
// test under Wine (which can start Windows programs only). One program that
// acts by the name it is started under:
//
//   mariadbd.exe            listens on 127.0.0.1:--port= (after a short
//                           start-up pause) and answers one line per
//                           connection: "auth PW", "setpw PW", "schema?", "datadir?",
//                           "import", "shutdown PW". Its root password lives
//                           in <datadir>/kv_double_pw; with
//                           --skip-grant-tables every password passes. Its
//                           messages go where the later of "--console"
//                           (standard error) and "--log-error=FILE" says, as
//                           the real server's do on Windows.
//   mariadb.exe             the client: "-e QUERY" checks the password (and
//                           for the schema test query, whether the schema is
//                           there; "SELECT @@datadir" prints the server's
//                           data folder as the real one does); SQL on standard input with "IDENTIFIED
//                           BY '...'" sets the password; a database argument
//                           imports the schema. Refusals say "ERROR 1045 ...
//                           Access denied" on stderr and exit 1, as the real
//                           client does.
//   mariadb-admin.exe       "ping" and "shutdown" (password from MYSQL_PWD).
//   mariadb-dump.exe        after the password check, a small dump that
//                           begins and ends as the real tool's does.
//   mariadb-install-db.exe  creates <datadir>/mysql. As strict as the real
//                           Windows installer: an option outside its
//                           documented list, or a data folder that exists and
//                           is not empty, is refused with exit code 1.
//   php.exe                 "-S HOST:PORT": answers every HTTP request 200.
//   netsh.exe               "advfirewall firewall show|add|delete rule ...":
//                           as strict as netsh's documented syntax (only the
//                           keywords each command lists, each once, as
//                           key=value; the required ones; the listed
//                           values), keeping its rules in netsh-rules.txt
//                           beside itself and every call in netsh-calls.txt.
//                           Changes need an elevated token, as netsh's do;
//                           KV_NETSH_DOUBLE_REFUSE=1 refuses them as an
//                           unelevated run would. Exit codes and texts are
//                           the real netsh's ("Ok.", "No rules match the
//                           specified criteria.": exit code 1).
//
// Every run appends its name and arguments (and the first line of what it
// read on standard input) to kv_double.log in the folder of the Install root,
// two levels above mariadb\bin, so the test can check what was run.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

fs::path utf8_path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

void put(DWORD which, const std::string& s) {
  DWORD w = 0;
  ::WriteFile(::GetStdHandle(which), s.data(), static_cast<DWORD>(s.size()), &w, nullptr);
}

std::string read_stdin() {
  std::string all;
  char buf[65536];
  DWORD n = 0;
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return all;
  while (::ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) all.append(buf, n);
  return all;
}

std::string env(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? narrow(std::wstring(buf, n)) : std::string();
}

// The value of "--name=value" (the last one), or "".
std::string option(const std::vector<std::string>& args, const std::string& name) {
  std::string found;
  for (const auto& a : args)
    if (a.rfind(name + "=", 0) == 0) found = a.substr(name.size() + 1);
  return found;
}

bool has(const std::vector<std::string>& args, const std::string& a) {
  for (const auto& x : args)
    if (x == a) return true;
  return false;
}

void log_run(const fs::path& exe, const std::vector<std::string>& args, const std::string& input) {
  // <root>\mariadb\bin\x.exe or <root>\php\php.exe
  fs::path root = exe.parent_path().parent_path();
  if (exe.parent_path().filename() == "bin") root = root.parent_path();
  std::string line = narrow(exe.filename().wstring());
  for (const auto& a : args) line += " [" + a + "]";
  if (!input.empty()) line += " <" + input.substr(0, input.find('\n')) + ">";
  // The doubles run at the same time: one writer at a time.
  const HANDLE m = ::CreateMutexW(nullptr, FALSE, L"kv_tool_double_log");
  ::WaitForSingleObject(m, 5000);
  std::ofstream(root / "kv_double.log", std::ios::app | std::ios::binary) << line << "\n";
  ::ReleaseMutex(m);
  ::CloseHandle(m);
}

SOCKET connect_to(int port) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Sends one line to the server double; its one-line answer, or nullopt when
// nothing listens.
std::optional<std::string> ask_server(int port, const std::string& line) {
  const SOCKET s = connect_to(port);
  if (s == INVALID_SOCKET) return std::nullopt;
  const std::string msg = line + "\n";
  ::send(s, msg.data(), static_cast<int>(msg.size()), 0);
  std::string reply;
  char buf[256];
  int n;
  while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::closesocket(s);
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
  return reply;
}

SOCKET listen_on(const std::string& host, int port) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = host == "0.0.0.0" ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 16) != 0) return INVALID_SOCKET;
  return s;
}

std::string recv_line(SOCKET c) {
  std::string line;
  char ch;
  while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
  return line;
}

// Where the server's messages go: the later of "--console" and
// "--log-error=" wins; nothing given means the console.
std::optional<fs::path> error_log_of(const std::vector<std::string>& args) {
  std::optional<fs::path> log;
  for (const auto& a : args) {
    if (a == "--console") log.reset();
    if (a.rfind("--log-error=", 0) == 0) log = utf8_path(a.substr(12));
  }
  return log;
}

void server_message(const std::optional<fs::path>& log, const std::string& text) {
  if (!log) {
    put(STD_ERROR_HANDLE, text + "\n");
    return;
  }
  std::ofstream(*log, std::ios::app | std::ios::binary) << text << "\n";
}

int server(const std::vector<std::string>& args) {
  const int port = std::atoi(option(args, "--port").c_str());
  const fs::path data = utf8_path(option(args, "--datadir"));
  const bool skip_grants = has(args, "--skip-grant-tables");
  const auto log = error_log_of(args);
  if (port == 0 || data.empty() || !fs::is_directory(data / "mysql")) {
    server_message(log, "[ERROR] Can't open the mysql.plugin table. Please run mariadb-upgrade to create it.");
    return 2;
  }
  ::Sleep(300);  // a server takes a moment to open its port
  const SOCKET l = listen_on("127.0.0.1", port);
  if (l == INVALID_SOCKET) {
    server_message(log, "[ERROR] Can't start server: Bind on TCP/IP port. Got error: 10048");
    return 3;
  }
  server_message(log, "mariadbd.exe: ready for connections. port: " + std::to_string(port));
  auto password = [&] {
    std::ifstream f(data / "kv_double_pw", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  auto accepts = [&](const std::string& pw) { return skip_grants || (fs::exists(data / "kv_double_pw") && pw == password()); };
  for (;;) {
    const SOCKET c = ::accept(l, nullptr, nullptr);
    if (c == INVALID_SOCKET) continue;
    const std::string line = recv_line(c);
    std::string reply = "no";
    bool stop = false;
    if (line.rfind("auth ", 0) == 0) {
      reply = accepts(line.substr(5)) ? "ok" : "denied";
    } else if (line.rfind("setpw ", 0) == 0) {
      std::ofstream(data / "kv_double_pw", std::ios::binary | std::ios::trunc) << line.substr(6);
      reply = "ok";
    } else if (line == "datadir?") {
      // As the real server says it on Windows: backslashes, one at the end.
      reply = narrow(fs::absolute(data).make_preferred().wstring());
      if (reply.empty() || reply.back() != '\\') reply += '\\';
    } else if (line == "schema?") {
      reply = fs::exists(data / "kv_double_schema") ? "ok" : "no";
    } else if (line == "import") {
      std::ofstream(data / "kv_double_schema") << "1";
      reply = "ok";
    } else if (line.rfind("shutdown ", 0) == 0) {
      stop = accepts(line.substr(9));
      reply = stop ? "ok" : "denied";
    }
    reply += "\n";
    ::send(c, reply.data(), static_cast<int>(reply.size()), 0);
    ::shutdown(c, SD_SEND);
    ::closesocket(c);
    if (stop) return 0;
  }
}

int cannot_connect(int port) {
  put(STD_ERROR_HANDLE, "ERROR 2002 (HY000): Can't connect to server on '127.0.0.1' (10061) port " +
                            std::to_string(port) + "\n");
  return 1;
}

int denied() {
  put(STD_ERROR_HANDLE, "ERROR 1045 (28000): Access denied for user 'root'@'127.0.0.1' (using password: YES)\n");
  return 1;
}

int client(const std::vector<std::string>& args, const std::string& input) {
  const int port = std::atoi(option(args, "--port").c_str());
  const std::string pw = env(L"MYSQL_PWD");
  std::string query;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-e") query = args[i + 1];
  const auto at = input.find("IDENTIFIED BY '");
  if (query.empty() && at != std::string::npos) {
    const std::size_t start = at + 15;
    const std::string new_pw = input.substr(start, input.find('\'', start) - start);
    auto r = ask_server(port, "setpw " + new_pw);
    return r ? (*r == "ok" ? 0 : 1) : cannot_connect(port);
  }
  auto r = ask_server(port, "auth " + pw);
  if (!r) return cannot_connect(port);
  if (*r != "ok") return denied();
  if (query.rfind("SELECT 1 FROM ospos", 0) == 0) {
    auto s = ask_server(port, "schema?");
    if (s && *s == "ok") return 0;
    put(STD_ERROR_HANDLE, "ERROR 1146 (42S02): Table 'ospos.ospos_people' doesn't exist\n");
    return 1;
  }
  if (query.empty() && !args.empty() && args.back() == "ospos") {
    auto s = ask_server(port, "import");
    return s && *s == "ok" ? 0 : 1;
  }
  if (query == "SELECT @@datadir") {
    auto d = ask_server(port, "datadir?");
    if (!d) return cannot_connect(port);
    put(STD_OUTPUT_HANDLE, *d + "\n");
    return 0;
  }
  if (query == "SHOW DATABASES") {
    put(STD_OUTPUT_HANDLE, "information_schema\nmysql\nospos\n");
    return 0;
  }
  if (!query.empty()) put(STD_OUTPUT_HANDLE, "1\n");
  return 0;
}

// mariadb-dump.exe: after the same password check, a small dump with the
// real tool's first and last lines.
int dump(const std::vector<std::string>& args) {
  const int port = std::atoi(option(args, "--port").c_str());
  auto r = ask_server(port, "auth " + env(L"MYSQL_PWD"));
  if (!r) return cannot_connect(port);
  if (*r != "ok") {
    put(STD_ERROR_HANDLE, "mariadb-dump: Got error: 1045: \"Access denied for user 'root'@'127.0.0.1'\"\n");
    return 2;
  }
  put(STD_OUTPUT_HANDLE,
      "-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB, for Win64 (AMD64)\n--\n"
      "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `ospos`;\nUSE `ospos`;\n"
      "-- Dump completed on 2026-12-15 10:00:00\n");
  return 0;
}

int admin(const std::vector<std::string>& args) {
  const int port = std::atoi(option(args, "--port").c_str());
  const std::string pw = env(L"MYSQL_PWD");
  if (has(args, "ping")) {
    auto r = ask_server(port, "auth " + pw);
    if (!r) {
      put(STD_ERROR_HANDLE, "mariadb-admin: connect to server at '127.0.0.1' failed\n");
      return 1;
    }
    if (*r != "ok") put(STD_ERROR_HANDLE, "mariadb-admin: Access denied for user 'root'@'127.0.0.1'\n");
    put(STD_OUTPUT_HANDLE, "mysqld is alive\n");
    return 0;
  }
  if (has(args, "shutdown")) {
    auto r = ask_server(port, "shutdown " + pw);
    if (!r) return cannot_connect(port);
    return *r == "ok" ? 0 : denied();
  }
  return 1;
}

// The options mariadb-install-db.exe documents, long and short forms; those
// in the first list take a value.
bool installer_knows(const std::string& arg) {
  static const char* const with_value[] = {"datadir", "service", "password", "port", "socket", "innodb-page-size",
                                           "config"};
  static const char* const flags[] = {"help", "default-user", "allow-remote-root-access", "skip-networking",
                                      "silent", "verbose-bootstrap", "large-pages"};
  if (arg.size() == 2 && arg[0] == '-') return std::string("?dSpPWDRNisolc").find(arg[1]) != std::string::npos;
  if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-')  // -dVALUE
    return std::string("dSpPWic").find(arg[1]) != std::string::npos;
  if (arg.rfind("--", 0) != 0) return false;
  const std::string name = arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 2);
  for (const char* n : with_value)
    if (name == n) return true;
  for (const char* n : flags)
    if (name == n && arg.find('=') == std::string::npos) return true;
  return false;
}

int installer(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!installer_knows(a)) {
      put(STD_ERROR_HANDLE, "mariadb-install-db.exe: unknown option '" + a + "'\n");
      return 1;
    }
  }
  const fs::path data = utf8_path(option(args, "--datadir"));
  if (data.empty()) return 1;
  std::error_code ec;
  if (fs::exists(data, ec) && !fs::is_empty(data, ec)) {
    put(STD_ERROR_HANDLE, "ERROR : Data directory " + narrow(data.wstring()) +
                              " is not empty. Only new or empty existing directories are accepted for --datadir\n");
    return 1;
  }
  fs::create_directories(data / "mysql", ec);
  if (ec) return 1;
  // The real installer writes its own option file into the new folder.
  std::ofstream(data / "my.ini", std::ios::binary) << "[mysqld]\ndatadir=" << narrow(data.generic_wstring()) << "\n";
  return 0;
}

int php(const std::vector<std::string>& args) {
  std::string listen;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-S") listen = args[i + 1];
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return 1;
  const SOCKET l = listen_on(listen.substr(0, colon), std::atoi(listen.c_str() + colon + 1));
  if (l == INVALID_SOCKET) return 1;
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  for (;;) {
    const SOCKET c = ::accept(l, nullptr, nullptr);
    if (c == INVALID_SOCKET) continue;
    char buf[4096];
    if (::recv(c, buf, sizeof buf, 0) > 0) ::send(c, reply.data(), static_cast<int>(reply.size()), 0);
    ::shutdown(c, SD_SEND);
    ::closesocket(c);
  }
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  const BOOL ok = ::GetTokenInformation(token, TokenElevation, &e, sizeof e, &n);
  ::CloseHandle(token);
  return ok && e.TokenIsElevated != 0;
}

// One rule per line: name, dir, action, program, enable, profile (tabs).
struct Rule {
  std::string name, dir, action, program, enable, profile;
};

std::vector<Rule> load_rules(const fs::path& file) {
  std::vector<Rule> out;
  std::ifstream f(file, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      const auto tab = line.find('\t', start);
      parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (parts.size() == 6) out.push_back({parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]});
  }
  return out;
}

void save_rules(const fs::path& file, const std::vector<Rule>& rules) {
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  for (const auto& r : rules)
    f << r.name << '\t' << r.dir << '\t' << r.action << '\t' << r.program << '\t' << r.enable << '\t' << r.profile
      << '\n';
}

bool one_of(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed)
    if (v == a) return true;
  return false;
}

int netsh_usage(const std::string& why) {
  put(STD_OUTPUT_HANDLE, "\r\n" + why + "\r\n\r\n");
  return 1;
}

int netsh(const fs::path& exe, const std::vector<std::string>& args) {
  const fs::path dir = exe.parent_path();
  {
    std::string line = "netsh";
    for (const auto& a : args) line += " [" + a + "]";
    std::ofstream(dir / "netsh-calls.txt", std::ios::app | std::ios::binary) << line << "\n";
  }
  if (args.size() < 4 || lower(args[0]) != "advfirewall" || lower(args[1]) != "firewall" || lower(args[3]) != "rule")
    return netsh_usage("The following command was not found: " + (args.empty() ? std::string() : args[0]) + ".");
  const std::string verb = lower(args[2]);
  // The keywords each command documents.
  std::vector<std::string> known;
  if (verb == "add")
    known = {"name", "dir", "action", "program", "service", "description", "enable", "profile", "localip",
             "remoteip", "localport", "remoteport", "protocol", "interfacetype", "rmtcomputergrp", "rmtusrgrp",
             "edge", "security"};
  else if (verb == "delete")
    known = {"name", "dir", "profile", "program", "service", "localip", "remoteip", "localport", "remoteport",
             "protocol"};
  else if (verb == "show")
    known = {"name", "profile", "type", "verbose"};
  else
    return netsh_usage("The following command was not found: advfirewall firewall " + args[2] + " rule.");
  std::map<std::string, std::string> given;
  for (std::size_t i = 4; i < args.size(); ++i) {
    const auto eq = args[i].find('=');
    std::string key = lower(args[i].substr(0, eq));
    if (verb == "show" && key == "verbose" && eq == std::string::npos) {
      given[key] = "";
      continue;
    }
    bool listed = false;
    for (const auto& k : known) listed = listed || k == key;
    if (eq == std::string::npos || eq == 0 || !listed || given.count(key) != 0)
      return netsh_usage("A specified value is not valid.");
    given[key] = args[i].substr(eq + 1);
  }
  if (given["name"].empty()) return netsh_usage("A specified value is not valid.");
  const fs::path file = dir / "netsh-rules.txt";
  auto rules = load_rules(file);
  const std::string name = given["name"];
  if (verb == "show") {
    std::string out;
    for (const auto& r : rules) {
      if (r.name != name && lower(name) != "all") continue;
      out += "\r\nRule Name:                            " + r.name +
             "\r\n----------------------------------------------------------------------" +
             "\r\nEnabled:                              " + (r.enable == "no" ? "No" : "Yes") +
             "\r\nDirection:                            " + (r.dir == "in" ? "In" : "Out") +
             "\r\nProfiles:                             " + r.profile +
             "\r\nProgram:                              " + r.program +
             "\r\nAction:                               " + r.action + "\r\n";
    }
    if (out.empty()) return netsh_usage("No rules match the specified criteria.");
    put(STD_OUTPUT_HANDLE, out + "Ok.\r\n\r\n");
    return 0;
  }
  if (!elevated() || env(L"KV_NETSH_DOUBLE_REFUSE") == "1")
    return netsh_usage("The requested operation requires elevation (Run as administrator).");
  if (verb == "delete") {
    std::vector<Rule> kept;
    for (const auto& r : rules)
      if (r.name != name) kept.push_back(r);
    const std::size_t deleted = rules.size() - kept.size();
    if (deleted == 0) return netsh_usage("No rules match the specified criteria.");
    save_rules(file, kept);
    put(STD_OUTPUT_HANDLE, "\r\nDeleted " + std::to_string(deleted) + " rule(s).\r\nOk.\r\n\r\n");
    return 0;
  }
  // add: name, dir and action required; the listed values only.
  Rule r{name, lower(given["dir"]), lower(given["action"]), given["program"],
         given.count("enable") ? lower(given["enable"]) : "yes", given.count("profile") ? lower(given["profile"]) : "any"};
  if (lower(name) == "all" || !one_of(r.dir, {"in", "out"}) || !one_of(r.action, {"allow", "block", "bypass"}) ||
      !one_of(r.enable, {"yes", "no"}))
    return netsh_usage("A specified value is not valid.");
  std::size_t start = 0;
  for (;;) {
    const auto comma = r.profile.find(',', start);
    if (!one_of(r.profile.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
                {"public", "private", "domain", "any"}))
      return netsh_usage("A specified value is not valid.");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (given.count("program")) {
    const std::string& p = r.program;
    const bool full = (p.size() >= 3 && p[1] == ':' && p[2] == '\\') || p.starts_with("\\\\");
    std::error_code ec;
    if (!full || p.find('"') != std::string::npos || !fs::is_regular_file(utf8_path(p), ec))
      return netsh_usage("A specified value is not valid.");
  }
  rules.push_back(r);
  save_rules(file, rules);
  put(STD_OUTPUT_HANDLE, "Ok.\r\n\r\n");
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(wargv[i]));
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const fs::path exe(self);
  std::wstring name = exe.filename().wstring();
  for (auto& c : name) c = static_cast<wchar_t>(::towlower(c));
  WSADATA wsa{};
  ::WSAStartup(MAKEWORD(2, 2), &wsa);

  if (name == L"netsh.exe") return netsh(exe, args);
  const bool reads_input = name == L"mariadb.exe" || name == L"mysql.exe";
  const std::string input = reads_input ? read_stdin() : std::string();
  log_run(exe, args, input);
  if (name == L"mariadbd.exe" || name == L"mysqld.exe") return server(args);
  if (reads_input) return client(args, input);
  if (name == L"mariadb-admin.exe" || name == L"mysqladmin.exe") return admin(args);
  if (name == L"mariadb-install-db.exe" || name == L"mysql_install_db.exe") return installer(args);
  if (name == L"php.exe") return php(args);
  if (name == L"mariadb-dump.exe" || name == L"mysqldump.exe") return dump(args);
  return 9;
}
