// Termination requests on Windows: Ctrl-C, Ctrl-Break, closing the console,
// and the end of the session (log-off, shutdown).
//
// The console delivers the first three to a handler routine on a thread of
// its own. Log-off and shutdown reach that routine only in a process that has
// not loaded user32.dll; one that has (as this one does) gets them as
// WM_QUERYENDSESSION / WM_ENDSESSION on a top-level window instead, so a
// hidden window listens for them too.
//
// For the close and session-end events the system ends the process as soon
// as the handler returns: the handler therefore keeps the process alive until
// it has finished its own stop and exits (the system's own time limit still
// applies).
#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include <stop_token>
#include <thread>

#include "platform/signals.h"
#include "platform/win32/win32_util.h"

namespace kv::platform {

namespace {

// Auto-reset: each request wakes one wait.
HANDLE request_event() {
  static const HANDLE e = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return e;
}

// Set when this process is going away, so blocked handlers can return.
HANDLE leaving_event() {
  static const HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return e;
}

// The last request, by the POSIX signal number it stands for.
std::atomic<int> last_request{0};

void raise_request(int signal_number) {
  last_request = signal_number;
  ::SetEvent(request_event());
}

// Ctrl-C and Ctrl-Break are SIGINT; a closed console is a hang-up (SIGHUP);
// the end of the session is SIGTERM.
constexpr int kInterrupt = 2;
constexpr int kHangUp = 1;
constexpr int kTerminate = 15;

// Holds the calling system thread until the process ends.
void hold_until_exit() { ::WaitForSingleObject(leaving_event(), INFINITE); }

BOOL WINAPI console_handler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      raise_request(kInterrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      raise_request(kHangUp);
      hold_until_exit();
      return TRUE;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      raise_request(kTerminate);
      hold_until_exit();
      return TRUE;
    default:
      return FALSE;
  }
}

constexpr const wchar_t* kWindowClass = L"KestavionSessionEnd";

LRESULT CALLBACK session_window_proc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wp) {
        raise_request(kTerminate);
        hold_until_exit();
      }
      return 0;
    default:
      return ::DefWindowProcW(wnd, msg, wp, lp);
  }
}

// The hidden top-level window and its message loop, on a thread of their own.
class SessionWatcher {
 public:
  SessionWatcher() {
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~SessionWatcher() {
    ::SetEvent(leaving_event());
    thread_.request_stop();
    const DWORD id = thread_id_.load();
    if (id != 0) ::PostThreadMessageW(id, WM_QUIT, 0, 0);
  }
  SessionWatcher(const SessionWatcher&) = delete;
  SessionWatcher& operator=(const SessionWatcher&) = delete;

 private:
  void loop(const std::stop_token& stop) {
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // this thread now has a queue
    thread_id_ = ::GetCurrentThreadId();
    if (stop.stop_requested()) return;
    WNDCLASSW wc{};
    wc.lpfnWndProc = session_window_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    ::RegisterClassW(&wc);
    // A top-level window (not a message-only one: those get no broadcasts),
    // never shown.
    HWND wnd = ::CreateWindowExW(0, kWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                                 nullptr);
    if (wnd == nullptr) return;
    while (!stop.stop_requested() && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::DestroyWindow(wnd);
  }

  std::atomic<DWORD> thread_id_{0};
  std::jthread thread_;
};

}  // namespace

void defer_termination_requests() {}
void release_deferred_termination_requests() {}

void hold_termination_requests() {
  static const bool held = [] {
    request_event();
    leaving_event();
    // A process started in a new process group has Ctrl-C switched off;
    // switch it back on, then route every console event to the handler.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(console_handler, TRUE);
    return true;
  }();
  (void)held;
  static SessionWatcher watcher;
}

bool wait_termination_request(std::chrono::milliseconds timeout) {
  return wait_termination_signal(timeout).has_value();
}

std::optional<int> wait_termination_signal(std::chrono::milliseconds timeout) {
  const long long ms = timeout.count() < 0 ? 0 : timeout.count();
  if (::WaitForSingleObject(request_event(), static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return std::nullopt;
  return last_request.load();
}

namespace {

// One thread waits on every named event this process accepts requests by.
class NamedStopWatcher {
 public:
  void add(HANDLE event) {
    std::lock_guard lk(m_);
    if (events_.size() + 1 >= MAXIMUM_WAIT_OBJECTS) {
      ::CloseHandle(event);
      return;
    }
    events_.push_back(event);
    ::SetEvent(changed_);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~NamedStopWatcher() {
    thread_.request_stop();
    ::SetEvent(changed_);
    if (thread_.joinable()) thread_.join();
    for (HANDLE e : events_) ::CloseHandle(e);
    ::CloseHandle(changed_);
  }

 private:
  void loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::vector<HANDLE> wait_on{changed_};
      {
        std::lock_guard lk(m_);
        wait_on.insert(wait_on.end(), events_.begin(), events_.end());
      }
      const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(wait_on.size()), wait_on.data(), FALSE, INFINITE);
      if (r == WAIT_FAILED) return;
      if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + wait_on.size()) raise_request(kTerminate);
    }
  }

  std::mutex m_;
  std::vector<HANDLE> events_;
  HANDLE changed_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::jthread thread_;
};

std::wstring stop_event_name(const std::string& name) { return L"Local\\" + win32::widen(name); }

}  // namespace

void accept_named_stop_requests(const std::string& name) {
  static NamedStopWatcher watcher;
  win32::OwnerOnlySecurity owner_only;
  // Auto-reset: one request per SetEvent.
  HANDLE e = ::CreateEventW(owner_only.attributes(), FALSE, FALSE, stop_event_name(name).c_str());
  if (e == nullptr) return;
  watcher.add(e);
}

bool send_named_stop_request(const std::string& name) {
  win32::Handle e(::OpenEventW(EVENT_MODIFY_STATE, FALSE, stop_event_name(name).c_str()));
  if (!e) return false;
  return ::SetEvent(e.get()) != 0;
}

}  // namespace kv::platform
