// What the startup sequence needs from the windows: the splash page and the
// main window. The desktop shell implements it with real windows (the stage
// reports become scripts in the splash page), the headless shell with
// console lines, tests with a recorder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/splash_sink.h"
#include "shell/stage_protocol.h"

namespace kv {

// The fixed script shown when the application never answered.
std::string readiness_failed_script();

class Shell : public SplashSink {
 public:
  // Creates the hidden main window on `address`; it is shown once its page
  // has loaded. May be called from any thread.
  virtual std::expected<void, std::string> create_main_window(const std::string& address) = 0;

  // Reports to the splash page; by default through the stage protocol.
  virtual void report_stage(std::string_view name) { send_stage(*this, name); }
  virtual void report_error(std::string_view message) { send_error(*this, message); }
  virtual void report_ready(std::string_view address) { send_ready(*this, address); }
  virtual void report_readiness_failed() { eval_in_splash(readiness_failed_script()); }
};

}  // namespace kv
