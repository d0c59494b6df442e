// Child processes on Windows: CreateProcessW with an explicit list of the
// handles the child inherits, so that it gets its own standard handles and
// nothing else, whatever else this process holds.
#include "platform/win32/win32_util.h"  // <windows.h> first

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

#include "platform/portable/process_primitives.h"
#include "platform/process.h"
#include "platform/win32/child_input.h"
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

  return ProcessAccess::make(static_cast<long>(pi.dwProcessId), reinterpret_cast<std::intptr_t>(pi.hProcess),
                             our_in ? handle_to_int(our_in.release()) : -1,
                             our_out ? handle_to_int(our_out.release()) : -1,
                             our_err ? handle_to_int(our_err.release()) : -1, outside_job);
}

namespace win32 {
void replace_launch_job_for_tests(HANDLE job) { job_for_tests.store(job); }
}  // namespace win32

namespace {
std::atomic<win32::PipeWrite> input_write_for_tests{nullptr};
std::atomic<win32::FeederWaitHook> feeder_wait_hook_for_tests{nullptr};
}  // namespace

namespace win32 {
void replace_child_input_write_for_tests(PipeWrite write) { input_write_for_tests.store(write); }
void replace_feeder_wait_hook_for_tests(FeederWaitHook hook) { feeder_wait_hook_for_tests.store(hook); }
}  // namespace win32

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
  // reading, see failure()).
  bool idle() {
    std::lock_guard<std::mutex> lock(m_);
    notice_lost_thread();
    return !busy_;
  }
  // The system's code for why the child's input could not be written (0:
  // it could so far).
  DWORD failure() {
    std::lock_guard<std::mutex> lock(m_);
    return failure_;
  }
  // How many bytes were written since the last call.
  std::size_t take_written() {
    std::lock_guard<std::mutex> lock(m_);
    return std::exchange(written_, 0);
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
    cv_.wait_for(lock, limit, [&] {
      notice_lost_thread();
      return !busy_;
    });
  }
  // Ends the input: a write under way is cancelled, the pipe closed.
  void finish() {
    if (!thread_.joinable()) return;
    {
      // Under the lock, like every change the thread waits for: a stop
      // asked for between its look at what to do and its wait would be
      // missed, and the thread (the child's input with it) would wait for
      // ever.
      std::lock_guard<std::mutex> lock(m_);
      thread_.request_stop();
    }
    cv_.notify_all();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(10), [&] {
              notice_lost_thread();
              return done_;
            }))
          break;
        if (thread_handle_ != nullptr) ::CancelSynchronousIo(thread_handle_);
      }
    }
    thread_.join();
    if (thread_handle_ != nullptr) ::CloseHandle(thread_handle_);
    thread_handle_ = nullptr;
    pipe_.reset();
  }

 private:
  // Takes a thread that has ended without saying so (its handle is
  // signalled) as done, its piece as not written: Wine ends a thread whose
  // request to it fails ("wine client error: partial write") in the middle
  // of WriteFile. m_ held.
  void notice_lost_thread() {
    if (done_ || thread_handle_ == nullptr || ::WaitForSingleObject(thread_handle_, 0) != WAIT_OBJECT_0) return;
    done_ = true;
    busy_ = false;
    if (failure_ == 0) failure_ = ERROR_OPERATION_ABORTED;
  }

  void run(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(m_);
    while (!stop.stop_requested()) {
      cv_.wait(lock, [&] {
        if (busy_ || stop.stop_requested()) return true;
        if (const win32::FeederWaitHook hook = feeder_wait_hook_for_tests.load()) hook();
        return false;
      });
      if (stop.stop_requested()) break;
      std::string_view rest = piece_;
      lock.unlock();
      DWORD failure = 0;
      std::size_t written = 0;
      const win32::PipeWrite write = input_write_for_tests.load();
      while (!rest.empty() && !stop.stop_requested()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20));
        DWORD put = 0;
        const BOOL ok = write != nullptr ? write(pipe_.get(), rest.data(), want, &put)
                                         : ::WriteFile(pipe_.get(), rest.data(), want, &put, nullptr);
        if (!ok || put == 0) {
          // The child stopped reading (it ended), or the write was cancelled.
          failure = put == 0 && ::GetLastError() == ERROR_SUCCESS ? ERROR_NO_DATA : ::GetLastError();
          break;
        }
        rest.remove_prefix(put);
        written += put;
      }
      lock.lock();
      written_ += written;
      if (failure != 0) failure_ = failure;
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
  std::size_t written_ = 0;
  DWORD failure_ = 0;
  bool done_ = false;
  HANDLE thread_handle_ = nullptr;
  std::jthread thread_;  // last: it starts once everything above exists
};

}  // namespace

namespace sys {

std::expected<void, OsError> kill_child(Child child) {
  if (::TerminateProcess(process_handle(child.handle), 1)) return {};
  return std::unexpected(OsError{"TerminateProcess", ::GetLastError()});
}

std::expected<std::optional<ExitCode>, OsError> wait_child(Child child,
                                                           std::optional<std::chrono::milliseconds> limit) {
  const HANDLE h = process_handle(child.handle);
  const DWORD ms = limit ? static_cast<DWORD>(std::clamp<long long>(limit->count(), 0, INFINITE - 1)) : INFINITE;
  const DWORD r = ::WaitForSingleObject(h, ms);
  if (r == WAIT_TIMEOUT) return std::optional<ExitCode>();
  if (r != WAIT_OBJECT_0) return std::unexpected(OsError{"WaitForSingleObject", ::GetLastError()});
  DWORD code = 0;
  if (!::GetExitCodeProcess(h, &code)) return std::unexpected(OsError{"GetExitCodeProcess", ::GetLastError()});
  return std::optional<ExitCode>(static_cast<ExitCode>(code));
}

void release_child(Child child) { ::CloseHandle(process_handle(child.handle)); }

void close_pipe_end(int& end) {
  if (end != -1) ::CloseHandle(int_to_handle(std::exchange(end, -1)));
}

bool child_stopped_reading(const OsError& failure) {
  return failure.code == ERROR_NO_DATA || failure.code == ERROR_BROKEN_PIPE;
}

// Anonymous pipes cannot be waited on, nor written without blocking: the
// input is fed on a thread of its own, and the outputs are looked at every
// few milliseconds while nothing happens.
struct ChildPipes::State {
  std::optional<InputFeeder> feeder;
  Handle out, err;
  // What PeekNamedPipe last found in each output; ended: the child closed it.
  DWORD out_available = 0, err_available = 0;
  bool out_ended = false, err_ended = false;
};

ChildPipes::ChildPipes(int in, int out, int err) : state_(std::make_unique<State>()) {
  if (in != -1) state_->feeder.emplace(Handle(int_to_handle(in)));
  state_->out.reset(out != -1 ? int_to_handle(out) : nullptr);
  state_->err.reset(err != -1 ? int_to_handle(err) : nullptr);
}

ChildPipes::~ChildPipes() { close_input(); }

bool ChildPipes::input_open() const { return state_->feeder.has_value(); }
bool ChildPipes::output_open(Stream s) const { return static_cast<bool>(s == Stream::out ? state_->out : state_->err); }

void ChildPipes::close_input() {
  if (!state_->feeder) return;
  state_->feeder->finish();
  state_->feeder.reset();
}

namespace {
// Whether an output has data or has ended.
bool output_ready(const Handle& h, DWORD& available, bool& ended) {
  if (!h) return false;
  if (ended) return true;
  if (!::PeekNamedPipe(h.get(), nullptr, 0, nullptr, &available, nullptr)) {
    ended = true;  // the child closed its end (ERROR_BROKEN_PIPE), or the pipe failed
    return true;
  }
  return available > 0;
}
}  // namespace

std::expected<ChildPipes::Ready, OsError> ChildPipes::wait(std::chrono::milliseconds limit) {
  State& s = *state_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto idle_wait = std::chrono::milliseconds(1);
  for (;;) {
    Ready ready;
    ready.input = s.feeder && s.feeder->idle();
    ready.out = output_ready(s.out, s.out_available, s.out_ended);
    ready.err = output_ready(s.err, s.err_available, s.err_ended);
    const auto now = std::chrono::steady_clock::now();
    if (ready.input || ready.out || ready.err || now >= deadline) return ready;
    const auto pause = std::min(idle_wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (s.feeder) {
      s.feeder->wait_idle(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
    idle_wait = std::min(idle_wait * 2, std::chrono::milliseconds(16));
  }
}

std::expected<std::size_t, OsError> ChildPipes::write_some(std::string_view data) {
  InputFeeder& feeder = *state_->feeder;
  if (!feeder.idle()) return 0;
  if (const DWORD failure = feeder.failure(); failure != 0) return std::unexpected(OsError{"WriteFile", failure});
  if (const std::size_t written = feeder.take_written(); written > 0) return written;
  feeder.give(data);
  return 0;
}

std::optional<std::size_t> ChildPipes::read_some(Stream stream, char* buf, std::size_t size) {
  State& s = *state_;
  Handle& h = stream == Stream::out ? s.out : s.err;
  DWORD& available = stream == Stream::out ? s.out_available : s.err_available;
  const bool ended = stream == Stream::out ? s.out_ended : s.err_ended;
  DWORD got = 0;
  if (ended || !::ReadFile(h.get(), buf, static_cast<DWORD>(std::min<std::size_t>({available, size, 1u << 20})), &got,
                           nullptr) ||
      got == 0) {
    h.reset();
    return std::nullopt;
  }
  available = 0;
  return got;
}

}  // namespace sys

void lower_current_thread_priority() { (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace kv::platform
