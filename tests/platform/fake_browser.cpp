// A stand-in for the browser's end of the DevTools pipe, started the way the
// backend starts a browser: it reads NUL-ended JSON commands and answers
// them, on descriptors 3 and 4 (POSIX) or on the two handles named by
// --remote-debugging-io-pipes=READ,WRITE (Windows). The mode is
// KV_FAKE_BROWSER_MODE, else argv[1]:
//
//   split     each reply (and an event before it) written in pieces, with
//             pauses, so that the reader gets it across several reads; two
//             messages also arrive in one write
//   die       writes the first half of the first reply, then is killed
//   garbage   an unreadable message, then the reply
//   browser   enough of a real browser for windows: its version, a page
//             target attached when the browser-wide auto-attach is asked
//             for (the first window), another one attached with its opener
//             when a page runs window.open (later windows), the windows'
//             ids, an empty result for every other command, and
//             Browser.close (which ends it)
//   browser-dies  the same, but it ends (exit status 3) once a window's page
//             has been sent to a loopback address
//   browser-shows  the same as browser, and each page it is sent to has
//             loaded at once (frameNavigated, loadEventFired); it ends (exit
//             status 3) when it is asked to close its first window
//
// On Windows each page target also has a real top-level window (titled
// "Kestavion"), placed as Browser.setWindowBounds says; before each command
// the log gets one line per window: "window T<n> LEFT,TOP tool=0|1" (tool:
// WS_EX_TOOLWINDOW, no taskbar button).
//
// With KV_FAKE_BROWSER_LOG set it appends its command line ("args: ...")
// and each command's method (Page.navigate with its address) to that file.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
HANDLE in_handle = nullptr;
HANDLE out_handle = nullptr;

long read_in(char* buf, std::size_t size) {
  DWORD n = 0;
  if (!::ReadFile(in_handle, buf, static_cast<DWORD>(size), &n, nullptr)) return 0;
  return static_cast<long>(n);
}
void write_out(const std::string& bytes) {
  DWORD n = 0;
  ::WriteFile(out_handle, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
}
[[noreturn]] void die_now() {
  ::TerminateProcess(::GetCurrentProcess(), 9);
  std::abort();
}
// The whole command line in UTF-8 (argv holds it in the ANSI code page).
std::string command_line(int, char**) {
  const wchar_t* w = ::GetCommandLineW();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0u, '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  if (!out.empty()) out.pop_back();  // its NUL
  return out;
}
bool find_pipes(int argc, char** argv) {
  const std::string prefix = "--remote-debugging-io-pipes=";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(prefix, 0) != 0) continue;
    const std::string v = a.substr(prefix.size());
    const auto comma = v.find(',');
    if (comma == std::string::npos) return false;
    in_handle = reinterpret_cast<HANDLE>(std::strtoull(v.substr(0, comma).c_str(), nullptr, 10));
    out_handle = reinterpret_cast<HANDLE>(std::strtoull(v.substr(comma + 1).c_str(), nullptr, 10));
    return true;
  }
  return false;
}
#else
long read_in(char* buf, std::size_t size) {
  const ssize_t n = ::read(3, buf, size);
  return n < 0 ? 0 : static_cast<long>(n);
}
void write_out(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(4, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
[[noreturn]] void die_now() {
  ::kill(::getpid(), SIGKILL);
  std::abort();
}
std::string command_line(int argc, char** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) out += std::string(i > 1 ? " " : "") + argv[i];
  return out;
}
bool find_pipes(int, char**) { return true; }
#endif

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string framed(const nlohmann::json& j) { return j.dump() + '\0'; }

void log_line(const std::string& line) {
  const char* path = std::getenv("KV_FAKE_BROWSER_LOG");
  if (!path || !*path) return;
  std::ofstream(path, std::ios::app | std::ios::binary) << line << '\n';
}

// Page targets so far: session -> target.
std::vector<std::pair<std::string, std::string>> pages;

#ifdef _WIN32
// The windows live on a thread of their own that runs their messages (the
// program changes their styles from its own process).
std::vector<HWND> windows;
DWORD window_thread = 0;
HANDLE window_made = nullptr;

DWORD WINAPI run_windows(void*) {
  MSG m;
  ::PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // a queue for thread messages
  ::SetEvent(window_made);
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    if (m.hwnd == nullptr && m.message == WM_APP) {
      windows.push_back(::CreateWindowExW(0, L"STATIC", L"Kestavion", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 800,
                                          600, nullptr, nullptr, nullptr, nullptr));
      ::SetEvent(window_made);
      continue;
    }
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  return 0;
}

void make_window() {
  if (!window_made) {
    window_made = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ::CreateThread(nullptr, 0, run_windows, nullptr, 0, &window_thread);
    ::WaitForSingleObject(window_made, 10000);
  }
  ::PostThreadMessageW(window_thread, WM_APP, 0, 0);
  ::WaitForSingleObject(window_made, 10000);
}

void place_window(int id, const nlohmann::json& bounds) {
  const std::size_t i = static_cast<std::size_t>(id - 101);
  if (i >= windows.size() || !bounds.contains("left") || !bounds.contains("width")) return;
  ::SetWindowPos(windows[i], nullptr, bounds.value("left", 0), bounds.value("top", 0), bounds.value("width", 800),
                 bounds.value("height", 600), SWP_NOZORDER | SWP_NOACTIVATE);
}

void log_windows(void (*log)(const std::string&)) {
  for (std::size_t i = 0; i < windows.size(); ++i) {
    RECT rc{};
    ::GetWindowRect(windows[i], &rc);
    const bool tool = (::GetWindowLongPtrW(windows[i], GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0;
    log("window T" + std::to_string(i + 1) + " " + std::to_string(rc.left) + "," + std::to_string(rc.top) +
        " tool=" + (tool ? "1" : "0"));
  }
}
#else
void make_window() {}
void place_window(int, const nlohmann::json&) {}
void log_windows(void (*)(const std::string&)) {}
#endif

void attach_page(const std::string& opener) {
  make_window();
  const std::string n = std::to_string(pages.size() + 1);
  pages.emplace_back("S" + n, "T" + n);
  nlohmann::json info = {{"targetId", "T" + n}, {"type", "page"}, {"url", "about:blank"}, {"attached", true}};
  if (!opener.empty()) info["openerId"] = opener;
  write_out(framed({{"method", "Target.attachedToTarget"},
                    {"params", {{"sessionId", "S" + n}, {"targetInfo", info}, {"waitingForDebugger", true}}}}));
}

std::string target_of(const std::string& session) {
  for (const auto& [s, t] : pages)
    if (s == session) return t;
  return {};
}

// A window's worth of a browser: true when it goes on.
bool answer_as_browser(const std::string& mode, const nlohmann::json& cmd) {
  const auto id = cmd.value("id", 0);
  const std::string method = cmd.value("method", "");
  const std::string session = cmd.value("sessionId", "");
  const nlohmann::json params = cmd.value("params", nlohmann::json::object());
  log_windows(log_line);
  log_line(method == "Page.navigate" ? method + " " + params.value("url", "") : method);
  if (method == "Browser.setWindowBounds") place_window(params.value("windowId", 0), params.value("bounds", nlohmann::json::object()));
  if (method == "Target.closeTarget" && mode == "browser-shows" && params.value("targetId", "") == "T1") {
    pause_ms(100);
    std::exit(3);
  }
  nlohmann::json result = nlohmann::json::object();
  if (method == "Browser.getVersion") {
    result = {{"protocolVersion", "1.3"}, {"product", "FakeBrowser/1.0"}, {"userAgent", "FakeBrowser"}};
  } else if (method == "Browser.getWindowForTarget") {
    const std::string target = params.value("targetId", "");
    result = {{"windowId", 100 + (target.size() > 1 ? std::atoi(target.c_str() + 1) : 0)},
              {"bounds", {{"left", 0}, {"top", 0}, {"width", 800}, {"height", 600}}}};
  } else if (method == "Page.createIsolatedWorld") {
    result = {{"executionContextId", 1}};
  } else if (method == "Runtime.evaluate") {
    result = {{"result", {{"type", "boolean"}, {"value", true}}}};
  }
  nlohmann::json reply = {{"id", id}, {"result", result}};
  if (!session.empty()) reply["sessionId"] = session;
  write_out(framed(reply));
  if (method == "Target.setAutoAttach" && session.empty() && pages.empty()) attach_page("");
  if (method == "Runtime.evaluate" && params.value("expression", "").starts_with("window.open(")) {
    attach_page(target_of(session));
  }
  if (method == "Page.navigate" && mode == "browser-shows") {
    const std::string url = params.value("url", "");
    write_out(framed({{"method", "Page.frameNavigated"},
                      {"params", {{"frame", {{"id", target_of(session)}, {"url", url}}}, {"type", "Navigation"}}},
                      {"sessionId", session}}));
    write_out(framed({{"method", "Page.loadEventFired"}, {"params", {{"timestamp", 1.0}}}, {"sessionId", session}}));
  }
  if (method == "Browser.close") return false;
  if (method == "Page.navigate" && mode == "browser-dies" && params.value("url", "").starts_with("http://127.0.0.1")) {
    pause_ms(100);
    std::exit(3);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode_env = std::getenv("KV_FAKE_BROWSER_MODE");
  const std::string mode = mode_env && *mode_env ? mode_env : argc > 1 ? argv[1] : "split";
  if (!find_pipes(argc, argv)) return 2;
  log_line("args: " + command_line(argc, argv));
  std::string buffered;
  char chunk[65536];
  for (;;) {
    std::size_t nul;
    while ((nul = buffered.find('\0')) == std::string::npos) {
      const long n = read_in(chunk, sizeof chunk);
      if (n <= 0) return 0;  // the other end closed
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
    const auto cmd = nlohmann::json::parse(buffered.substr(0, nul), nullptr, false);
    buffered.erase(0, nul + 1);
    if (!cmd.is_object()) continue;
    const auto id = cmd.value("id", 0);
    const std::string method = cmd.value("method", "");
    const std::string session = cmd.value("sessionId", "");

    if (mode.starts_with("browser")) {
      if (!answer_as_browser(mode, cmd)) return 0;
      continue;
    }

    std::string text;
    for (int i = 0; i < 3000; ++i) text += "\xc3\xa9";  // "é", a two-byte character
    const std::string reply =
        framed({{"id", id}, {"result", {{"method", method}, {"text", text}}}, {"sessionId", session}});
    const std::string event = framed({{"method", "Fake.before"}, {"params", {{"id", id}}}});
    if (method == "Test.unanswered") continue;
    if (mode == "split") {
      const std::string data = event + reply;
      const std::size_t cuts[] = {1, event.size() - 1, event.size() + 7, data.size() - 1, data.size()};
      std::size_t last = 0;
      for (std::size_t c : cuts) {
        write_out(data.substr(last, c - last));
        last = c;
        pause_ms(20);
      }
    } else if (mode == "die") {
      write_out(reply.substr(0, reply.size() / 2));
      pause_ms(50);
      die_now();
    } else if (mode == "garbage") {
      write_out(std::string("{not json") + '\0' + reply);
    }
  }
}
