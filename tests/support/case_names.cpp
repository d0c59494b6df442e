/*
 * Turns raw bytes into one line of quoted, printable ASCII, escaping byte by byte up to the cut.
 */
#include "support/case_names.h"

namespace kv::test {

std::string shown_text(std::string_view text, std::size_t keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < keep; ++i) {
    // Unsigned, since a negative char would index kHex out of bounds; 0xC3 gives 'C', then '3'.
    const auto b = static_cast<unsigned char>(text[i]);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b >= 0x7F) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  out += '"';
  // Counts input bytes, not escaped characters: 50 bytes with `keep` 40 end in ...(+10).
  if (text.size() > keep) out += "...(+" + std::to_string(text.size() - keep) + ")";
  return out;
}

}  // namespace kv::test
