/*
 * Turns settings text into print options, and the outcome of a print into a page script and a log
 * line; the functions share no state.
 */
#include "shell/printing.h"

#include <nlohmann/json.hpp>

#include "foundation/text_util.h"

namespace kv {

PrintSettings print_settings_from(const std::map<std::string, std::string>& values) {
  PrintSettings s;
  if (auto it = values.find("print_silently"); it != values.end()) {
    const std::string v = ascii_lower(it->second);
    // Anything else, an empty value included, leaves silent false.
    s.silent = v == "yes" || v == "true" || v == "1" || v == "on";
  }
  if (auto it = values.find("printer"); it != values.end()) s.printer = it->second;
  return s;
}

// On success the error is null whatever text was passed. Invalid UTF-8 in the error is replaced,
// where dump would otherwise throw.
std::string print_event_script(bool ok, std::string_view error) {
  nlohmann::json detail;
  detail["ok"] = ok;
  detail["error"] = ok ? nlohmann::json(nullptr) : nlohmann::json(std::string(error));
  // ASCII only: every other character (U+2028 among them) as an escape.
  return "window.dispatchEvent(new CustomEvent('kestavion-print', {detail: " +
         detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "}));";
}

std::string print_log_line(bool ok, std::string_view printer, std::string_view error) {
  const std::string where = printer.empty() ? std::string("the default printer") : "\"" + std::string(printer) + "\"";
  if (ok) return "Printed silently on " + where;
  return "Silent printing on " + where + " failed: " + std::string(error);
}

}  // namespace kv
