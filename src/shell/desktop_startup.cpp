/*
 * Lets the supervisor start before a window exists: its reports go to the held view, which queues
 * them as closures and replays them once the real view is attached. One mutex guards the attached
 * view, the released flag and the queue. A request for the main window needs an answer and so
 * cannot be queued; it blocks its caller until a view is attached or the start-up is told to stop.
 */
#include "shell/desktop_startup.h"

namespace kv {

void HeldView::attach(StartupView& view) {
  std::lock_guard lk(m_);
  if (view_) return;
  // Under the lock: a report arriving meanwhile comes after these.
  for (auto& call : kept_) call(view);
  kept_.clear();
  view_ = &view;
  cv_.notify_all();
}

void HeldView::release() {
  std::lock_guard lk(m_);
  released_ = true;
  cv_.notify_all();
}

void HeldView::pass(std::function<void(StartupView&)> call) {
  StartupView* view = nullptr;
  {
    std::lock_guard lk(m_);
    if (!view_) {
      kept_.push_back(std::move(call));
      return;
    }
    view = view_;
  }
  // Called outside the lock, so a view that takes long does not hold up attach(), release() or
  // other reports.
  call(*view);
}

void HeldView::report_attempt(bool first_run) {
  pass([first_run](StartupView& v) { v.report_attempt(first_run); });
}
void HeldView::report_stage(std::string_view name) {
  // The text is copied because a kept call can run long after the caller's string has gone.
  pass([name = std::string(name)](StartupView& v) { v.report_stage(name); });
}
void HeldView::report_failure(const StartupFailure& failure) {
  pass([failure](StartupView& v) { v.report_failure(failure); });
}
void HeldView::report_ready(std::string_view address) {
  pass([address = std::string(address)](StartupView& v) { v.report_ready(address); });
}
void HeldView::report_stood_down(const StartupFailure& failure) {
  pass([failure](StartupView& v) { v.report_stood_down(failure); });
}
void HeldView::report_notice(std::string_view text) {
  pass([text = std::string(text)](StartupView& v) { v.report_notice(text); });
}
void HeldView::main_moved(const std::string& address) {
  pass([address](StartupView& v) { v.main_moved(address); });
}

std::expected<void, std::string> HeldView::create_main_window(const std::string& address) {
  StartupView* view = nullptr;
  {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return view_ != nullptr || released_; });
    if (!view_) return std::unexpected(std::string("the windows have ended"));
    view = view_;
  }
  return view->create_main_window(address);
}

std::expected<std::unique_ptr<SupervisedStartup>, AlreadyRunning> SupervisedStartup::open(
    const Path& install_root, std::optional<InstallSettings> settings, SupervisorOptions options) {
  options.settings = settings;
  auto owner = Supervisor::open(install_root, real_services(), std::move(options));
  if (!owner) return std::unexpected(owner.error());
  return std::unique_ptr<SupervisedStartup>(new SupervisedStartup(std::move(settings), std::move(*owner)));
}

bool SupervisedStartup::start() { return supervisor_->start(held_); }

void SupervisedStartup::request_stop() {
  supervisor_->request_stop();
  held_.release();
}

std::optional<StartupEnd> SupervisedStartup::stop() {
  // Read before the stop is requested, so that the result is not an end the stop itself causes.
  // request_stop() then wakes a waiting create_main_window() before the supervisor is stopped.
  auto end = supervisor_->startup_end();
  request_stop();
  supervisor_->stop();
  return end;
}

SupervisedStartup::~SupervisedStartup() { (void)stop(); }

}  // namespace kv
