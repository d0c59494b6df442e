// Child processes on POSIX: vfork + execve with an exact set of descriptors,
// and the primitives the portable half of processes stands on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <thread>

#include "platform/portable/process_primitives.h"
#include "platform/posix/fd.h"
#include "platform/posix/posix_util.h"
#include "platform/process.h"

extern char** environ;

namespace kv::platform {

namespace {

using posix::errno_text;
using posix::Fd;
using posix::Pipe;

constexpr int kLowPriorityNice = 10;

// A pipe whose ends both close on exec.
bool make_pipe(Pipe& p) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  p.read.reset(ends[0]);
  p.write.reset(ends[1]);
  return true;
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
  Pipe report;
  if (!make_pipe(report)) return std::unexpected(errno);
  plan.report_fd = report.write.get();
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
  report.write.reset();
  if (pid < 0) return std::unexpected(fork_err);
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(report.read.get(), &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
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

  Fd in_file;
  if (options.stdin_from == StdinFrom::file) {
    in_file.reset(::open(options.stdin_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in_file) return std::unexpected(errno_text(("open " + options.stdin_file.string()).c_str(), errno));
  }
  if (options.pass_handles.size() > std::size(ChildPlan{}.pass))
    return std::unexpected(std::string("too many pipe ends to hand on"));

  std::lock_guard<std::mutex> lock(process_creation_lock());

  Pipe in_pipe, out_pipe, err_pipe;
  const bool stdin_pipe = options.stdin_from == StdinFrom::bytes || options.stdin_from == StdinFrom::pipe;
  if ((stdin_pipe && !make_pipe(in_pipe)) || (options.stdout_to == OutputTo::capture && !make_pipe(out_pipe)) ||
      (options.stderr_to == OutputTo::capture && !make_pipe(err_pipe)))
    return std::unexpected(errno_text("pipe", errno));

  ChildPlan plan;
  plan.exe = exe.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.stdin_inherit = options.stdin_from == StdinFrom::inherit;
  plan.stdin_src = stdin_pipe ? in_pipe.read.get() : in_file.get();
  plan.stdout_inherit = options.stdout_to == OutputTo::inherit;
  plan.stdout_src = out_pipe.write.get();
  plan.stderr_inherit = options.stderr_to == OutputTo::inherit;
  plan.stderr_src = err_pipe.write.get();
  const std::string cwd = options.working_dir ? options.working_dir->string() : std::string();
  plan.chdir_to = options.working_dir ? cwd.c_str() : nullptr;
  plan.own_group = options.own_process_group;
  plan.end_with_parent = options.end_with_parent;
  plan.low_priority = options.low_priority;
  // Copies above the numbers they take in the child, so that putting one in
  // place never overwrites another.
  std::vector<Fd> passed;
  for (std::intptr_t h : options.pass_handles) {
    passed.emplace_back(
        ::fcntl(static_cast<int>(h), F_DUPFD_CLOEXEC, 3 + static_cast<int>(options.pass_handles.size())));
    if (!passed.back()) return std::unexpected(errno_text("dup", errno));
    plan.pass[plan.pass_count++] = passed.back().get();
  }

  auto launched = options.end_with_parent ? Launcher::instance().launch(plan) : fork_exec(plan);
  if (!launched) return std::unexpected(errno_text(("cannot start " + program.string()).c_str(), launched.error()));
  return ProcessAccess::make(*launched, 0, in_pipe.write.release(), out_pipe.read.release(), err_pipe.read.release(),
                             false);
}

namespace sys {

std::expected<void, OsError> kill_child(Child child) {
  // A child in a process group of its own takes the processes it started
  // with it (PHP's workers share its listening socket: left behind, they
  // would go on serving after it). The group's id is the child's pid, which
  // no other group can have while the child is not waited for; a child
  // without a group of its own makes this fail with ESRCH.
  if (::kill(-static_cast<pid_t>(child.pid), SIGKILL) == 0) return {};
  if (::kill(static_cast<pid_t>(child.pid), SIGKILL) == 0 || errno == ESRCH) return {};
  return std::unexpected(OsError{"kill", static_cast<std::uint32_t>(errno)});
}

std::expected<std::optional<ExitCode>, OsError> wait_child(Child child,
                                                           std::optional<std::chrono::milliseconds> limit) {
  const auto pid = static_cast<pid_t>(child.pid);
  // No waiting on a child with a time limit here: look every few
  // milliseconds, more often at first.
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  auto step = std::chrono::milliseconds(2);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, limit ? WNOHANG : 0);
    if (r == pid) return std::optional<ExitCode>(decode_status(status));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(OsError{"waitpid", static_cast<std::uint32_t>(errno)});
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitCode>();
    std::this_thread::sleep_for(std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    step = std::min(step * 2, std::chrono::milliseconds(25));
  }
}

// A pid is no handle: a child that has ended is left for whoever collects
// its status.
void release_child(Child) {}

void close_pipe_end(int& end) { Fd closing(std::exchange(end, -1)); }

struct ChildPipes::State {
  Fd in, out, err;
};

ChildPipes::ChildPipes(int in, int out, int err) : state_(std::make_unique<State>(State{Fd(in), Fd(out), Fd(err)})) {
  // A child that exits without reading its input must not end this process.
  static const bool ignore_pipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignore_pipe;
  if (state_->in) ::fcntl(state_->in.get(), F_SETFL, ::fcntl(state_->in.get(), F_GETFL) | O_NONBLOCK);
}

ChildPipes::~ChildPipes() = default;

bool ChildPipes::input_open() const { return static_cast<bool>(state_->in); }
bool ChildPipes::output_open(Stream s) const { return static_cast<bool>(s == Stream::out ? state_->out : state_->err); }
void ChildPipes::close_input() { state_->in.reset(); }

std::expected<ChildPipes::Ready, OsError> ChildPipes::wait(std::chrono::milliseconds limit) {
  pollfd fds[3];
  nfds_t n = 0;
  int idx_in = -1, idx_out = -1, idx_err = -1;
  if (state_->in) { idx_in = static_cast<int>(n); fds[n++] = {state_->in.get(), POLLOUT, 0}; }
  if (state_->out) { idx_out = static_cast<int>(n); fds[n++] = {state_->out.get(), POLLIN, 0}; }
  if (state_->err) { idx_err = static_cast<int>(n); fds[n++] = {state_->err.get(), POLLIN, 0}; }
  Ready ready;
  const int r = ::poll(fds, n, static_cast<int>(std::min<std::int64_t>(limit.count(), 1 << 30)));
  if (r < 0) {
    if (errno == EINTR) return ready;
    return std::unexpected(OsError{"poll", static_cast<std::uint32_t>(errno)});
  }
  auto seen = [&](int idx) { return idx >= 0 && fds[idx].revents != 0; };
  ready.input = seen(idx_in);
  ready.out = seen(idx_out);
  ready.err = seen(idx_err);
  return ready;
}

std::expected<std::size_t, OsError> ChildPipes::write_some(std::string_view data) {
  const ssize_t w = ::write(state_->in.get(), data.data(), data.size());
  if (w >= 0) return static_cast<std::size_t>(w);
  if (errno == EAGAIN || errno == EINTR) return 0;
  return std::unexpected(OsError{"write", static_cast<std::uint32_t>(errno)});
}

bool child_stopped_reading(const OsError& failure) { return failure.code == EPIPE; }

std::optional<std::size_t> ChildPipes::read_some(Stream s, char* buf, std::size_t size) {
  Fd& fd = s == Stream::out ? state_->out : state_->err;
  const ssize_t got = ::read(fd.get(), buf, size);
  if (got > 0) return static_cast<std::size_t>(got);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  fd.reset();
  return std::nullopt;
}

}  // namespace sys

void lower_current_thread_priority() {
  // Linux keeps the nice value per thread.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && now >= kLowPriorityNice) return;
  (void)::setpriority(PRIO_PROCESS, tid, kLowPriorityNice);
}

}  // namespace kv::platform
