// The browser backend's Windows layer.
//
//   pipes     each of the two one-way pipes is a named pipe made for this
//             one child: our end is the pipe's server end, opened for
//             overlapped I/O (reads that can wait with a time limit); the
//             browser's end is a plain synchronous client handle, the kind
//             an anonymous pipe gives, that it inherits through the Win32
//             process face's handle list and finds by its value on its
//             command line. One instance per name, the current user only.
//   guard     one message-mode named pipe per key and user: the first start
//             owns its only instance; a second start writes its message and
//             waits for "ok".
//   browser   App Paths in the registry (the user's, then the machine's in
//             both views); the default handler through the shell.
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <random>
#include <utility>

#include "platform/browser/os.h"
#include "platform/webview.h"

namespace kv::platform::webview::browser {

namespace {

using win32::Handle;

// An event for one overlapped operation (manual reset, as GetOverlappedResult
// wants it).
struct Overlapped {
  OVERLAPPED ov{};
  Handle event;
  Overlapped() : event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) { ov.hEvent = event.get(); }
  bool ok() const { return static_cast<bool>(event); }
  void rearm() {
    HANDLE e = ov.hEvent;
    ov = OVERLAPPED{};
    ov.hEvent = e;
    ::ResetEvent(e);
  }
};

// Waits for an overlapped operation on `h` for at most `timeout`: its byte
// count, nullopt on time-out (the operation is still pending), or the
// system's error code.
std::expected<std::optional<DWORD>, DWORD> finish(HANDLE h, Overlapped& o, DWORD timeout_ms) {
  const DWORD w = ::WaitForSingleObject(o.ov.hEvent, timeout_ms);
  if (w == WAIT_TIMEOUT) return std::optional<DWORD>();
  if (w != WAIT_OBJECT_0) return std::unexpected(::GetLastError());
  DWORD n = 0;
  if (!::GetOverlappedResult(h, &o.ov, &n, FALSE)) return std::unexpected(::GetLastError());
  return std::optional<DWORD>(n);
}

// Gives up a pending operation and waits until the system no longer writes
// into its buffer.
void abandon(HANDLE h, Overlapped& o) {
  DWORD n = 0;
  if (!::CancelIoEx(h, &o.ov) && ::GetLastError() == ERROR_NOT_FOUND) return;  // already done
  (void)::GetOverlappedResult(h, &o.ov, &n, TRUE);
}

DWORD clamp_ms(std::chrono::milliseconds t) {
  if (t.count() <= 0) return 0;
  if (t.count() >= static_cast<long long>(INFINITE - 1)) return INFINITE - 1;
  return static_cast<DWORD>(t.count());
}

bool is_end_of_pipe(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA;
}

class PipeServerChannel final : public PipeChannel {
 public:
  PipeServerChannel(Handle read_end, Handle write_end) : read_(std::move(read_end)), write_(std::move(write_end)) {}
  ~PipeServerChannel() override {
    if (pending_) abandon(read_.get(), read_ov_);
  }

  bool ready() const { return read_ov_.ok() && write_ov_.ok(); }

  std::expected<std::optional<std::size_t>, std::string> read_some(char* buffer, std::size_t size,
                                                                  std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (held_ > 0) {
        const std::size_t n = std::min(size, held_);
        std::memcpy(buffer, buf_ + from_, n);
        from_ += n;
        held_ -= n;
        return std::optional<std::size_t>(n);
      }
      if (ended_) return std::optional<std::size_t>(0);
      if (!pending_) {
        // One read stays pending across calls that time out, into our own
        // buffer: nothing is lost and nothing has to be cancelled.
        read_ov_.rearm();
        if (!::ReadFile(read_.get(), buf_, sizeof buf_, nullptr, &read_ov_.ov)) {
          const DWORD err = ::GetLastError();
          if (is_end_of_pipe(err)) {
            ended_ = true;
            continue;
          }
          if (err != ERROR_IO_PENDING) return std::unexpected(win32::error_text("ReadFile", err));
        }
        pending_ = true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto done = finish(read_.get(), read_ov_, clamp_ms(left));
      if (done && !done->has_value()) return std::optional<std::size_t>();  // still waiting
      pending_ = false;
      if (!done) {
        if (is_end_of_pipe(done.error())) {
          ended_ = true;
          continue;
        }
        return std::unexpected(win32::error_text("ReadFile", done.error()));
      }
      from_ = 0;
      held_ = **done;
      // A zero-byte write on the other end completes a read with nothing:
      // read again while there is time.
      if (held_ == 0 && std::chrono::steady_clock::now() >= deadline) return std::optional<std::size_t>();
    }
  }

  std::expected<void, std::string> write_all(std::string_view bytes) override {
    if (!write_) return std::unexpected(std::string("the pipe is closed"));
    while (!bytes.empty()) {
      write_ov_.rearm();
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
      if (!::WriteFile(write_.get(), bytes.data(), chunk, nullptr, &write_ov_.ov)) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_IO_PENDING) return std::unexpected(win32::error_text("WriteFile", err));
      }
      DWORD put = 0;
      // Waits as a blocking write would (a reader that has died ends it
      // with an error).
      if (!::GetOverlappedResult(write_.get(), &write_ov_.ov, &put, TRUE))
        return std::unexpected(win32::last_error_text("WriteFile"));
      bytes.remove_prefix(put);
    }
    return {};
  }

  void close_write() override { write_.reset(); }

 private:
  Handle read_;
  Handle write_;
  Overlapped read_ov_;
  Overlapped write_ov_;
  bool pending_ = false;
  bool ended_ = false;
  char buf_[64 * 1024];
  std::size_t from_ = 0;
  std::size_t held_ = 0;
};

std::wstring unique_pipe_name() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return L"\\\\.\\pipe\\kestavion-devtools-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(rd()) + std::to_wstring(rd());
}

// One one-way pipe: the server end (ours, overlapped) and the connected
// client end (the child's, synchronous, not inheritable until the process
// face lends it). `inbound`: we read from it.
std::expected<std::pair<Handle, Handle>, std::string> make_one_pipe(bool inbound) {
  win32::OwnerOnlySecurity security;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::wstring name = unique_pipe_name();
    Handle server(::CreateNamedPipeW(
        name.c_str(), (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024, 64 * 1024, 0,
        security.attributes()));
    if (!server) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) continue;  // the name is taken: another one
      return std::unexpected(win32::error_text("CreateNamedPipeW", err));
    }
    Handle client(::CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!client) return std::unexpected(win32::last_error_text("CreateFileW (pipe)"));
    // The client is there already: this only confirms it.
    Overlapped o;
    if (!o.ok()) return std::unexpected(win32::last_error_text("CreateEventW"));
    if (!::ConnectNamedPipe(server.get(), &o.ov)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_IO_PENDING) {
        abandon(server.get(), o);
        return std::unexpected(std::string("ConnectNamedPipe: the pipe's own client did not connect"));
      }
      if (err != ERROR_PIPE_CONNECTED) return std::unexpected(win32::error_text("ConnectNamedPipe", err));
    }
    return std::make_pair(std::move(server), std::move(client));
  }
  return std::unexpected(std::string("CreateNamedPipeW: no free pipe name"));
}

// ---------------------------------------------------------------------------
// The single-instance guard.

std::string user_name() {
  wchar_t name[257];
  DWORD n = static_cast<DWORD>(std::size(name));
  return ::GetUserNameW(name, &n) ? win32::narrow(name) : std::string();
}

// Pipe names are machine-wide: the key carries the session, the name the user.
std::wstring instance_pipe_name(const std::string& key) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(guard_hash(user_name() + "|" + key)));
  return L"\\\\.\\pipe\\kestavion-webview-" + win32::widen(hex);
}

constexpr DWORD kMaxMessage = 64 * 1024;  // far beyond any argument list we send

class PipeListener final : public InstanceListener {
 public:
  explicit PipeListener(Handle pipe) : pipe_(std::move(pipe)) {}
  ~PipeListener() override {
    if (connecting_) abandon(pipe_.get(), connect_);
  }

  std::optional<std::string> receive(std::chrono::milliseconds timeout) override {
    if (!connect_.ok() || !io_.ok()) return std::nullopt;
    if (!connecting_) {
      connect_.rearm();
      if (::ConnectNamedPipe(pipe_.get(), &connect_.ov)) {
        connecting_ = false;
      } else {
        const DWORD err = ::GetLastError();
        if (err == ERROR_IO_PENDING) {
          connecting_ = true;
        } else if (err == ERROR_NO_DATA) {
          ::DisconnectNamedPipe(pipe_.get());  // a client came and went
          return std::nullopt;
        } else if (err != ERROR_PIPE_CONNECTED) {
          return std::nullopt;
        }
      }
    }
    if (connecting_) {
      auto done = finish(pipe_.get(), connect_, clamp_ms(timeout));
      if (done && !done->has_value()) return std::nullopt;  // nobody yet; the wait goes on
      connecting_ = false;
      if (!done) {
        ::DisconnectNamedPipe(pipe_.get());
        return std::nullopt;
      }
    }
    auto message = read_message();
    if (message) {
      // The answer, then the client's close (a disconnect would throw away
      // an answer that it has not read yet).
      if (write_reply()) wait_for_close();
    }
    ::DisconnectNamedPipe(pipe_.get());
    return message;
  }

 private:
  std::optional<std::string> read_message() {
    std::string text;
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      io_.rearm();
      DWORD err = ERROR_SUCCESS;
      if (!::ReadFile(pipe_.get(), buf, sizeof buf, nullptr, &io_.ov)) err = ::GetLastError();
      if (err != ERROR_SUCCESS && err != ERROR_IO_PENDING && err != ERROR_MORE_DATA) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto done = finish(pipe_.get(), io_, clamp_ms(left));
      if (done && !done->has_value()) {
        abandon(pipe_.get(), io_);
        return std::nullopt;
      }
      if (!done && done.error() != ERROR_MORE_DATA) return std::nullopt;
      DWORD n = 0;
      if (done) {
        n = **done;
      } else {
        (void)::GetOverlappedResult(pipe_.get(), &io_.ov, &n, FALSE);
      }
      text.append(buf, n);
      if (text.size() > kMaxMessage) return std::nullopt;
      if (done) return text;  // the whole message
    }
  }

  bool write_reply() {
    io_.rearm();
    if (!::WriteFile(pipe_.get(), "ok", 2, nullptr, &io_.ov) && ::GetLastError() != ERROR_IO_PENDING) return false;
    auto done = finish(pipe_.get(), io_, 2000);
    if (done && !done->has_value()) {
      abandon(pipe_.get(), io_);
      return false;
    }
    return done && **done == 2;
  }

  void wait_for_close() {
    char c;
    io_.rearm();
    if (!::ReadFile(pipe_.get(), &c, 1, nullptr, &io_.ov) && ::GetLastError() != ERROR_IO_PENDING) return;
    auto done = finish(pipe_.get(), io_, 2000);
    if (done && !done->has_value()) abandon(pipe_.get(), io_);
  }

  Handle pipe_;
  Overlapped connect_;
  Overlapped io_;
  bool connecting_ = false;
};

// The default value of an App Paths key under `root`, in the given view.
std::optional<std::filesystem::path> app_path_value(HKEY root, REGSAM view, const std::wstring& subkey) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return std::nullopt;
  std::wstring value(MAX_PATH, L'\0');
  std::optional<std::filesystem::path> out;
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    // REG_SZ, or REG_EXPAND_SZ expanded (which is asked for as REG_SZ).
    const LSTATUS s = ::RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
    if (s == ERROR_MORE_DATA) {
      value.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (s == ERROR_SUCCESS) {
      value.resize(bytes / sizeof(wchar_t));
      while (!value.empty() && value.back() == L'\0') value.pop_back();
      // Some installers write the path in quotes.
      if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
      if (!value.empty()) out = std::filesystem::path(value);
    }
    break;
  }
  ::RegCloseKey(key);
  return out;
}

}  // namespace

void ChildPipes::close_child_ends() {
  for (std::intptr_t* h : {&child_read, &child_write}) {
    if (*h != -1) ::CloseHandle(reinterpret_cast<HANDLE>(*h));
    *h = -1;
  }
}

std::expected<ChildPipes, std::string> make_child_pipes() {
  auto to_child = make_one_pipe(false);
  if (!to_child) return std::unexpected(to_child.error());
  auto from_child = make_one_pipe(true);
  if (!from_child) return std::unexpected(from_child.error());
  auto channel = std::make_unique<PipeServerChannel>(std::move(from_child->first), std::move(to_child->first));
  if (!channel->ready()) return std::unexpected(win32::last_error_text("CreateEventW"));
  ChildPipes p;
  p.ours = std::move(channel);
  p.child_read = reinterpret_cast<std::intptr_t>(to_child->second.release());
  p.child_write = reinterpret_cast<std::intptr_t>(from_child->second.release());
  return p;
}

void prepare_process_for_pipes() {}  // a write to a closed pipe is an error here, never a signal

PipeConvention native_pipe_convention() { return PipeConvention::handle_values; }

std::expected<std::unique_ptr<InstanceListener>, ClaimError> claim_instance(const std::string& key) {
  win32::OwnerOnlySecurity security;
  const std::wstring name = instance_pipe_name(key);
  Handle pipe(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 kMaxMessage, kMaxMessage, 0, security.attributes()));
  if (!pipe) {
    const DWORD err = ::GetLastError();
    return std::unexpected(err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY ? ClaimError::taken : ClaimError::failed);
  }
  return std::make_unique<PipeListener>(std::move(pipe));
}

bool hand_to_first_instance(const std::string& key, std::string_view message, std::chrono::milliseconds timeout) {
  if (message.size() > kMaxMessage) return false;
  const std::wstring name = instance_pipe_name(key);
  const auto end = std::chrono::steady_clock::now() + timeout;
  Handle pipe;
  for (;;) {
    pipe.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    // Busy: the first one is answering another start.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (::GetLastError() != ERROR_PIPE_BUSY || left.count() <= 0) return false;
    ::WaitNamedPipeW(name.c_str(), std::max<DWORD>(1, clamp_ms(left)));
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) return false;
  // The first instance may take the foreground only with the leave of the
  // process the user just started (this one): given before the hand-over.
  ULONG first_pid = 0;
  if (::GetNamedPipeServerProcessId(pipe.get(), &first_pid)) (void)::AllowSetForegroundWindow(first_pid);
  Overlapped o;
  if (!o.ok()) return false;
  auto left = [&] {
    return clamp_ms(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
  };
  if (!::WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), nullptr, &o.ov) &&
      ::GetLastError() != ERROR_IO_PENDING)
    return false;
  auto wrote = finish(pipe.get(), o, left());
  if (wrote && !wrote->has_value()) {
    abandon(pipe.get(), o);
    return false;
  }
  if (!wrote || **wrote != message.size()) return false;
  char reply[2];
  o.rearm();
  if (!::ReadFile(pipe.get(), reply, sizeof reply, nullptr, &o.ov) && ::GetLastError() != ERROR_IO_PENDING) return false;
  auto got = finish(pipe.get(), o, left());
  if (got && !got->has_value()) {
    abandon(pipe.get(), o);
    return false;
  }
  return got && **got == 2 && reply[0] == 'o' && reply[1] == 'k';
}

std::string session_name() {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return {};
  return "session=" + std::to_string(session);
}

std::optional<std::filesystem::path> registered_app_path(const std::string& exe_name) {
  const std::wstring subkey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + win32::widen(exe_name);
  if (auto p = app_path_value(HKEY_CURRENT_USER, 0, subkey)) return p;
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    if (auto p = app_path_value(HKEY_LOCAL_MACHINE, view, subkey)) return p;
  }
  return std::nullopt;
}

namespace {

// The window's own extended style while it waits off the screen, with a
// bit no style uses, so that a style of 0 is told from no property.
constexpr wchar_t kSavedStyle[] = L"kvwv.exstyle";
constexpr std::uintptr_t kSavedMark = 0x80000000u;

struct Settle {
  DWORD pid;
  int off_screen;
};

BOOL CALLBACK settle_one(HWND window, LPARAM data) {
  const auto* s = reinterpret_cast<const Settle*>(data);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner != s->pid || ::GetWindow(window, GW_OWNER) != nullptr) return TRUE;
  RECT rc{};
  if (!::GetWindowRect(window, &rc)) return TRUE;
  // A window the user minimised lies at -32000 too: never taken for one
  // that waits.
  const bool waiting = !::IsIconic(window) && waits_off_screen(rc.left, rc.top, s->off_screen);
  const auto saved = reinterpret_cast<std::uintptr_t>(::GetPropW(window, kSavedStyle));
  const auto style = static_cast<std::uint32_t>(::GetWindowLongPtrW(window, GWL_EXSTYLE));
  std::uint32_t wanted = style;
  if (waiting && saved == 0) {
    ::SetPropW(window, kSavedStyle, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(style) | kSavedMark));
    wanted = waiting_window_ex_style(style);
  } else if (!waiting && saved != 0) {
    ::RemovePropW(window, kSavedStyle);
    wanted = static_cast<std::uint32_t>(saved & ~kSavedMark);
  }
  if (wanted != style) {
    ::SetWindowLongPtrW(window, GWL_EXSTYLE, static_cast<LONG_PTR>(wanted));
    ::SetWindowPos(window, nullptr, 0, 0, 0, 0,
                   SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
  }
  return TRUE;
}

}  // namespace

void settle_task_switching(std::uint32_t browser_pid, int off_screen) {
  Settle s{browser_pid, off_screen};
  ::EnumWindows(settle_one, reinterpret_cast<LPARAM>(&s));
}

}  // namespace kv::platform::webview::browser

namespace kv::platform::webview {

std::expected<void, std::string> open_with_default_handler(const std::string& uri) {
  if (!browser::is_absolute_uri(uri)) return std::unexpected("not an absolute URI: " + uri);
  const auto wide = win32::widen_strict(uri);
  if (!wide) return std::unexpected("not an absolute URI: " + uri);
  // Greater than 32 is success; the handler runs on its own.
  const auto result = reinterpret_cast<std::intptr_t>(
      ::ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return std::unexpected("no program could open it (ShellExecute error " + std::to_string(result) + ")");
  return {};
}

}  // namespace kv::platform::webview
