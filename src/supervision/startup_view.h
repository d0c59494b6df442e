// What the start-up sequence needs from whoever shows it: stage reports, the
// error and ready messages, and the main window. The desktop shows them in the
// splash page and opens a window, the headless program prints them, tests
// record them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kv {

// The backend stages the splash page knows, in the order a start reaches them.
namespace stage {
inline constexpr std::string_view db_ready = "db_ready";
inline constexpr std::string_view php_starting = "php_starting";
inline constexpr std::string_view verifying = "verifying";
inline constexpr std::string_view php_ready = "php_ready";
}  // namespace stage

class StartupView {
 public:
  virtual ~StartupView() = default;
  virtual void report_stage(std::string_view name) = 0;
  virtual void report_error(std::string_view message) = 0;
  virtual void report_ready(std::string_view address) = 0;
  // A condition the user should know of that does not stop the start (the
  // splash page shows it under the stage; the headless program prints it).
  virtual void report_notice(std::string_view text) { (void)text; }
  // The application never answered.
  virtual void report_readiness_failed() = 0;
  // Creates the hidden main window on `address`; it is shown once its page
  // has loaded. Called from the start-up's own thread.
  virtual std::expected<void, std::string> create_main_window(const std::string& address) = 0;
};

}  // namespace kv
