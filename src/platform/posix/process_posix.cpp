#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <thread>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/posix/posix_util.h"

extern char** environ;

namespace kv::platform {

namespace {

using posix::errno_text;

constexpr int kLowPriorityNice = 10;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

ExitCode decode_status(int status) {
  if (WIFEXITED(status)) return static_cast<ExitCode>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<ExitCode>(128 + WTERMSIG(status));
  return 255;
}

// Resolves a bare program name on PATH (before the launch, so nothing
// unsafe happens between fork and exec).
std::string resolve_program(const std::filesystem::path& program) {
  const std::string p = program.string();
  if (p.find('/') != std::string::npos) return p;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + p;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return p;
}

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& add) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string_view name = kv.substr(0, eq);
    bool replaced = false;
    for (const auto& [n, v] : add) {
      if (n == name) replaced = true;
    }
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [n, v] : add) env.push_back(n + "=" + v);
  return env;
}

// Everything the child needs, prepared before the fork: after it, the child
// may only make system calls (another thread may hold the allocator's lock).
struct ChildPlan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_src = -1;  // -1: null device (unless inherit)
  bool stdin_inherit = false;
  int stdout_src = -1;  // -1: null device (unless inherit)
  bool stdout_inherit = false;
  int stderr_src = -1;
  bool stderr_inherit = false;
  const char* chdir_to = nullptr;
  bool own_group = true;
  bool end_with_parent = true;
  bool low_priority = false;
  pid_t parent = 0;
  int report_fd = -1;  // the child writes errno here when it cannot exec
  // Copies (above 3 + pass_count) of the pipe ends that become 3, 4, ...
  int pass[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  int pass_count = 0;
};

[[noreturn]] void child_fail(int report_fd) {
  const int e = errno;
  ssize_t ignored = ::write(report_fd, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// Puts `src` (or the null device) on `target` in the child.
void child_stream(int src, bool inherit, int target, int null_flags, int report_fd) {
  if (inherit) return;
  int fd = src;
  if (fd < 0) {
    fd = ::open("/dev/null", null_flags);
    if (fd < 0) child_fail(report_fd);
  }
  if (fd == target) {
    // dup2 onto itself keeps close-on-exec: clear it instead.
    if (::fcntl(fd, F_SETFD, 0) != 0) child_fail(report_fd);
    return;
  }
  if (::dup2(fd, target) < 0) child_fail(report_fd);
}

[[noreturn]] void run_child(const ChildPlan& p) {
  if (p.end_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_fail(p.report_fd);
    // The parent may have ended between the fork and the line above.
    if (::getppid() != p.parent) ::_exit(127);
  }
  if (p.own_group && ::setpgid(0, 0) != 0) child_fail(p.report_fd);
  // Only a system call here (this runs between vfork and exec): the
  // launching thread runs at normal priority, so nice 10 is always lower.
  if (p.low_priority) (void)::setpriority(PRIO_PROCESS, 0, kLowPriorityNice);
  // Default dispositions and an empty mask, whatever this process set up.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  child_stream(p.stdin_src, p.stdin_inherit, 0, O_RDONLY, p.report_fd);
  child_stream(p.stdout_src, p.stdout_inherit, 1, O_WRONLY, p.report_fd);
  child_stream(p.stderr_src, p.stderr_inherit, 2, O_WRONLY, p.report_fd);
  if (p.chdir_to && ::chdir(p.chdir_to) != 0) child_fail(p.report_fd);
  // Handed-on pipe ends become 3, 4, ... (dup2 clears close-on-exec); the
  // report pipe first moves out of their way.
  const int first_free = 3 + p.pass_count;
  int report_fd = p.report_fd;
  if (report_fd < first_free) {
    report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, first_free);
    if (report_fd < 0) child_fail(p.report_fd);
  }
  for (int i = 0; i < p.pass_count; ++i) {
    if (::dup2(p.pass[i], 3 + i) < 0) child_fail(report_fd);
  }
  // Nothing but the three standard streams (and those ends) reaches the
  // child, whoever opened the rest (libraries included) and however. The
  // report pipe closes itself at exec.
  if (report_fd > first_free) ::close_range(static_cast<unsigned>(first_free), static_cast<unsigned>(report_fd) - 1, 0);
  if (::close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0) != 0) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = report_fd + 1; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
  }
  ::execve(p.exe, p.argv, p.envp);
  child_fail(report_fd);
}

// Starts the child with vfork, as posix_spawn does: no fork handlers of the
// libraries in this process run (GLib's and others' may take locks that
// another thread holds), and nothing is copied. Returns the child's pid or
// the errno of the failure.
std::expected<pid_t, int> fork_exec(ChildPlan plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  plan.report_fd = report[1];
  plan.parent = ::getpid();
  // No handler of this process may run in the child before it has reset
  // them: every signal is held across the vfork.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(plan);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(fork_err);
  }
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_err);
  }
  return pid;
}

// The thread that launches children which must end with this process: the
// parent-death signal fires when the launching thread ends, so it must be a
// thread that lives until the process ends.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher l;
    return l;
  }
  std::expected<pid_t, int> launch(const ChildPlan& plan) {
    std::expected<pid_t, int> result = std::unexpected(0);
    bool done = false;
    {
      std::lock_guard lk(m_);
      job_ = [&] {
        result = fork_exec(plan);
        done = true;
      };
    }
    cv_.notify_all();
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return done; });
    return result;
  }

 private:
  Launcher()
      : thread_([this](std::stop_token st) {
          std::unique_lock lk(m_);
          while (cv_.wait(lk, st, [this] { return static_cast<bool>(job_); })) {
            job_();
            job_ = nullptr;
            cv_.notify_all();
          }
        }) {}
  std::mutex m_;
  std::condition_variable_any cv_;
  std::function<void()> job_;
  std::jthread thread_;  // last: starts after the members it uses exist
};

}  // namespace

std::mutex& process_creation_lock() {
  static std::mutex m;
  return m;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

Process::~Process() { release(); }

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    status_ = o.status_;
  }
  return *this;
}

void Process::release() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  // The child keeps running; a child that has ended is left for the
  // SIGCHLD-less reaper in try_wait of whoever holds it. Nothing to do here.
  pid_ = -1;
  reaped_ = false;
}

void Process::close_stdin() { close_fd(in_); }

std::expected<void, std::string> Process::kill() {
  if (pid_ <= 0) return std::unexpected("no process");
  if (reaped_) return {};
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) == 0) return {};
  int err = errno;
  if (err == ESRCH) return {};
  auto st = try_wait();
  if (st && st->has_value()) return {};
  return std::unexpected(errno_text("kill", err));
}

std::expected<ExitCode, std::string> Process::wait() {
  if (pid_ <= 0) return std::unexpected("no process");
  close_stdin();
  if (reaped_) return status_;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    if (r == static_cast<pid_t>(pid_)) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(errno_text("waitpid", errno));
  }
  reaped_ = true;
  status_ = decode_status(status);
  return status_;
}

std::expected<std::optional<ExitCode>, std::string> Process::try_wait() {
  if (pid_ <= 0) return std::unexpected("no process");
  if (reaped_) return std::optional<ExitCode>(status_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::optional<ExitCode>();
  if (r < 0) return std::unexpected(errno_text("waitpid", errno));
  reaped_ = true;
  status_ = decode_status(status);
  return std::optional<ExitCode>(status_);
}

std::expected<std::optional<ExitCode>, std::string> Process::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto step = std::chrono::milliseconds(2);
  for (;;) {
    auto st = try_wait();
    if (!st || st->has_value()) return st;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitCode>();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(step, left));
    step = std::min(step * 2, std::chrono::milliseconds(25));
  }
}

std::expected<Process, std::string> spawn(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const LaunchOptions& options) {
  const std::string exe = resolve_program(program);
  std::vector<std::string> argv_s;
  argv_s.reserve(args.size() + 1);
  argv_s.push_back(program.string());
  for (const auto& a : args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s = merged_environment(options.env_add);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_fd = -1;  // file opened for stdin
  if (options.stdin_from == StdinFrom::file) {
    in_fd = ::open(options.stdin_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) return std::unexpected(errno_text(("open " + options.stdin_file.string()).c_str(), errno));
  }

  std::lock_guard<std::mutex> lock(process_creation_lock());

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    close_fd(in_fd);
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  const bool stdin_pipe = options.stdin_from == StdinFrom::bytes || options.stdin_from == StdinFrom::pipe;
  if (stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    cleanup();
    return std::unexpected(errno_text("pipe", errno));
  }
  if (options.stdout_to == OutputTo::capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    cleanup();
    return std::unexpected(errno_text("pipe", errno));
  }
  if (options.stderr_to == OutputTo::capture && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    cleanup();
    return std::unexpected(errno_text("pipe", errno));
  }

  ChildPlan plan;
  plan.exe = exe.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  switch (options.stdin_from) {
    case StdinFrom::null_device:
      break;
    case StdinFrom::inherit:
      plan.stdin_inherit = true;
      break;
    case StdinFrom::file:
      plan.stdin_src = in_fd;
      break;
    case StdinFrom::bytes:
    case StdinFrom::pipe:
      plan.stdin_src = in_pipe[0];
      break;
  }
  plan.stdout_inherit = options.stdout_to == OutputTo::inherit;
  plan.stdout_src = options.stdout_to == OutputTo::capture ? out_pipe[1] : -1;
  plan.stderr_inherit = options.stderr_to == OutputTo::inherit;
  plan.stderr_src = options.stderr_to == OutputTo::capture ? err_pipe[1] : -1;
  const std::string cwd = options.working_dir ? options.working_dir->string() : std::string();
  plan.chdir_to = options.working_dir ? cwd.c_str() : nullptr;
  plan.own_group = options.own_process_group;
  plan.end_with_parent = options.end_with_parent;
  plan.low_priority = options.low_priority;
  if (options.pass_handles.size() > std::size(plan.pass)) {
    cleanup();
    return std::unexpected(std::string("too many pipe ends to hand on"));
  }
  std::vector<int> passed;
  for (std::intptr_t h : options.pass_handles) {
    const int copy = ::fcntl(static_cast<int>(h), F_DUPFD_CLOEXEC, 3 + static_cast<int>(options.pass_handles.size()));
    if (copy < 0) {
      const int err = errno;
      for (int fd : passed) ::close(fd);
      cleanup();
      return std::unexpected(errno_text("dup", err));
    }
    plan.pass[plan.pass_count++] = copy;
    passed.push_back(copy);
  }
  struct ClosePassed {
    std::vector<int>& fds;
    ~ClosePassed() {
      for (int fd : fds) ::close(fd);
    }
  } close_passed{passed};

  auto launched = options.end_with_parent ? Launcher::instance().launch(plan) : fork_exec(plan);
  if (!launched) {
    cleanup();
    return std::unexpected(errno_text(("cannot start " + program.string()).c_str(), launched.error()));
  }
  const pid_t pid = *launched;

  Process p;
  p.pid_ = pid;
  p.in_ = std::exchange(in_pipe[1], -1);
  p.out_ = std::exchange(out_pipe[0], -1);
  p.err_ = std::exchange(err_pipe[0], -1);
  cleanup();
  return p;
}

namespace {
// Writes `data` to `fd` and drains the two output descriptors, all at once.
void pump(int in_fd, std::string_view data, int out_fd, std::string& out, int err_fd, std::string& err) {
  std::size_t written = 0;
  if (in_fd >= 0) {
    int fl = ::fcntl(in_fd, F_GETFL);
    ::fcntl(in_fd, F_SETFL, fl | O_NONBLOCK);
    if (data.empty()) close_fd(in_fd);
  }
  char buf[65536];
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_fd >= 0) { idx_in = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    if (out_fd >= 0) { idx_out = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { idx_err = n; fds[n++] = {err_fd, POLLIN, 0}; }
    int r = ::poll(fds, static_cast<nfds_t>(n), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = ::write(in_fd, data.data() + written, data.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == data.size()) close_fd(in_fd);
    }
    auto drain = [&](int idx, int& fd, std::string& sink) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) sink.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(fd);
    };
    drain(idx_out, out_fd, out);
    drain(idx_err, err_fd, err);
  }
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);
}
}  // namespace

struct ProcessAccess {
  static int take_in(Process& p) { return std::exchange(p.in_, -1); }
  static int take_out(Process& p) { return std::exchange(p.out_, -1); }
  static int take_err(Process& p) { return std::exchange(p.err_, -1); }
};

std::expected<RunResult, std::string> run(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const LaunchOptions& options) {
  auto p = spawn(program, args, options);
  if (!p) return std::unexpected(p.error());
  RunResult r;
  int in_fd = ProcessAccess::take_in(*p);
  int out_fd = ProcessAccess::take_out(*p);
  int err_fd = ProcessAccess::take_err(*p);
  // A child that exits without reading its input must not kill us.
  static const bool ignore_pipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignore_pipe;
  pump(in_fd, options.stdin_bytes, out_fd, r.out, err_fd, r.err);
  auto code = p->wait();
  if (!code) return std::unexpected(code.error());
  r.exit_code = *code;
  return r;
}

ExchangeEnd exchange_with_child(Process& child, const PipeExchange& x) {
  static const bool ignore_pipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignore_pipe;
  int in_fd = x.next_input ? ProcessAccess::take_in(child) : -1;
  int out_fd = ProcessAccess::take_out(child);
  int err_fd = ProcessAccess::take_err(child);
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  std::string_view pending;  // the input piece not yet written
  bool input_done = in_fd < 0;
  ExchangeEnd end = ExchangeEnd::outputs_ended;
  char buf[65536];
  const int timeout_ms = static_cast<int>(std::max<std::int64_t>(1, x.poll.count()));
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    if (x.stop_requested && x.stop_requested()) {
      end = ExchangeEnd::stop_requested;
      break;
    }
    if (in_fd >= 0 && pending.empty() && !input_done) {
      std::string_view piece;
      if (!x.next_input(piece)) {
        end = ExchangeEnd::input_failed;
        break;
      }
      if (piece.empty()) {
        input_done = true;
        close_fd(in_fd);  // end of input for the child
      } else {
        pending = piece;
      }
    }
    pollfd fds[3];
    int n = 0, idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_fd >= 0) { idx_in = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    if (out_fd >= 0) { idx_out = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { idx_err = n; fds[n++] = {err_fd, POLLIN, 0}; }
    if (n == 0) break;
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      end = ExchangeEnd::failed;
      break;
    }
    if (r == 0) continue;
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = ::write(in_fd, pending.data(), pending.size());
      if (w > 0) {
        pending.remove_prefix(static_cast<std::size_t>(w));
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The child stopped reading (it ended): its outputs and exit status tell why.
        close_fd(in_fd);
        input_done = true;
        pending = {};
      }
    }
    bool refused = false;
    auto drain = [&](int idx, int& fd, const std::function<bool(std::string_view)>& sink) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        if (sink && !sink(std::string_view(buf, static_cast<std::size_t>(got)))) refused = true;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    };
    drain(idx_out, out_fd, x.on_stdout);
    if (!refused) drain(idx_err, err_fd, x.on_stderr);
    if (refused) {
      end = ExchangeEnd::sink_refused;
      break;
    }
    // Input still to give while the child has closed both outputs: keep feeding.
  }
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);
  return end;
}

void lower_current_thread_priority() {
  // Linux keeps the nice value per thread.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && now >= kLowPriorityNice) return;
  (void)::setpriority(PRIO_PROCESS, tid, kLowPriorityNice);
}

// --- other processes -------------------------------------------------------

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> list;
  DIR* d = ::opendir("/proc");
  if (!d) return list;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid == 0) continue;
    ProcessInfo info;
    info.pid = static_cast<std::uint32_t>(pid);
    const std::string base = std::string("/proc/") + e->d_name;
    std::error_code ec;
    info.exe = std::filesystem::read_symlink(base + "/exe", ec);
    if (ec) info.exe.clear();
    if (auto cmd = read_file(base + "/cmdline")) {
      std::string arg;
      for (char c : *cmd) {
        if (c == '\0') {
          info.args.push_back(arg);
          arg.clear();
        } else {
          arg.push_back(c);
        }
      }
      if (!arg.empty()) info.args.push_back(arg);
    }
    if (info.exe.empty() && info.args.empty()) continue;
    list.push_back(std::move(info));
  }
  ::closedir(d);
  return list;
}

std::expected<void, std::string> kill_pid(std::uint32_t pid) {
  if (pid == 0) return std::unexpected("no process");
  if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0 || errno == ESRCH) return {};
  return std::unexpected(errno_text("kill", errno));
}

std::expected<void, std::string> request_termination(std::uint32_t pid) {
  if (pid == 0) return std::unexpected("no process");
  if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0 || errno == ESRCH) return {};
  return std::unexpected(errno_text("kill", errno));
}

namespace {
// Socket inodes listening on `port` in one /proc/net/tcp* table.
void listening_inodes(const std::string& table, std::uint16_t port, std::vector<std::string>& inodes) {
  auto text = read_file(table);
  if (!text) return;
  std::size_t pos = text->find('\n');  // header
  while (pos != std::string::npos && pos + 1 < text->size()) {
    const std::size_t next = text->find('\n', pos + 1);
    const std::string line = text->substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::vector<std::string> f;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    if (f.size() < 10 || f[3] != "0A") continue;  // 0A: LISTEN
    const auto colon = f[1].rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtoul(f[1].c_str() + colon + 1, nullptr, 16) != port) continue;
    inodes.push_back("socket:[" + f[9] + "]");
  }
}
}  // namespace

std::optional<std::uint32_t> tcp_listener_pid(std::uint16_t port) {
  std::vector<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;
  DIR* d = ::opendir("/proc");
  if (!d) return std::nullopt;
  std::optional<std::uint32_t> found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid == 0) continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[64];
      const std::string link = fd_dir + "/" + f->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      for (const auto& want : inodes)
        if (want == target) found = static_cast<std::uint32_t>(pid);
      if (found) break;
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(d);
  return found;
}

bool pid_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A zombie has ended: it only waits for its parent to collect it.
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat) {
    auto close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return false;
  }
  return true;
}

}  // namespace kv::platform
