// Does the local PHP server answer HTTP with a success or redirect status?
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/wake_wait.h"

namespace kv {

struct HttpProbeTimings {
  std::chrono::milliseconds connect{500};
  std::chrono::milliseconds recv_timeout{5000};
  std::chrono::milliseconds send_timeout{2000};
  // The longest pause between attempts: after a refused connection it ends as
  // soon as the port accepts one.
  std::chrono::milliseconds pause{200};
  WakeTimings wake;
};

// The paths tried, in order; the probe never goes back to an earlier one.
inline constexpr std::string_view kReadinessPaths[] = {"/health/ready", "/login", "/"};

// "GET {path} HTTP/1.1" with the loopback Host header, the extra header lines
// (each ending in CRLF) and "Connection: close".
std::string loopback_get_request(std::string_view path, std::uint16_t port, std::string_view extra_headers = {});
std::string readiness_request(std::string_view path, std::uint16_t port);
// The status code of a first read: the second white-space separated field of
// its first 30 bytes (decoded lossily), as an unsigned 16-bit number.
std::optional<std::uint16_t> response_status(std::string_view first_read);
// A first read counts only when it holds more than 12 bytes.
bool is_ready_response(std::string_view first_read);

// True when some path answered 200-399 before the budget ran out. The budget
// is tested only before each attempt.
// A stop request ends the probe early (false).
bool http_ready(std::uint16_t port, std::chrono::milliseconds budget, const HttpProbeTimings& t = {},
                const std::stop_token& stop = {});
inline bool http_ready(std::uint16_t port, std::uint64_t budget_seconds) {
  return http_ready(port, std::chrono::seconds(budget_seconds));
}

}  // namespace kv
