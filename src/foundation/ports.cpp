/*
 * Picks a loopback port for a service, preferring the one remembered from an earlier start.
 * allocate_port tries the memo, then a port from the system, then a scan of the dynamic range.
 * Saving the choice is a separate call left to the caller.
 */
#include "foundation/ports.h"

#include <algorithm>

#include "foundation/text_util.h"
#include "platform/net.h"
#include "platform/system.h"

namespace kv {

bool port_is_free(std::uint16_t port) { return platform::probe_listen_loopback(port).has_value(); }

Path port_memo_path(const Path& install_root, std::string_view service) {
  return install_root / (".kestavion_port_" + std::string(service));
}

// " +8080\n" gives 8080. "0" parses too; is_usable_memo_port is what turns it down.
std::optional<std::uint16_t> parse_port_memo(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view t = trim_unicode_space(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v cannot overflow however long the text is: "70000" fails at
    // its fifth digit.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

static_assert(std::ranges::is_sorted(kBrowserBlockedPorts), "binary_search needs the table ascending");

bool is_browser_blocked_port(std::uint16_t port) {
  return std::binary_search(std::begin(kBrowserBlockedPorts), std::end(kBrowserBlockedPorts), port);
}

bool is_usable_memo_port(std::uint16_t port) { return port >= 1024 && !is_browser_blocked_port(port); }

namespace {
std::optional<std::uint16_t> os_any_port() {
  auto p = platform::probe_listen_loopback(0);
  if (!p) return std::nullopt;
  return *p;
}
}  // namespace

std::uint16_t allocate_port(const Path& install_root, std::string_view service, const PortProbe& probe) {
  auto any_port = probe.any_port ? probe.any_port : &os_any_port;
  auto is_free = probe.is_free ? probe.is_free : &port_is_free;
  if (auto memo = platform::read_file(port_memo_path(install_root, service))) {
    if (auto port = parse_port_memo(*memo); port && is_usable_memo_port(*port) && is_free(*port)) return *port;
  }
  // A system port below 49152 is passed over at first, and the scan from 49152 to 65000 gets its
  // turn. If that finds nothing, the second any_port call accepts whatever number the system
  // gives.
  if (auto p = any_port(); p && *p >= kDynamicPortFirst) return *p;
  for (std::uint32_t p = kDynamicPortFirst; p <= kDynamicPortLast; ++p) {
    if (is_free(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
  }
  if (auto p = any_port()) return *p;
  return kDynamicPortFirst;
}

std::uint16_t allocate_port(const Path& install_root, std::string_view service) {
  return allocate_port(install_root, service, PortProbe{});
}

void save_port_memo(const Path& install_root, std::string_view service, std::uint16_t port) {
  (void)platform::write_file(port_memo_path(install_root, service), std::to_string(port));
}

}  // namespace kv
