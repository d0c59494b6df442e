/*
 * Turns the name and value strings of the plain settings into a StandbySettings, starting from
 * defaults and overriding a field only when its text passes a check. Numbers go through one
 * strict, range-checked parser; a refused value leaves the default and adds a line to the caller's
 * problem list, if one was given.
 */
#include "foundation/standby_settings.h"

#include <algorithm>
#include <optional>

#include "foundation/text_util.h"

namespace kv {

namespace {

std::optional<unsigned> whole_number(std::string_view text, unsigned min, unsigned max) {
  // Nine digits at most keep the running value at 999999999 or less, so it cannot overflow even a
  // 32-bit unsigned long. The digit test refuses signs, spaces and units; leading zeros pass, so
  // "007" gives 7.
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < min || v > max) return std::nullopt;
  return static_cast<unsigned>(v);
}

}  // namespace

// An unknown count of 0 becomes 1, 2 stays 2 and 16 becomes 4.
unsigned default_php_workers(unsigned cores) { return std::clamp(cores, 1u, kMaxDefaultPhpWorkers); }

std::string_view role_name(TillRole role) { return role == TillRole::standby ? "standby" : "main"; }

StandbySettings standby_settings_from(const std::map<std::string, std::string>& values, unsigned cores,
                                      std::vector<std::string>* problems) {
  StandbySettings s;
  // Set before the map is read, because a refused php_workers falls back to this machine's figure
  // and its message quotes it: 4 on 8 cores.
  s.php_workers = default_php_workers(cores);
  auto note = [&](std::string text) {
    if (problems) problems->push_back(std::move(text));
  };
  if (auto it = values.find("role"); it != values.end()) {
    const std::string v = ascii_lower(it->second);
    if (v == "main")
      s.role = TillRole::main;
    else if (v == "standby")
      s.role = TillRole::standby;
    else
      note("[settings] role in kestavion.conf is neither main nor standby; using main");
  }
  if (auto it = values.find("semisync_timeout_ms"); it != values.end()) {
    if (auto v = whole_number(it->second, 100, 600000))
      s.semisync_timeout = std::chrono::milliseconds(*v);
    else
      note("[settings] semisync_timeout_ms in kestavion.conf is not a whole number of milliseconds "
           "(100-600000); using 1000");
  }
  if (auto it = values.find("binlog_expire_days"); it != values.end()) {
    if (auto v = whole_number(it->second, 1, 365))
      s.binlog_expire_days = *v;
    else
      note("[settings] binlog_expire_days in kestavion.conf is not a whole number of days (1-365); using 7");
  }
  if (auto it = values.find("php_workers"); it != values.end()) {
    if (auto v = whole_number(it->second, 1, 64))
      s.php_workers = *v;
    else
      note("[settings] php_workers in kestavion.conf is not a whole number from 1 to 64; using " +
           std::to_string(s.php_workers));
  }
  return s;
}

}  // namespace kv
