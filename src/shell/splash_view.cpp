/*
 * Records each start-up report in the state and sends its script under the same lock, so the order
 * the page sees matches the state and a replay cannot fall between the two. Since the mutex is not
 * recursive, eval_in_splash must not call back into this object on the same thread.
 */
#include "shell/splash_view.h"

namespace kv {

void SplashView::report_attempt(bool first_run) {
  std::lock_guard lk(m_);
  // The number survives the reset; stages, notice, failure and address of the previous attempt do
  // not.
  const int number = state_.attempt + 1;
  state_ = SplashState{};
  state_.attempt = number;
  state_.first_run = first_run;
  eval_in_splash(attempt_script(first_run, number));
}

void SplashView::report_stage(std::string_view name) {
  std::lock_guard lk(m_);
  state_.stages.emplace_back(name);
  eval_in_splash(stage_script(name));
}

void SplashView::report_failure(const StartupFailure& failure) {
  std::string last_stage;
  {
    std::lock_guard lk(m_);
    if (!state_.stages.empty()) last_stage = state_.stages.back();
  }
  // Made outside the lock: it may read the Server log.
  PageFailure page = page_failure(failure, last_stage);
  // The lock is taken anew to store and send the failure; reports from other threads may have come
  // in meanwhile, so last_stage is the stage at the time of the first lock.
  std::lock_guard lk(m_);
  state_.failure = page;
  eval_in_splash(failure_script(page));
}

void SplashView::report_ready(std::string_view address) {
  std::lock_guard lk(m_);
  state_.ready_address = std::string(address);
  eval_in_splash(ready_script(address));
}

void SplashView::report_notice(std::string_view text) {
  std::lock_guard lk(m_);
  state_.notice = std::string(text);
  eval_in_splash(notice_script(text));
}

void SplashView::splash_page_loaded() {
  std::lock_guard lk(m_);
  eval_in_splash(splash_replay_script(state_));
}

SplashState SplashView::splash_state() const {
  std::lock_guard lk(m_);
  return state_;
}

PageFailure SplashView::page_failure(const StartupFailure& failure, std::string_view last_stage) {
  PageFailure p;
  p.kind = failure.kind;
  p.message = failure.message;
  p.can_retry = retry_can_help(failure.kind);
  DetailsInput in;
  in.failure = &p;
  in.last_stage = last_stage;
  p.details = failure_details(in);
  return p;
}

}  // namespace kv
