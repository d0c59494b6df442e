// The start-up's view shown through the splash page: stage reports become
// scripts of the stage protocol evaluated in the splash window. The view
// keeps what the page should show for the current attempt and hands all of
// it to the page whenever the page has (re)loaded, so nothing sent before
// the page's script ran is lost. The desktop shell implements eval_in_splash
// and the main window with real windows, tests with a recorder.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/splash_sink.h"
#include "shell/splash_state.h"
#include "shell/stage_protocol.h"
#include "supervision/startup_view.h"

namespace kv {

class SplashView : public SplashSink, public StartupView {
 public:
  void report_attempt(bool first_run) override;
  void report_stage(std::string_view name) override;
  void report_failure(const StartupFailure& failure) override;
  void report_ready(std::string_view address) override;
  void report_notice(std::string_view text) override;

  // The splash page has finished loading (the first time or again): it is
  // given the whole state of the current attempt.
  void splash_page_loaded();
  SplashState splash_state() const;

 protected:
  // The failure as the page shows it; by default without a log.
  virtual PageFailure page_failure(const StartupFailure& failure, std::string_view last_stage);

 private:
  mutable std::mutex m_;
  SplashState state_;
};

}  // namespace kv
