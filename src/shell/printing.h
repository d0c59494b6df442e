// Receipts printed at once: the application's window.print() goes to the
// till's printer without the print dialog, when the installation says so.
//
//   print_silently = yes|no   (default no: the system's print dialog)
//   printer = NAME            (blank: the system's default printer)
//
// After each silent print the page gets a DOM event "kestavion-print" whose
// detail is {ok, error}, and the Server log one line.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kv {

struct PrintSettings {
  bool silent = false;
  std::string printer;  // empty: the system's default
};

// From the installation's settings; anything but a clear yes keeps the dialog.
PrintSettings print_settings_from(const std::map<std::string, std::string>& values);

// The script that tells the page how a silent print went.
std::string print_event_script(bool ok, std::string_view error);

// "Printed silently on the default printer" / "Silent printing on \"X\" failed: why"
std::string print_log_line(bool ok, std::string_view printer, std::string_view error);

}  // namespace kv
