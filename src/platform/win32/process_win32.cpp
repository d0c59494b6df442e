// Child processes on Windows: CreateProcessW with an explicit list of the
// handles the child inherits, so that it gets its own standard handles and
// nothing else, whatever else this process holds.
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <iphlpapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/win32/command_line.h"
#include "platform/win32/launch_job.h"
#include "platform/win32/win32_util.h"

namespace kv::platform {

namespace {

using win32::error_text;
using win32::Handle;
using win32::handle_to_int;
using win32::int_to_handle;
using win32::last_error_text;

void close_int_handle(int& h) {
  if (h != -1) {
    ::CloseHandle(int_to_handle(h));
    h = -1;
  }
}

HANDLE process_handle(std::intptr_t v) { return reinterpret_cast<HANDLE>(v); }

bool has_extension(const std::wstring& name) {
  const auto slash = name.find_last_of(L"\\/");
  const auto dot = name.find_last_of(L'.');
  return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
}

bool is_file(const std::wstring& p) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The file to start. A name with a folder is taken as it is. A bare name
// ("reg", "ipconfig") is looked for in the system folder, then in each
// absolute folder of PATH, with ".exe" added when it has no extension; never
// in the current folder or beside this program, where a planted file could
// stand in for a system tool.
std::optional<std::wstring> resolve_program(const std::filesystem::path& program) {
  const std::wstring name = program.native();
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  const std::wstring file = has_extension(name) ? name : name + L".exe";
  std::vector<std::wstring> dirs;
  wchar_t sys[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  if (n > 0 && n < MAX_PATH) dirs.emplace_back(sys, n);
  const DWORD len = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (len > 0) {
    std::wstring path(len, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(L"PATH", path.data(), len);
    path.resize(got < len ? got : 0);
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(L';', start);
      if (end == std::wstring::npos) end = path.size();
      std::wstring dir = path.substr(start, end - start);
      if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
      if (std::filesystem::path(dir).is_absolute()) dirs.push_back(dir);
      start = end + 1;
    }
  }
  for (const auto& d : dirs) {
    std::wstring cand = d;
    if (!cand.empty() && cand.back() != L'\\' && cand.back() != L'/') cand.push_back(L'\\');
    cand += file;
    if (is_file(cand)) return cand;
  }
  return std::nullopt;
}

// The current environment as "NAME=value" entries.
std::vector<std::wstring> current_environment() {
  std::vector<std::wstring> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring e(p);
    p += e.size() + 1;
    out.push_back(std::move(e));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

// An inheritable copy of `h` for one child; empty for no handle.
Handle inheritable_copy(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Handle();
  return Handle(dup);
}

Handle open_null_device(bool write) {
  return Handle(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
}

// The job object of the children that end with this process: when the last
// handle to it closes (this process ends, however it ends), the system ends
// every process in it. One per process; never inherited.
HANDLE own_kill_on_close_job() {
  static const HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return HANDLE{};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
      ::CloseHandle(j);
      return HANDLE{};
    }
    return j;
  }();
  return job;
}

std::atomic<HANDLE> job_for_tests{nullptr};

HANDLE kill_on_close_job() {
  const HANDLE replaced = job_for_tests.load();
  return replaced != nullptr ? replaced : own_kill_on_close_job();
}

// A handle of the caller's, made inheritable for one launch and put back as
// it was afterwards.
class LentHandle {
 public:
  explicit LentHandle(HANDLE h) : h_(h) {
    ok_ = ::GetHandleInformation(h_, &flags_) &&
          ::SetHandleInformation(h_, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  ~LentHandle() {
    if (ok_) ::SetHandleInformation(h_, HANDLE_FLAG_INHERIT, flags_ & HANDLE_FLAG_INHERIT);
  }
  LentHandle(const LentHandle&) = delete;
  LentHandle& operator=(const LentHandle&) = delete;
  bool ok() const { return ok_; }

 private:
  HANDLE h_;
  DWORD flags_ = 0;
  bool ok_ = false;
};

struct AttributeList {
  std::unique_ptr<unsigned char[]> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list != nullptr) ::DeleteProcThreadAttributeList(list);
  }
};

}  // namespace

std::mutex& process_creation_lock() {
  static std::mutex m;
  return m;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

Process::~Process() { release(); }

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    handle_ = std::exchange(o.handle_, 0);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    outside_job_ = std::exchange(o.outside_job_, false);
    status_ = o.status_;
  }
  return *this;
}

void Process::release() {
  close_int_handle(in_);
  close_int_handle(out_);
  close_int_handle(err_);
  if (handle_ != 0) ::CloseHandle(process_handle(handle_));
  handle_ = 0;
  pid_ = -1;
  reaped_ = false;
}

void Process::close_stdin() { close_int_handle(in_); }

std::expected<void, std::string> Process::kill() {
  if (pid_ <= 0 || handle_ == 0) return std::unexpected("no process");
  if (reaped_) return {};
  const HANDLE h = process_handle(handle_);
  if (::TerminateProcess(h, 1)) return {};
  const DWORD err = ::GetLastError();
  // A process that has already ended cannot be terminated: that is success.
  if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return {};
  return std::unexpected(error_text("TerminateProcess", err));
}

namespace {
std::expected<ExitCode, std::string> exit_code_of(HANDLE h) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(h, &code)) return std::unexpected(last_error_text("GetExitCodeProcess"));
  return static_cast<ExitCode>(code);
}
}  // namespace

std::expected<ExitCode, std::string> Process::wait() {
  if (pid_ <= 0 || handle_ == 0) return std::unexpected("no process");
  close_stdin();
  if (reaped_) return status_;
  if (::WaitForSingleObject(process_handle(handle_), INFINITE) != WAIT_OBJECT_0)
    return std::unexpected(last_error_text("WaitForSingleObject"));
  auto code = exit_code_of(process_handle(handle_));
  if (!code) return code;
  reaped_ = true;
  status_ = *code;
  return status_;
}

std::expected<std::optional<ExitCode>, std::string> Process::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || handle_ == 0) return std::unexpected("no process");
  if (reaped_) return std::optional<ExitCode>(status_);
  const auto ms = std::clamp<long long>(limit.count(), 0, INFINITE - 1);
  const DWORD r = ::WaitForSingleObject(process_handle(handle_), static_cast<DWORD>(ms));
  if (r == WAIT_TIMEOUT) return std::optional<ExitCode>();
  if (r != WAIT_OBJECT_0) return std::unexpected(last_error_text("WaitForSingleObject"));
  auto code = exit_code_of(process_handle(handle_));
  if (!code) return std::unexpected(code.error());
  reaped_ = true;
  status_ = *code;
  return std::optional<ExitCode>(status_);
}

std::expected<std::optional<ExitCode>, std::string> Process::try_wait() {
  return wait_for(std::chrono::milliseconds(0));
}

std::expected<Process, std::string> spawn(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const LaunchOptions& options) {
  const auto exe = resolve_program(program);
  if (!exe) return std::unexpected(error_text(("cannot start " + program.string()).c_str(), ERROR_FILE_NOT_FOUND));
  auto line = win32::build_command_line(program.string(), args);
  if (!line) return std::unexpected("cannot start " + program.string() + ": " + line.error());

  std::wstring env_block;
  if (!options.env_add.empty()) {
    std::vector<std::pair<std::wstring, std::wstring>> add;
    for (const auto& [n, v] : options.env_add) add.emplace_back(win32::widen(n), win32::widen(v));
    env_block = win32::environment_block(current_environment(), add);
  }
  std::wstring cwd;
  if (options.working_dir) {
    std::error_code ec;
    cwd = std::filesystem::absolute(*options.working_dir, ec).native();
    if (ec) cwd = options.working_dir->native();
  }

  // This process's ends and the child's ends, all non-inheritable for now.
  Handle our_in, our_out, our_err;
  Handle child_in, child_out, child_err;
  auto make_pipe = [](Handle& read_end, Handle& write_end) {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, 65536)) return false;
    read_end.reset(r);
    write_end.reset(w);
    return true;
  };
  switch (options.stdin_from) {
    case StdinFrom::null_device:
      child_in = open_null_device(false);
      break;
    case StdinFrom::inherit:
      break;
    case StdinFrom::file:
      child_in.reset(::CreateFileW(options.stdin_file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!child_in) return std::unexpected(last_error_text(("open " + options.stdin_file.string()).c_str()));
      break;
    case StdinFrom::bytes:
    case StdinFrom::pipe:
      if (!make_pipe(child_in, our_in)) return std::unexpected(last_error_text("CreatePipe"));
      break;
  }
  auto prepare_output = [&](OutputTo to, Handle& ours, Handle& childs) {
    if (to == OutputTo::null_device) childs = open_null_device(true);
    if (to == OutputTo::capture) return make_pipe(ours, childs);
    return true;
  };
  if (!prepare_output(options.stdout_to, our_out, child_out) || !prepare_output(options.stderr_to, our_err, child_err))
    return std::unexpected(last_error_text("CreatePipe"));

  std::lock_guard<std::mutex> lock(process_creation_lock());

  // Inheritable copies exist only while this lock is held.
  Handle inh_in = inheritable_copy(options.stdin_from == StdinFrom::inherit ? ::GetStdHandle(STD_INPUT_HANDLE)
                                                                             : child_in.get());
  Handle inh_out = inheritable_copy(options.stdout_to == OutputTo::inherit ? ::GetStdHandle(STD_OUTPUT_HANDLE)
                                                                            : child_out.get());
  Handle inh_err = inheritable_copy(options.stderr_to == OutputTo::inherit ? ::GetStdHandle(STD_ERROR_HANDLE)
                                                                            : child_err.get());
  std::vector<HANDLE> inherit;
  for (const Handle* h : {&inh_in, &inh_out, &inh_err})
    if (*h) inherit.push_back(h->get());
  // Handed-on pipe ends keep their values: the child learns them from its
  // command line.
  std::vector<std::unique_ptr<LentHandle>> lent;
  for (std::intptr_t v : options.pass_handles) {
    const auto h = reinterpret_cast<HANDLE>(v);
    lent.push_back(std::make_unique<LentHandle>(h));
    if (!lent.back()->ok()) return std::unexpected(last_error_text("SetHandleInformation"));
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  HANDLE job = nullptr;
  if (options.end_with_parent) {
    job = kill_on_close_job();
    if (job == nullptr) return std::unexpected(last_error_text("CreateJobObjectW"));
  }

  AttributeList attrs;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attrs.storage = std::make_unique<unsigned char[]>(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.storage.get());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
    return std::unexpected(last_error_text("InitializeProcThreadAttributeList"));
  attrs.list = list;
  if (!inherit.empty() &&
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr))
    return std::unexpected(last_error_text("UpdateProcThreadAttribute"));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inh_in.get();
  si.StartupInfo.hStdOutput = inh_out.get();
  si.StartupInfo.hStdError = inh_err.get();
  si.lpAttributeList = list;

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (options.no_window) flags |= CREATE_NO_WINDOW;
  if (options.low_priority) flags |= BELOW_NORMAL_PRIORITY_CLASS;
  // Into the job before it runs a single instruction (or starts a child).
  if (job != nullptr) flags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = *line;  // CreateProcessW may write to it
  const BOOL ok = ::CreateProcessW(exe->c_str(), cmd.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags,
                                   env_block.empty() ? nullptr : env_block.data(), cwd.empty() ? nullptr : cwd.c_str(),
                                   &si.StartupInfo, &pi);
  if (!ok) return std::unexpected(last_error_text(("cannot start " + program.string()).c_str()));
  Handle thread(pi.hThread);
  // A parent job of an unusual kind can refuse the assignment (a job that
  // forbids nested jobs, a system before nested jobs). The child then runs
  // without it: the ordered stop still ends it, only a crash of this process
  // would leave it behind. The caller learns it through outside_job().
  bool outside_job = false;
  if (job != nullptr) {
    if (!::AssignProcessToJobObject(job, pi.hProcess)) outside_job = true;
    ::ResumeThread(thread.get());
  }

  Process p;
  p.pid_ = static_cast<long>(pi.dwProcessId);
  p.handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  p.outside_job_ = outside_job;
  p.in_ = our_in ? handle_to_int(our_in.release()) : -1;
  p.out_ = our_out ? handle_to_int(our_out.release()) : -1;
  p.err_ = our_err ? handle_to_int(our_err.release()) : -1;
  return p;
}

namespace win32 {
void replace_launch_job_for_tests(HANDLE job) { job_for_tests.store(job); }
}  // namespace win32

struct ProcessAccess {
  static int take_in(Process& p) { return std::exchange(p.in_, -1); }
  static int take_out(Process& p) { return std::exchange(p.out_, -1); }
  static int take_err(Process& p) { return std::exchange(p.err_, -1); }
};

namespace {

void read_all(HANDLE h, std::string& sink) {
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr) || got == 0) break;
    sink.append(buf, got);
  }
}

void write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    if (!::WriteFile(h, data.data(), want, &put, nullptr) || put == 0) break;
    data.remove_prefix(put);
  }
}

}  // namespace

std::expected<RunResult, std::string> run(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const LaunchOptions& options) {
  auto p = spawn(program, args, options);
  if (!p) return std::unexpected(p.error());
  RunResult r;
  Handle in(int_to_handle(ProcessAccess::take_in(*p)));
  Handle out(int_to_handle(ProcessAccess::take_out(*p)));
  Handle err(int_to_handle(ProcessAccess::take_err(*p)));
  {
    // Anonymous pipes have no waiting on several at once: one thread per
    // stream, so a child that fills one pipe never stalls on the other.
    std::jthread feeder, err_reader;
    if (in) {
      feeder = std::jthread([&in, data = std::string_view(options.stdin_bytes)] {
        write_all(in.get(), data);
        in.reset();
      });
    }
    if (err) err_reader = std::jthread([&] { read_all(err.get(), r.err); });
    if (out) read_all(out.get(), r.out);
  }
  auto code = p->wait();
  if (!code) return std::unexpected(code.error());
  r.exit_code = *code;
  return r;
}

namespace {

// Feeds a child's input on a thread of its own: anonymous pipes cannot be
// written without blocking, and a child that stops reading must not stall
// the draining of its outputs. The caller hands one piece at a time.
class InputFeeder {
 public:
  explicit InputFeeder(Handle pipe) : pipe_(std::move(pipe)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      {
        std::lock_guard<std::mutex> lock(m_);
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &thread_handle_, 0,
                          FALSE, DUPLICATE_SAME_ACCESS);
      }
      run(stop);
    });
  }
  ~InputFeeder() { finish(); }
  InputFeeder(const InputFeeder&) = delete;
  InputFeeder& operator=(const InputFeeder&) = delete;

  // Whether the last piece is written (or could not be: the child stopped
  // reading, see failed()).
  bool idle() {
    std::lock_guard<std::mutex> lock(m_);
    return !busy_;
  }
  bool failed() {
    std::lock_guard<std::mutex> lock(m_);
    return failed_;
  }
  void give(std::string_view piece) {
    {
      std::lock_guard<std::mutex> lock(m_);
      piece_ = piece;
      busy_ = true;
    }
    cv_.notify_all();
  }
  // Waits at most `limit` for the current piece to be written.
  void wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, limit, [&] { return !busy_; });
  }
  // Ends the input: a write under way is cancelled, the pipe closed.
  void finish() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    cv_.notify_all();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return done_; })) break;
        if (thread_handle_ != nullptr) ::CancelSynchronousIo(thread_handle_);
      }
    }
    thread_.join();
    if (thread_handle_ != nullptr) ::CloseHandle(thread_handle_);
    thread_handle_ = nullptr;
    pipe_.reset();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(m_);
    while (!stop.stop_requested()) {
      cv_.wait(lock, [&] { return busy_ || stop.stop_requested(); });
      if (stop.stop_requested()) break;
      std::string_view rest = piece_;
      lock.unlock();
      bool ok = true;
      while (!rest.empty() && !stop.stop_requested()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20));
        DWORD put = 0;
        if (!::WriteFile(pipe_.get(), rest.data(), want, &put, nullptr) || put == 0) {
          ok = false;  // the child stopped reading (it ended), or the write was cancelled
          break;
        }
        rest.remove_prefix(put);
      }
      lock.lock();
      if (!ok) failed_ = true;
      busy_ = false;
      cv_.notify_all();
    }
    done_ = true;
    cv_.notify_all();
  }

  Handle pipe_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string_view piece_;
  bool busy_ = false;
  bool failed_ = false;
  bool done_ = false;
  HANDLE thread_handle_ = nullptr;
  std::jthread thread_;  // last: it starts once everything above exists
};

enum class Drain { nothing, data, ended, refused };

// Reads what a captured output holds now, without waiting for more.
Drain drain_available(Handle& h, const std::function<bool(std::string_view)>& sink) {
  if (!h) return Drain::nothing;
  DWORD available = 0;
  if (!::PeekNamedPipe(h.get(), nullptr, 0, nullptr, &available, nullptr)) {
    h.reset();  // the child closed its end (ERROR_BROKEN_PIPE), or the pipe failed
    return Drain::ended;
  }
  if (available == 0) return Drain::nothing;
  char buf[65536];
  DWORD got = 0;
  if (!::ReadFile(h.get(), buf, std::min<DWORD>(available, sizeof buf), &got, nullptr) || got == 0) {
    h.reset();
    return Drain::ended;
  }
  if (sink && !sink(std::string_view(buf, got))) return Drain::refused;
  return Drain::data;
}

}  // namespace

ExchangeEnd exchange_with_child(Process& child, const PipeExchange& x) {
  std::optional<InputFeeder> feeder;
  if (x.next_input) {
    Handle in(int_to_handle(ProcessAccess::take_in(child)));
    if (in) feeder.emplace(std::move(in));
  }
  Handle out(int_to_handle(ProcessAccess::take_out(child)));
  Handle err(int_to_handle(ProcessAccess::take_err(child)));
  bool input_done = !feeder;
  ExchangeEnd end = ExchangeEnd::outputs_ended;
  // Anonymous pipes cannot be waited on: outputs are looked at every few
  // milliseconds while nothing happens, at once while data flows.
  const auto poll = std::max(std::chrono::milliseconds(1), x.poll);
  auto idle_wait = std::chrono::milliseconds(1);
  while (out || err || !input_done) {
    if (x.stop_requested && x.stop_requested()) {
      end = ExchangeEnd::stop_requested;
      break;
    }
    bool progress = false;
    if (!input_done && feeder->idle()) {
      if (feeder->failed()) {
        // The child stopped reading (it ended): its outputs and exit status tell why.
        feeder->finish();
        input_done = true;
      } else {
        std::string_view piece;
        if (!x.next_input(piece)) {
          end = ExchangeEnd::input_failed;
          break;
        }
        if (piece.empty()) {
          feeder->finish();  // end of input for the child
          input_done = true;
        } else {
          feeder->give(piece);
        }
        progress = true;
      }
    }
    bool refused = false;
    for (auto [h, sink] : {std::pair{&out, &x.on_stdout}, std::pair{&err, &x.on_stderr}}) {
      if (refused) break;
      switch (drain_available(*h, *sink)) {
        case Drain::nothing:
          break;
        case Drain::refused:
          refused = true;
          break;
        case Drain::data:
        case Drain::ended:
          progress = true;
          break;
      }
    }
    if (refused) {
      end = ExchangeEnd::sink_refused;
      break;
    }
    if (progress) {
      idle_wait = std::chrono::milliseconds(1);
    } else {
      if (!input_done) {
        feeder->wait_idle(idle_wait);
      } else {
        std::this_thread::sleep_for(idle_wait);
      }
      idle_wait = std::min(idle_wait * 2, std::min(poll, std::chrono::milliseconds(16)));
    }
  }
  if (feeder) feeder->finish();
  return end;
}

void lower_current_thread_priority() { (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

// --- other processes -------------------------------------------------------

namespace {

// ProcessCommandLineInformation (Windows 8.1 and later): the command line of
// a process opened for limited query access.
constexpr int kProcessCommandLineInformation = 60;

using QueryProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

QueryProcess query_process() {
  static const QueryProcess query = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr ? reinterpret_cast<QueryProcess>(
                                  reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationProcess")))
                            : nullptr;
  }();
  return query;
}

// The command line as the process got it, asked of the system (Windows 8.1
// and later) with limited query access.
std::optional<std::wstring> command_line_by_query(HANDLE h) {
  const QueryProcess query = query_process();
  if (query == nullptr) return std::nullopt;
  ULONG size = 0;
  const auto cls = static_cast<PROCESSINFOCLASS>(kProcessCommandLineInformation);
  query(h, cls, nullptr, 0, &size);
  if (size < sizeof(UNICODE_STRING) || size > (1u << 20)) return std::nullopt;
  auto buf = std::make_unique<unsigned char[]>(size);
  if (query(h, cls, buf.get(), size, &size) < 0) return std::nullopt;
  const auto* us = reinterpret_cast<const UNICODE_STRING*>(buf.get());
  if (us->Buffer == nullptr) return std::nullopt;
  return std::wstring(us->Buffer, us->Length / sizeof(wchar_t));
}

// The same read from the process's own parameter block, for systems that do
// not answer the query above (Wine among them). Needs read access to its
// memory, which a process of the same user grants.
std::optional<std::wstring> command_line_from_memory(DWORD pid) {
  const QueryProcess query = query_process();
  if (query == nullptr) return std::nullopt;
  Handle h(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!h) return std::nullopt;
  PROCESS_BASIC_INFORMATION pbi{};
  ULONG len = 0;
  if (query(h.get(), ProcessBasicInformation, &pbi, sizeof pbi, &len) < 0 || pbi.PebBaseAddress == nullptr)
    return std::nullopt;
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!::ReadProcessMemory(h.get(), pbi.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      peb.ProcessParameters == nullptr ||
      !::ReadProcessMemory(h.get(), peb.ProcessParameters, &params, sizeof params, nullptr))
    return std::nullopt;
  const USHORT bytes = params.CommandLine.Length;
  if (params.CommandLine.Buffer == nullptr || bytes == 0) return std::nullopt;
  std::wstring line(bytes / sizeof(wchar_t), L'\0');
  if (!::ReadProcessMemory(h.get(), params.CommandLine.Buffer, line.data(), bytes, nullptr)) return std::nullopt;
  return line;
}

std::vector<std::string> command_line_of(HANDLE h, DWORD pid) {
  auto line = command_line_by_query(h);
  if (!line) line = command_line_from_memory(pid);
  if (!line) return {};
  std::vector<std::string> args;
  for (const auto& a : win32::split_command_line(*line)) args.push_back(win32::narrow(a));
  return args;
}

}  // namespace

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> list;
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return list;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == 0) continue;
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
    if (!h) continue;  // another user's, or a protected process
    std::wstring image(32768, L'\0');
    DWORD len = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(h.get(), 0, image.data(), &len)) continue;
    image.resize(len);
    // A path that is not Unicode text has no UTF-8 form to compare with.
    if (!win32::valid_utf16(image)) continue;
    ProcessInfo info;
    info.pid = e.th32ProcessID;
    info.exe = std::filesystem::path(image);
    info.args = command_line_of(h.get(), e.th32ProcessID);
    list.push_back(std::move(info));
  }
  return list;
}

std::expected<void, std::string> kill_pid(std::uint32_t pid) {
  if (pid == 0) return std::unexpected("no process");
  Handle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!h) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_INVALID_PARAMETER) return {};  // no such process
    return std::unexpected(error_text("OpenProcess", err));
  }
  if (::TerminateProcess(h.get(), 1)) return {};
  const DWORD err = ::GetLastError();
  if (::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) return {};
  return std::unexpected(error_text("TerminateProcess", err));
}

namespace {
struct CloseRequest {
  DWORD pid;
  bool posted = false;
};
BOOL CALLBACK post_close(HWND wnd, LPARAM param) {
  auto* req = reinterpret_cast<CloseRequest*>(param);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(wnd, &owner);
  if (owner == req->pid && ::GetWindow(wnd, GW_OWNER) == nullptr && ::IsWindowVisible(wnd)) {
    if (::PostMessageW(wnd, WM_CLOSE, 0, 0)) req->posted = true;
  }
  return TRUE;
}
}  // namespace

std::expected<void, std::string> request_termination(std::uint32_t pid) {
  if (pid == 0) return std::unexpected("no process");
  if (!pid_alive(pid)) return {};
  // A windowed program is asked by closing its windows; a console program
  // started in a process group of its own on this console gets Ctrl-Break.
  CloseRequest req{pid};
  ::EnumWindows(post_close, reinterpret_cast<LPARAM>(&req));
  if (req.posted) return {};
  if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid)) return {};
  return std::unexpected(last_error_text("GenerateConsoleCtrlEvent"));
}

bool pid_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  Handle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look at
  return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

std::optional<std::uint32_t> tcp_listener_pid(std::uint16_t port) {
  // The system's TCP tables with each socket's owner; ports in network order.
  // An owner of 0 (the idle process: never a listener) means it is not shown.
  const DWORD want = ::htons(port);
  for (ULONG family : {AF_INET, AF_INET6}) {
    std::vector<unsigned char> buf;
    DWORD size = 0;
    DWORD r = ERROR_INSUFFICIENT_BUFFER;
    for (int tries = 0; tries < 4 && r == ERROR_INSUFFICIENT_BUFFER; ++tries) {
      buf.resize(size);
      r = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (r != NO_ERROR) continue;
    if (family == AF_INET) {
      const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& row = t->table[i];
        const DWORD addr = ::ntohl(row.dwLocalAddr);
        if ((row.dwLocalPort & 0xFFFF) == want && (addr == 0 || (addr >> 24) == 127) && row.dwOwningPid != 0)
          return row.dwOwningPid;
      }
    } else {
      const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
      static const unsigned char any[16] = {};
      static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& row = t->table[i];
        if ((row.dwLocalPort & 0xFFFF) == want && row.dwOwningPid != 0 &&
            (std::memcmp(row.ucLocalAddr, any, 16) == 0 || std::memcmp(row.ucLocalAddr, loopback, 16) == 0))
          return row.dwOwningPid;
      }
    }
  }
  return std::nullopt;
}

}  // namespace kv::platform
