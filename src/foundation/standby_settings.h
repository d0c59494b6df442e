// The standby till's settings (plain settings of kestavion.conf):
//
//   role = main | standby           (default main: a till on its own, or the
//                                    main of a pair)
//   semisync_timeout_ms = 1000      how long a commit waits for the standby's
//                                    acknowledgement before the main goes on
//                                    without it (not protected)
//   binlog_expire_days = 7          how long the main keeps its binary logs
//   php_workers = N                 PHP's worker processes while the
//                                    application is exposed on the LAN
//                                    (default min(4, cores))
//
// A value that is not understood keeps the default and adds a problem line
// naming the setting and what it accepts (never echoing the value).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class TillRole { main, standby };

struct StandbySettings {
  TillRole role = TillRole::main;
  std::chrono::milliseconds semisync_timeout{1000};
  unsigned binlog_expire_days = 7;
  unsigned php_workers = 1;
};

inline constexpr unsigned kMaxDefaultPhpWorkers = 4;
// min(4, cores); at least 1.
unsigned default_php_workers(unsigned cores);

// `cores`: the machine's processor count (0 when unknown).
StandbySettings standby_settings_from(const std::map<std::string, std::string>& values, unsigned cores,
                                      std::vector<std::string>* problems = nullptr);

// "main" / "standby"
std::string_view role_name(TillRole role);

}  // namespace kv
