// Requests the application's main pages once so PHP compiles them early.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>
#include <string_view>

#include "foundation/install_layout.h"

namespace kv {

inline constexpr std::string_view kWarmupRoutes[] = {"/home",         "/sales4",           "/receivings4", "/products2",
                                                     "/sales/manage", "/receivings4/manage", "/config"};

struct WarmupTimings {
  std::chrono::milliseconds initial_delay{9000};
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds send_timeout{2000};
  std::chrono::milliseconds recv_timeout{6000};
  std::chrono::milliseconds after_route{900};
};

std::string warmup_request(std::string_view path, std::uint16_t port);

// One pass over the routes on the calling thread, then the closing log line.
// One pass over the routes; a stop request ends it between requests.
void run_opcache_warmup(const Path& install_root, std::uint16_t php_port, const WarmupTimings& t = {},
                        const std::stop_token& stop = {});
// The same on a detached thread; returns at once.
// Runs the pass on a thread of its own (stopped and joined when destroyed).
// Throws std::system_error when no thread can be created.
std::jthread start_opcache_warmup(const Path& install_root, std::uint16_t php_port, const WarmupTimings& t = {});

}  // namespace kv
