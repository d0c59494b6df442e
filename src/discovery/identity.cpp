/*
 * Derives the name and the identifier announced for this machine from its environment and host
 * name. Both read the same sources afresh on each call and differ in their last-resort text, so
 * the identifier follows the machine's name.
 */
#include "discovery/identity.h"

#include <cstdint>

#include "discovery/siphash.h"
#include "foundation/text_util.h"
#include "platform/system.h"

namespace kv {

NameSources read_name_sources() {
  NameSources s;
  s.computer_name = platform::env_text("COMPUTERNAME");
  auto host = platform::host_name();
  if (host && !host->empty() && is_valid_utf8(*host)) s.host_name = std::move(host);
  return s;
}

std::string discovery_name_from(const NameSources& sources) {
  if (sources.computer_name) return *sources.computer_name;
  if (sources.host_name) return *sources.host_name;
  return "kestavion-server";
}

std::string hashed_name_from(const NameSources& sources) {
  if (sources.computer_name) return *sources.computer_name;
  if (sources.host_name) return *sources.host_name;
  return "kestavion";
}

std::string discovery_id_for(std::string_view hashed_name) {
  std::string input(hashed_name);
  // 0xFF never occurs in valid UTF-8, so it marks the end of the name unmistakably.
  input.push_back('\xff');
  std::uint64_t h = siphash13(input);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the right, so leading zeros stay: 0x1f gives fourteen zeros and then 1f.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[h & 0xf];
    h >>= 4;
  }
  return out;
}

std::string discovery_name() { return discovery_name_from(read_name_sources()); }

std::string discovery_id() { return discovery_id_for(hashed_name_from(read_name_sources())); }

}  // namespace kv
