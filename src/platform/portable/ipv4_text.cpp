// IPv4 address text, the same on every system.
#include "platform/net.h"

namespace kv::platform {

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  // Four decimal fields of 0..255 separated by dots; no signs, blanks or
  // leading zeros (which other parsers read as octal).
  std::uint32_t value = 0;
  std::size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned part = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      part = part * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      if (pos - start > 3) return std::nullopt;
    }
    std::size_t len = pos - start;
    if (len == 0 || part > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    value = (value << 8) | part;
  }
  if (pos != text.size()) return std::nullopt;
  return Ipv4{value};
}

std::string format_ipv4(Ipv4 addr) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((addr.value >> shift) & 0xffu);
  }
  return out;
}

}  // namespace kv::platform
