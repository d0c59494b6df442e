// The start-up's view shown through the splash page: stage reports become
// scripts of the stage protocol evaluated in the splash window. The desktop
// shell implements eval_in_splash and the main window with real windows, the
// headless shell with console lines, tests with a recorder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/splash_sink.h"
#include "shell/stage_protocol.h"
#include "supervision/startup_view.h"

namespace kv {

// The fixed script shown when the application never answered.
std::string readiness_failed_script();

class Shell : public SplashSink, public StartupView {
 public:
  void report_stage(std::string_view name) override { send_stage(*this, name); }
  void report_error(std::string_view message) override { send_error(*this, message); }
  void report_ready(std::string_view address) override { send_ready(*this, address); }
  void report_notice(std::string_view text) override { send_notice(*this, text); }
  void report_readiness_failed() override { eval_in_splash(readiness_failed_script()); }
};

}  // namespace kv
