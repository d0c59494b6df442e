// What the start-up sequence needs from whoever shows it: stage reports, the
// failure and ready messages, and the main window. The desktop shows them in
// the splash page and opens a window, the headless program prints them, tests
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
// A standby till waits for its main till's beacon (in place of PHP's start).
inline constexpr std::string_view looking_for_main = "looking_for_main";
inline constexpr std::string_view verifying = "verifying";
inline constexpr std::string_view php_ready = "php_ready";
// A standby till heard its main till (in place of PHP being ready).
inline constexpr std::string_view main_found = "main_found";
}  // namespace stage

// Why a start failed, as the window explains it (cause and what to do).
enum class FailureKind {
  mariadb_missing,       // the MariaDB server program is not there
  php_missing,           // php/php is not there
  app_missing,           // app/public/index.php is not there
  install_not_writable,  // tmp cannot be written
  data_not_writable,     // mariadb/data cannot be written
  settings_unreadable,   // kestavion.conf exists but cannot be read
  database_failed,       // MariaDB did not start
  php_failed,            // PHP did not start
  not_ready,             // the application never answered
  fenced,                // a main till that another one has taken over from: it must not serve
  install_not_prepared,  // a packaged program could not make (or bring up to date) this user's Install root
  standby_needs_lan,     // a standby till with LAN exposure off cannot reach its main till
  internal,              // a thread of the program could not be created
};

// The name the splash page knows the kind by ("mariadb_missing", ...).
std::string_view failure_kind_name(FailureKind kind);
// Whether running the start-up again can help without a new start of the
// program: not while a program or the application's files are missing.
bool retry_can_help(FailureKind kind);

struct StartupFailure {
  FailureKind kind = FailureKind::internal;
  std::string message;  // the Server log's text (English, with paths)
};

class StartupView {
 public:
  virtual ~StartupView() = default;
  // A new attempt begins (the first start, or a retry).
  virtual void report_attempt(bool first_run) = 0;
  virtual void report_stage(std::string_view name) = 0;
  // The start ended without a usable application.
  virtual void report_failure(const StartupFailure& failure) = 0;
  virtual void report_ready(std::string_view address) = 0;
  // After a start that ended ready, the till stopped serving (a main that
  // another one took over from): the application is gone, and the view
  // takes it away and shows `failure` as it shows a failed start.
  virtual void report_stood_down(const StartupFailure& failure) { report_failure(failure); }
  // A condition the user should know of that does not stop the start (the
  // splash page shows it under the stage; the headless program prints it).
  virtual void report_notice(std::string_view text) { (void)text; }
  // Creates the hidden main window on `address`; it is shown once its page
  // has loaded. Called from the start-up's own thread.
  virtual std::expected<void, std::string> create_main_window(const std::string& address) = 0;
  // A standby's main till moved: the main window goes to its new address
  // (and may go nowhere else). Any thread.
  virtual void main_moved(const std::string& address) { (void)address; }
};

}  // namespace kv
