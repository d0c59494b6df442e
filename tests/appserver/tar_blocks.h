// Tar blocks built by hand, for what no writer produces.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "appserver/tar_format.h"

namespace kv::test {

using Block = std::array<std::uint8_t, kTarBlockSize>;
using Bytes = std::vector<std::uint8_t>;

// The literal is split so that \0 and the two zeros are not read as one octal escape; the length
// of 8 keeps the NUL inside.
inline constexpr std::string_view kUstarMagic("ustar\0" "00", 8);
inline constexpr std::string_view kGnuMagic("ustar  \0", 8);

// Does not check bounds: at + s.size() must stay within the block. An empty view may hold a null
// pointer, which memcpy must not be given.
inline void put(Block& b, std::size_t at, std::string_view s) {
  if (!s.empty()) std::memcpy(b.data() + at, s.data(), s.size());
}

// Fills in the checksum (unsigned sum, or signed as some old writers did).
inline void seal(Block& b, bool signed_sum = false) {
  // The field itself counts as eight spaces in the sum. Its last space stays, since only six
  // digits and a NUL are copied back.
  std::memset(b.data() + 148, ' ', 8);
  long sum = 0;
  for (std::uint8_t c : b) sum += signed_sum ? static_cast<std::int8_t>(c) : c;
  char field[8];
  std::snprintf(field, sizeof field, "%06lo", sum);
  std::memcpy(b.data() + 148, field, 7);
}

// The checksum goes in last, so a block edited afterwards needs another seal(). A name of 100
// bytes fills its field with no NUL after it.
inline Block header(std::string_view name, char type = '0', std::string_view magic = kUstarMagic,
                    std::string_view prefix = "", std::uint64_t size = 10) {
  Block b{};
  put(b, 0, name);
  put(b, 100, "0000644");
  char field[12];
  std::snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
  put(b, 124, std::string_view(field, 11));
  b[156] = static_cast<std::uint8_t>(type);
  put(b, 257, magic);
  put(b, 345, prefix);
  seal(b);
  return b;
}

// A header, then `body` padded to whole blocks.
inline Bytes entry(std::string_view name, char type, std::string_view body, std::string_view magic = kUstarMagic) {
  const Block h = header(name, type, magic, "", body.size());
  Bytes out(kTarBlockSize + tar_padded_size(body.size()), 0);
  std::memcpy(out.data(), h.data(), h.size());
  if (!body.empty()) std::memcpy(out.data() + kTarBlockSize, body.data(), body.size());
  return out;
}

inline std::string pax_record(std::string_view key, std::string_view value) {
  const std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
  // The length counts its own digits. For path=a/b the body has 10 bytes: 11 fails, as 2 + 10 is
  // 12, and 12 fits.
  std::size_t n = body.size() + 1;
  while (std::to_string(n).size() + body.size() != n) ++n;
  return std::to_string(n) + body;
}

inline Bytes end_blocks() { return Bytes(1024, 0); }

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace kv::test
