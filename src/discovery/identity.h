// The machine name and the stable identifier announced on the LAN.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Where the name comes from: COMPUTERNAME and the host name, each present
// only when it is set and valid UTF-8 (an empty host name counts as absent).
struct NameSources {
  std::optional<std::string> computer_name;
  std::optional<std::string> host_name;
};
NameSources read_name_sources();

// COMPUTERNAME, else the host name, else "kestavion-server".
std::string discovery_name_from(const NameSources& sources);
// The name the identifier is computed from: COMPUTERNAME, else the host name,
// else "kestavion".
std::string hashed_name_from(const NameSources& sources);
// SipHash-1-3 (zero key) of the name's bytes and one 0xFF byte, as 16
// lower-case hexadecimal digits.
std::string discovery_id_for(std::string_view hashed_name);

std::string discovery_name();
std::string discovery_id();

}  // namespace kv
