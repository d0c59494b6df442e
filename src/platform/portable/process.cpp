// What child processes do on every system, over the primitives of
// portable/process_primitives.h.
#include "platform/process.h"

#include <algorithm>
#include <tuple>

#include "platform/portable/process_primitives.h"

namespace kv::platform {

namespace {

sys::Child child_of(const Process& p) { return {ProcessAccess::pid(p), ProcessAccess::handle(p)}; }

}  // namespace

// The function-local static is created at the first call, thread-safely, so every caller gets the
// same mutex whatever the order of static initialisation.
std::mutex& process_creation_lock() {
  static std::mutex m;
  return m;
}

Process::~Process() { release(); }

// Assignment releases its target first, so the members' default initialisers must already describe
// an empty process when this runs.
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
    // The source keeps its old status; that does no harm because status_ is read only while
    // reaped_ is true, and the source has just lost that flag.
    status_ = o.status_;
  }
  return *this;
}

// May run more than once: closed pipe ends are marked -1 and a zero handle is skipped, so the
// destructor after a move or an earlier release finds nothing to give up.
void Process::release() {
  sys::close_pipe_end(in_);
  sys::close_pipe_end(out_);
  sys::close_pipe_end(err_);
  // The child keeps running; only the system's handle on it goes.
  if (handle_ != 0) sys::release_child(child_of(*this));
  handle_ = 0;
  pid_ = -1;
  reaped_ = false;
}

void Process::close_stdin() { sys::close_pipe_end(in_); }

// Success does not collect the exit status; a later wait() or try_wait() still does. Once the
// status has been collected no kill is sent, since the system may by then have given the same pid
// to another process.
std::expected<void, std::string> Process::kill() {
  if (!valid()) return std::unexpected("no process");
  if (reaped_) return {};
  auto killed = sys::kill_child(child_of(*this));
  if (killed) return {};
  // A child that has already ended cannot be ended: that is success.
  auto st = try_wait();
  if (st && st->has_value()) return {};
  return std::unexpected(os_error_text(killed.error()));
}

// Closes the child's input first, because a child that reads to end of input would otherwise never
// finish. The captured outputs are not read here: a child blocked on a full pipe needs them
// drained first, as run() does through exchange_with_child. Later calls return the stored status,
// since the system hands it out only once.
std::expected<ExitCode, std::string> Process::wait() {
  if (!valid()) return std::unexpected("no process");
  close_stdin();
  if (reaped_) return status_;
  auto st = sys::wait_child(child_of(*this), std::nullopt);
  if (!st) return std::unexpected(os_error_text(st.error()));
  if (!st->has_value()) return std::unexpected("no process");
  reaped_ = true;
  status_ = **st;
  return status_;
}

// Unlike wait(), this leaves the child's input open. An empty optional means the child still runs
// and is no error; a negative limit counts as zero.
std::expected<std::optional<ExitCode>, std::string> Process::wait_for(std::chrono::milliseconds limit) {
  if (!valid()) return std::unexpected("no process");
  if (reaped_) return std::optional<ExitCode>(status_);
  auto st = sys::wait_child(child_of(*this), std::max(limit, std::chrono::milliseconds(0)));
  if (!st) return std::unexpected(os_error_text(st.error()));
  if (!st->has_value()) return std::optional<ExitCode>();
  reaped_ = true;
  status_ = **st;
  return std::optional<ExitCode>(status_);
}

std::expected<std::optional<ExitCode>, std::string> Process::try_wait() {
  return wait_for(std::chrono::milliseconds(0));
}

ExchangeEnd exchange_with_child(Process& child, const PipeExchange& x) {
  sys::ChildPipes pipes(x.next_input ? ProcessAccess::take_in(child) : -1, ProcessAccess::take_out(child),
                        ProcessAccess::take_err(child));
  using sys::Stream;
  std::string_view pending;  // the input piece not yet taken
  char buf[65536];
  const auto poll = std::max(std::chrono::milliseconds(1), x.poll);
  while (pipes.input_open() || pipes.output_open(Stream::out) || pipes.output_open(Stream::err)) {
    if (x.stop_requested && x.stop_requested()) return ExchangeEnd::stop_requested;
    auto ready = pipes.wait(poll);
    if (!ready) return ExchangeEnd::failed;
    if (ready->input) {
      // The next piece only once the child's input can take it: the caller's
      // piece stays in use until then.
      if (pending.empty()) {
        std::string_view piece;
        if (!x.next_input(piece)) return ExchangeEnd::input_failed;
        if (piece.empty()) pipes.close_input();  // end of input for the child
        pending = piece;
      }
      if (!pending.empty()) {
        auto taken = pipes.write_some(pending);
        if (taken) {
          pending.remove_prefix(std::min(*taken, pending.size()));
        } else if (sys::child_stopped_reading(taken.error())) {
          // The child stopped reading (it ended): its outputs and exit status tell why.
          pipes.close_input();
          pending = {};
        } else {
          // The child would take its input as whole once it is closed.
          return ExchangeEnd::failed;
        }
      }
    }
    for (auto [stream, is_ready, sink] : {std::tuple{Stream::out, ready->out, &x.on_stdout},
                                          std::tuple{Stream::err, ready->err, &x.on_stderr}}) {
      if (!is_ready) continue;
      const auto got = pipes.read_some(stream, buf, sizeof buf);
      if (got && *got > 0 && *sink && !(*sink)(std::string_view(buf, *got))) return ExchangeEnd::sink_refused;
    }
    // Input still to give while the child has closed both outputs: keep feeding.
  }
  return ExchangeEnd::outputs_ended;
}

std::expected<RunResult, std::string> run(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const LaunchOptions& options) {
  auto p = spawn(program, args, options);
  if (!p) return std::unexpected(p.error());
  RunResult r;
  bool fed = false;
  PipeExchange x;
  x.next_input = [&](std::string_view& piece) {
    piece = fed ? std::string_view() : std::string_view(options.stdin_bytes);
    fed = true;
    return true;
  };
  x.on_stdout = [&](std::string_view s) {
    r.out.append(s);
    return true;
  };
  x.on_stderr = [&](std::string_view s) {
    r.err.append(s);
    return true;
  };
  if (exchange_with_child(*p, x) == ExchangeEnd::failed) {
    // Part of the input may be missing: the child is not left to act on the rest.
    (void)p->kill();
    (void)p->wait();
    return std::unexpected("the exchange with " + program.filename().string() + " failed");
  }
  auto code = p->wait();
  if (!code) return std::unexpected(code.error());
  r.exit_code = *code;
  return r;
}

}  // namespace kv::platform
